#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

// The kernel's lock on a file that is never removed: it is let go of with the process, a crash
// included, so no lock is ever stale, and taking it writes and syncs nothing (a lock file that
// holds the owner's details costs a disk sync at every start where the runtime folder is not in
// memory).
class StartLock {
public:
    explicit StartLock(const QString& path)
        : _fd(::open(QFile::encodeName(path).constData(),
                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~StartLock() {
        if (_fd >= 0)
            ::close(_fd);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

    // Held until this object goes.
    bool acquire(int timeout_ms) const {
        if (_fd < 0)
            return false;
        const QDeadlineTimer deadline(timeout_ms);
        while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
                return false;
            QThread::msleep(LOCK_RETRY_MS);
        }
        return true;
    }

private:
    int _fd;
};

} // namespace

// An instance that accepts the connection but does not answer is alive yet stuck: taking its
// name would make a second phone on the same account, so this start gives up instead.
SingleInstance::Outcome SingleInstance::_outcome_of(Reply reply) {
    if (reply == Reply::TAKEN)
        return Outcome::HANDED_OVER;
    std::fprintf(stderr, "[instancia] o programa já aberto não respondeu\n");
    return Outcome::FAILED;
}

SingleInstance::SingleInstance(QString server_name, QObject* parent)
    : QObject(parent), _server_name(std::move(server_name)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::default_server_name() {
    // Two configurations are two phones (each registers its own account); the same one twice
    // would register the account twice.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString tag = QString::fromLatin1(
        QCryptographicHash::hash(config.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("nivo-zarav-%1.sock").arg(tag));
    return QDir::temp().filePath(
        QStringLiteral("nivo-zarav-%1-%2.sock").arg(static_cast<qulonglong>(::getuid())).arg(tag));
}

SingleInstance::Outcome SingleInstance::claim(const QString& link) {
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
    QLocalSocket socket;
    socket.connectToServer(_server_name);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS))
        return Reply::NOBODY;
    QByteArray line = link.toUtf8();
    line.replace('\n', ' ');
    line.replace('\r', ' ');
    line.truncate(MAX_LINE_BYTES - 1);
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(ANSWER_TIMEOUT_MS))
        return Reply::NO_ANSWER;
    // Leaving before the answer could lose the request: the instance has it once it answers.
    while (socket.bytesAvailable() < ACK.size()) {
        if (!socket.waitForReadyRead(ANSWER_TIMEOUT_MS))
            break;
    }
    return socket.read(ACK.size()) == ACK ? Reply::TAKEN : Reply::NO_ANSWER;
}

bool SingleInstance::_listen() {
    _server = new QLocalServer(this);
    // Only this user's programs may talk to the instance, wherever the socket lives.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::_on_new_connection);
    if (_server->listen(_server_name))
        return true;
    // Nobody answered on the name, and the lock keeps other starts out: what is there was
    // left by an instance that died without closing it.
    QLocalServer::removeServer(_server_name);
    if (_server->listen(_server_name))
        return true;
    std::fprintf(stderr, "[instancia] não foi possível escutar em %s: %s\n",
                 qPrintable(_server_name), qPrintable(_server->errorString()));
    return false;
}

void SingleInstance::_on_new_connection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read_request(socket); });
        QTimer::singleShot(REQUEST_TIMEOUT_MS, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        _read_request(socket);
    }
}

void SingleInstance::_read_request(QLocalSocket* socket) {
    if (socket->property("answered").toBool())
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= MAX_LINE_BYTES) {
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    const QByteArray line = socket->readLine(MAX_LINE_BYTES + 1);
    if (line.size() > MAX_LINE_BYTES || !line.endsWith('\n')) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setProperty("answered", true);
    socket->write(ACK);
    socket->disconnectFromServer();
    emit activation_requested(QString::fromUtf8(line.chopped(1)));
}

} // namespace nivo
