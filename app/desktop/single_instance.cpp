#include "app/desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace nivo {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 1000;
// The running instance answers from its event loop, which a busy moment can hold up a little.
constexpr int ANSWER_TIMEOUT_MS = 5000;
// Two programs started together: the second waits this long for the first to be listening.
constexpr int LOCK_TIMEOUT_MS = 10000;
// A connection that does not send its line in this time is dropped.
constexpr int REQUEST_TIMEOUT_MS = 5000;
const QByteArray ACK = QByteArrayLiteral("ok\n");
constexpr int LOCK_RETRY_MS = 10;

// Closes the descriptor it holds on every way out.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// The kernel's lock on a file that is never removed: it is let go of with the process, a crash
// included, so no lock is ever stale, and taking it writes and syncs nothing (a lock file that
// holds the owner's details costs a disk sync at every start where the runtime folder is not in
// memory).
class StartLock {
public:
    explicit StartLock(const QString& path)
        : _fd(::open(QFile::encodeName(path).constData(),
                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {}

    // Held until this object goes.
    bool acquire(int timeout_ms) const {
        if (_fd.get() < 0)
            return false;
        const QDeadlineTimer deadline(timeout_ms);
        while (::flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
                return false;
            QThread::msleep(LOCK_RETRY_MS);
        }
        return true;
    }

private:
    Fd _fd;
};

// The socket's address, or false when the path does not fit one.
bool address_of(const QString& path, sockaddr_un* address) {
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty() || name.size() >= static_cast<qsizetype>(sizeof(address->sun_path)))
        return false;
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

// Whether the process at the other end of a connected local socket runs as this user. The
// kernel records it when the connection is made, and nobody can claim another's.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::getuid();
}

// The folder the socket and its start lock live in must be this user's alone, or another user
// could bind the name first, take every link the user opens and keep the program from
// starting, or hold the start lock. The runtime folder the session hands out is that by
// definition (the login manager makes it, 0700); any other is made 0700 when missing and
// refused when it is a link, not a folder, another user's, or open to anybody else: a folder
// somebody prepared for us in a shared place is nothing to fix, it is to keep away from.
bool folder_is_private(const QString& socket_path) {
    const QString folder = QFileInfo(socket_path).absolutePath();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).absolutePath() == folder)
        return true;
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "[instancia] não foi possível criar %s: %s\n", path.constData(),
                     std::strerror(errno));
        return false;
    }
    struct stat info = {};
    const char* refused = nullptr;
    if (::lstat(path.constData(), &info) != 0)
        refused = std::strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        refused = "não é uma pasta";
    else if (info.st_uid != ::getuid())
        refused = "pertence a outro usuário";
    else if ((info.st_mode & 077) != 0)
        refused = "aberta a outros usuários";
    if (!refused)
        return true;
    std::fprintf(stderr, "[instancia] pasta %s recusada: %s\n", path.constData(), refused);
    return false;
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_for(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

// An instance that accepts the connection but does not answer is alive yet stuck: taking its
// name would make a second phone on the same account, so this start gives up instead.
SingleInstance::Outcome SingleInstance::_outcome_of(Reply reply) {
    if (reply == Reply::TAKEN)
        return Outcome::HANDED_OVER;
    if (reply == Reply::FOREIGN)
        std::fprintf(stderr, "[instancia] outro usuário escuta no nome do programa; nada lhe foi "
                             "enviado\n");
    else
        std::fprintf(stderr, "[instancia] o programa já aberto não respondeu\n");
    return Outcome::FAILED;
}

SingleInstance::SingleInstance(QString server_name, QObject* parent)
    : QObject(parent), _server_name(std::move(server_name)) {}

SingleInstance::~SingleInstance() {
    if (_listen_fd < 0)
        return;
    // The name goes with the instance, as a later start would otherwise first try it in vain.
    delete _accepting;
    ::close(_listen_fd);
    ::unlink(QFile::encodeName(_server_name).constData());
}

QString SingleInstance::default_server_name() {
    // Two configurations are two phones (each registers its own account); the same one twice
    // would register the account twice.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString tag = QString::fromLatin1(
        QCryptographicHash::hash(config.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString name = QStringLiteral("nivo-zarav-%1.sock").arg(tag);
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(name);
    // A folder of this user's own in the shared temporary folder, as tmux and Qt keep theirs;
    // claim() makes it, and refuses it when somebody else did.
    const QString own = QStringLiteral("nivo-zarav-%1").arg(static_cast<qulonglong>(::getuid()));
    return QDir::temp().filePath(own + QLatin1Char('/') + name);
}

SingleInstance::Outcome SingleInstance::claim(const QString& link) {
    if (!folder_is_private(_server_name))
        return Outcome::FAILED;
    Reply reply = _hand_over(link);
    if (reply != Reply::NOBODY)
        return _outcome_of(reply);
    // Between a failed connect and a listening server, another start must not remove the
    // name this one is about to take, nor take it itself.
    const StartLock lock(_server_name + QStringLiteral(".lock"));
    if (!lock.acquire(LOCK_TIMEOUT_MS)) {
        std::fprintf(stderr, "[instancia] outro início em andamento não terminou\n");
        return Outcome::FAILED;
    }
    reply = _hand_over(link);
    if (reply != Reply::NOBODY)
        return _outcome_of(reply);
    return _listen() ? Outcome::FIRST : Outcome::FAILED;
}

SingleInstance::Reply SingleInstance::_hand_over(const QString& link) {
    sockaddr_un address;
    if (!address_of(_server_name, &address))
        return Reply::NOBODY;
    const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return Reply::NOBODY;
    // No file, or a file nobody listens on (a crashed instance's): nobody to hand over to. A
    // listener whose queue is full refuses for now: asked again until the time is up.
    const QDeadlineTimer connecting(CONNECT_TIMEOUT_MS);
    while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
           0) {
        if ((errno != EAGAIN && errno != EINTR) || connecting.hasExpired())
            return Reply::NOBODY;
        QThread::msleep(LOCK_RETRY_MS);
    }
    // The link goes to no other user's program, whatever placed it on this name.
    if (!same_user(socket.get()))
        return Reply::FOREIGN;
    QByteArray line = link.toUtf8();
    line.replace('\n', ' ');
    line.replace('\r', ' ');
    line.truncate(MAX_LINE_BYTES - 1);
    line += '\n';
    const QDeadlineTimer deadline(ANSWER_TIMEOUT_MS);
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket.get(), line.constData() + sent,
                                 static_cast<size_t>(line.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                 !wait_for(socket.get(), POLLOUT, deadline))
            return Reply::NO_ANSWER;
    }
    // Leaving before the answer could lose the request: the instance has it once it answers.
    QByteArray answer;
    while (answer.size() < ACK.size()) {
        char buffer[16];
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n > 0)
            answer.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                 !wait_for(socket.get(), POLLIN, deadline))
            break;
    }
    return answer.startsWith(ACK) ? Reply::TAKEN : Reply::NO_ANSWER;
}

bool SingleInstance::_listen() {
    sockaddr_un address;
    if (!address_of(_server_name, &address)) {
        std::fprintf(stderr, "[instancia] caminho longo demais para o socket: %s\n",
                     qPrintable(_server_name));
        return false;
    }
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Nobody answered on the name, and the lock keeps other starts out: a file there was left
    // by an instance that died without removing it.
    ::unlink(address.sun_path);
    // Only this user's programs may talk to the instance, wherever the socket lives: the file
    // is made private before anything can connect, which only listen() allows.
    if (socket.get() < 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        std::fprintf(stderr, "[instancia] não foi possível escutar em %s: %s\n",
                     qPrintable(_server_name), std::strerror(errno));
        return false;
    }
    _listen_fd = socket.release();
    _accepting = new QSocketNotifier(_listen_fd, QSocketNotifier::Read, this);
    connect(_accepting, &QSocketNotifier::activated, this, &SingleInstance::_on_new_connection);
    return true;
}

// Reads one line from a later start, answers it and goes; a connection that sends more than a
// line's worth, or nothing in time, is dropped unanswered.
class SingleInstance::Request : public QObject {
public:
    Request(int fd, SingleInstance* instance)
        : QObject(instance), _fd(fd), _instance(instance),
          _readable(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
        connect(_readable, &QSocketNotifier::activated, this, &Request::_read);
        QTimer::singleShot(REQUEST_TIMEOUT_MS, this, &QObject::deleteLater);
    }
    // The notifier goes before the descriptor it watches is closed.
    ~Request() override { delete _readable; }

private:
    void _read() {
        if (_done)
            return;
        char buffer[MAX_LINE_BYTES];
        const ssize_t n = ::recv(_fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0)
            return _drop();
        _line.append(buffer, n);
        const qsizetype end = _line.indexOf('\n');
        if (end < 0) {
            if (_line.size() >= MAX_LINE_BYTES)
                _drop();
            return;
        }
        if (end + 1 > MAX_LINE_BYTES)
            return _drop();
        _done = true;
        // The start waits for this before it leaves; what it sent after the line is ignored.
        (void)::send(_fd.get(), ACK.constData(), static_cast<size_t>(ACK.size()), MSG_NOSIGNAL);
        const QString link = QString::fromUtf8(_line.left(end));
        deleteLater();
        emit _instance->activation_requested(link);
    }

    void _drop() {
        _done = true;
        deleteLater();
    }

    Fd _fd;
    SingleInstance* _instance;
    QSocketNotifier* _readable;
    QByteArray _line;
    bool _done = false;
};

void SingleInstance::_on_new_connection() {
    for (;;) {
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // Another user's program is not heard, even where the file system let it in.
        if (!same_user(fd)) {
            ::close(fd);
            continue;
        }
        new Request(fd, this);
    }
}

} // namespace nivo
