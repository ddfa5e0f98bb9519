// One program per user: a second start hands its link to the running one over a local socket
// and leaves, a socket left by a crash does not stop a start, and what arrives on the socket is
// held to one short line. The real program runs on the harness's X server with a tray host and
// is watched from outside: its windows, its exit and its output.

#include "app/desktop/single_instance.h"
#include "support/program_process.h"
#include "support/test_env.h"
#include "support/x11.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nivo;

namespace {

constexpr int START_TIMEOUT_MS = 15000;
constexpr int X_TIMEOUT_MS = 10000;
constexpr int WAIT_MS = 10000;

const QString APP_INSTANCE = QStringLiteral("nivo_zarav");
const QString APP_TITLE = QStringLiteral("NIVO DEZUD");

QString display() {
    return test::tray_display();
}

using test::program_path;

void write_empty_file(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Leaves a socket file at `path` as a crashed program would: bound, never listened on, never
// removed. Nothing accepts a connection to it.
bool make_stale_socket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (name.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        ::close(fd);
        return false;
    }
    std::copy(name.begin(), name.end(), address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

// The start lock as another start of the program holds it, on a descriptor of its own.
class StartLockHeld {
public:
    explicit StartLockHeld(const QString& path)
        : _fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        _held = _fd >= 0 && ::flock(_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~StartLockHeld() { release(); }
    bool held() const { return _held; }
    void release() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
    bool _held = false;
};

// A process that takes the start lock and then waits to be killed, as a start that crashes
// midway; its pid once it holds the lock, or -1.
pid_t hold_start_lock_in_child(const QString& path) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const QByteArray file = QFile::encodeName(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the parent has threads.
        const int fd = ::open(file.constData(), O_RDONLY | O_CREAT, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
        }
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holds = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !holds) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return holds ? pid : -1;
}

// The uid another user of the machine has: nobody's.
constexpr uid_t OTHER_UID = 65534;

// Runs `fn` in a child process as OTHER_UID, in the folder `dir` (so that the folders above it,
// private to the test, need not let that user through), and returns its pid once it wrote a
// byte to the descriptor `fn` is given, or -1. Only async-signal-safe calls in `fn`: the
// parent has threads.
template <typename Fn> pid_t as_another_user(const QString& dir, Fn fn) {
    const QByteArray folder = QFile::encodeName(dir);
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::chdir(folder.constData()) != 0 || ::setgid(OTHER_UID) != 0 ||
            ::setuid(OTHER_UID) != 0)
            ::_exit(3);
        fn(ready[1]);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool up = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

sockaddr_un address_for(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::copy(name.begin(), name.begin() + std::min<qsizetype>(name.size(), 100), address.sun_path);
    return address;
}

// One run of the program on the given configuration folder, with `arguments`.
class Program : public test::ProgramProcess {
public:
    using ProgramProcess::ProgramProcess;

    // The program's main windows on the X server (top-level, no popup).
    QList<quint32> main_windows() {
        QList<quint32> found;
        for (const test::x11::Window& w : test::x11::window_tree(display()))
            if (w.depth == 1 && w.wm_instance == APP_INSTANCE && w.name == APP_TITLE &&
                test::x11::window_pid(display(), w.id) == pid() &&
                !test::x11::override_redirect(display(), w.id))
                found.append(w.id);
        return found;
    }
    quint32 main_window() {
        const QList<quint32> windows = main_windows();
        return windows.size() == 1 ? windows.first() : 0;
    }
    bool docked() {
        const QList<test::x11::Window> tree = test::x11::window_tree(display());
        for (const test::x11::Window& w : tree)
            if (w.depth > 1 && w.wm_instance == APP_INSTANCE &&
                test::x11::window_pid(display(), w.id) == pid())
                return test::x11::docked_icon_geometry(tree, w.id).isValid();
        return false;
    }
};

// Runs one claim on a thread of its own, as a second program would, while the test's thread
// keeps serving the instance it holds.
// When it becomes the instance, it serves later claims from the thread's own event loop until
// told to quit.
class ClaimThread : public QThread {
public:
    ClaimThread(QString name, QString link) : _name(std::move(name)), _link(std::move(link)) {}
    std::atomic<SingleInstance::Outcome> outcome{SingleInstance::Outcome::FAILED};
    std::atomic<bool> claimed{false};
    std::atomic<int> requests{0};

protected:
    void run() override {
        SingleInstance instance(_name);
        QObject::connect(&instance, &SingleInstance::activation_requested,
                         [this](const QString&) { ++requests; });
        outcome = instance.claim(_link);
        claimed = true;
        if (outcome == SingleInstance::Outcome::FIRST)
            exec();
    }

private:
    QString _name;
    QString _link;
};

// One claim on `name` from a thread of its own, served by the caller's event loop meanwhile.
SingleInstance::Outcome claim_elsewhere(const QString& name, const QString& link) {
    ClaimThread start(name, link);
    start.start();
    QDeadlineTimer deadline(WAIT_MS);
    while (!start.claimed && !deadline.hasExpired())
        QTest::qWait(10);
    start.quit();
    start.wait();
    return start.outcome;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;
    QString _config_home;
    QString _data_home;

    // Starts the program and waits until its window is up and its icon in the tray.
    std::unique_ptr<Program> start_first() {
        auto program = std::make_unique<Program>(_config_home, _data_home);
        Program& p = *program;
        [&] {
            QVERIFY2(p.process().waitForStarted(START_TIMEOUT_MS), qPrintable(program_path()));
            QTRY_VERIFY2_WITH_TIMEOUT(p.main_window() != 0, qPrintable(p.output()),
                                      START_TIMEOUT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(test::x11::viewable(display(), p.main_window()), X_TIMEOUT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(p.docked(), X_TIMEOUT_MS);
        }();
        return program;
    }

    // Starts the program again with `arguments` and checks that it leaves at once, cleanly,
    // without a window of its own.
    void start_second(const QStringList& arguments) {
        Program second(_config_home, _data_home, arguments);
        QVERIFY(second.process().waitForStarted(START_TIMEOUT_MS));
        QVERIFY2(second.process().waitForFinished(START_TIMEOUT_MS), qPrintable(second.output()));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.process().exitCode() == 0, qPrintable(second.output()));
    }

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(program_path()).isExecutable(), qPrintable(program_path()));
    }

    void init() {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        _config_home = _home->filePath(QStringLiteral("config"));
        _data_home = _home->filePath(QStringLiteral("data"));
        // The socket's name follows the configuration folder: this test's own, as the
        // program's.
        qputenv("XDG_CONFIG_HOME", _config_home.toUtf8());
        qputenv("XDG_DATA_HOME", _data_home.toUtf8());
    }

    void names_are_per_configuration() {
        const QString mine = SingleInstance::default_server_name();
        QVERIFY(QFileInfo(mine).isAbsolute());
        qputenv("XDG_CONFIG_HOME", _home->filePath(QStringLiteral("other")).toUtf8());
        QVERIFY(SingleInstance::default_server_name() != mine);
        qputenv("XDG_CONFIG_HOME", _config_home.toUtf8());
        QCOMPARE(SingleInstance::default_server_name(), mine);
    }

    void second_claim_hands_its_link_over_data() {
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("killed_start");
        QTest::newRow("clean start") << false << false;
        QTest::newRow("socket left by a crash") << true << false;
        QTest::newRow("start killed holding the start lock") << false << true;
        QTest::newRow("both") << true << true;
    }
    void second_claim_hands_its_link_over() {
        QFETCH(bool, stale);
        QFETCH(bool, killed_start);
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        if (stale)
            QVERIFY(make_stale_socket(name));
        if (killed_start) {
            // Its lock file stays; a lock that outlived it would hold this start up and fail it.
            const pid_t start = hold_start_lock_in_child(name + QStringLiteral(".lock"));
            QVERIFY(start > 0);
            QCOMPARE(::kill(start, SIGKILL), 0);
            QCOMPARE(::waitpid(start, nullptr, 0), start);
            QVERIFY(QFileInfo::exists(name + QStringLiteral(".lock")));
        }
        SingleInstance first(name);
        QSignalSpy requested(&first, &SingleInstance::activation_requested);
        QCOMPARE(first.claim(QString()), SingleInstance::Outcome::FIRST);

        QCOMPARE(claim_elsewhere(name, QStringLiteral("sip:201@pbx.example")),
                 SingleInstance::Outcome::HANDED_OVER);
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.first().first().toString(), QStringLiteral("sip:201@pbx.example"));

        // A start without a link asks only to come forward.
        QCOMPARE(claim_elsewhere(name, QString()), SingleInstance::Outcome::HANDED_OVER);
        QCOMPARE(requested.count(), 2);
        QCOMPARE(requested.last().first().toString(), QString());
    }

    // Programs started at the same moment, with a crash's socket in the way: one of them
    // becomes the instance and all the others hand over to it.
    void simultaneous_starts_make_one_instance() {
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        QVERIFY(make_stale_socket(name));
        std::vector<std::unique_ptr<ClaimThread>> starts;
        for (int i = 0; i < 6; ++i)
            starts.push_back(
                std::make_unique<ClaimThread>(name, QStringLiteral("tel:20%1").arg(i)));
        for (auto& start : starts)
            start->start();
        auto all_claimed = [&] {
            return std::all_of(starts.begin(), starts.end(),
                               [](const auto& start) { return start->claimed.load(); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(all_claimed(), 30000);
        int first = 0;
        int handed_over = 0;
        for (auto& start : starts) {
            first += start->outcome == SingleInstance::Outcome::FIRST;
            handed_over += start->outcome == SingleInstance::Outcome::HANDED_OVER;
        }
        // The instance hears of a request just after answering it.
        auto requests = [&] {
            int sum = 0;
            for (auto& start : starts)
                sum += start->requests;
            return sum;
        };
        QDeadlineTimer deadline(WAIT_MS);
        while (requests() < handed_over && !deadline.hasExpired())
            QTest::qWait(10);
        for (auto& start : starts) {
            start->quit();
            start->wait();
        }
        QCOMPARE(first, 1);
        QCOMPARE(handed_over, int(starts.size()) - 1);
        QCOMPARE(requests(), handed_over);
    }

    // A start that finds another one midway (no instance listening yet, the other holding
    // the start lock) waits for it and then hands over, instead of taking the name from it.
    void start_waits_for_a_start_in_progress() {
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        StartLockHeld other_start(name + QStringLiteral(".lock"));
        QVERIFY(other_start.held());
        ClaimThread start(name, QStringLiteral("tel:201"));
        start.start();
        QTest::qWait(300);

        // The other start now listens, as the instance, and lets go of the lock.
        QLocalServer instance;
        QByteArray received;
        connect(&instance, &QLocalServer::newConnection, this, [&] {
            QLocalSocket* socket = instance.nextPendingConnection();
            connect(socket, &QLocalSocket::readyRead, socket, [&received, socket] {
                received += socket->readAll();
                if (received.endsWith('\n'))
                    socket->write("ok\n");
            });
        });
        // Checked only once the start is over: the thread must not outlive the test.
        const bool listening = instance.listen(name);
        other_start.release();

        QDeadlineTimer deadline(WAIT_MS);
        while (!start.claimed && !deadline.hasExpired())
            QTest::qWait(10);
        start.quit();
        start.wait();
        QVERIFY2(listening, "the waiting start took the name");
        QCOMPARE(start.outcome.load(), SingleInstance::Outcome::HANDED_OVER);
        QCOMPARE(received, QByteArray("tel:201\n"));
    }

    // An instance that takes the connection but never answers is stuck, not gone: a start
    // gives up rather than take its name and make a second phone on the same account.
    void stuck_instance_keeps_its_name() {
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        QLocalServer stuck;
        QVERIFY(stuck.listen(name));
        QCOMPARE(claim_elsewhere(name, QStringLiteral("tel:201")), SingleInstance::Outcome::FAILED);
        while (QLocalSocket* attempt = stuck.nextPendingConnection())
            delete attempt;
        QLocalSocket probe;
        probe.connectToServer(name);
        QVERIFY(probe.waitForConnected(WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(stuck.hasPendingConnections(), WAIT_MS);
    }

    // Only the user's own programs may connect, whatever the process's file mode mask; the
    // name goes when the instance does.
    void socket_is_private_and_goes_with_the_instance() {
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        const mode_t mask = ::umask(0);
        {
            SingleInstance instance(name);
            const SingleInstance::Outcome outcome = instance.claim(QString());
            ::umask(mask);
            QCOMPARE(outcome, SingleInstance::Outcome::FIRST);
            struct stat info {};
            QCOMPARE(::lstat(QFile::encodeName(name).constData(), &info), 0);
            QVERIFY(S_ISSOCK(info.st_mode));
            QCOMPARE(info.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IWUSR));
        }
        QVERIFY(!QFileInfo::exists(name));
    }

    // Whatever another program of the user writes to the socket: at most one short line is
    // taken, anything longer is dropped unread, and the instance goes on serving.
    void socket_takes_one_short_line_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("link");
        QTest::newRow("a link") << QByteArray("tel:201\n") << true << QStringLiteral("tel:201");
        QTest::newRow("two lines, the first counts")
            << QByteArray("tel:201\ntel:202\n") << true << QStringLiteral("tel:201");
        QTest::newRow("longest line")
            << QByteArray(SingleInstance::MAX_LINE_BYTES - 1, 'x') + '\n'
            << true << QString(SingleInstance::MAX_LINE_BYTES - 1, QLatin1Char('x'));
        QTest::newRow("line too long") << QByteArray(SingleInstance::MAX_LINE_BYTES, 'x') + '\n'
                                       << false << QString();
        QTest::newRow("endless line") << QByteArray(1 << 20, 'x') << false << QString();
    }
    void socket_takes_one_short_line() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, taken);
        QFETCH(QString, link);
        const QString name = _home->filePath(QStringLiteral("instance.sock"));
        SingleInstance instance(name);
        QSignalSpy requested(&instance, &SingleInstance::activation_requested);
        QCOMPARE(instance.claim(QString()), SingleInstance::Outcome::FIRST);

        QLocalSocket client;
        QByteArray answer;
        connect(&client, &QLocalSocket::readyRead, this, [&] { answer += client.readAll(); });
        client.connectToServer(name);
        QVERIFY(client.waitForConnected(WAIT_MS));
        client.write(sent);
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QLocalSocket::UnconnectedState, WAIT_MS);
        if (taken) {
            QCOMPARE(answer, QByteArray("ok\n"));
            QCOMPARE(requested.count(), 1);
            QCOMPARE(requested.first().first().toString(), link);
        } else {
            QCOMPARE(answer, QByteArray());
            QCOMPARE(requested.count(), 0);
        }

        // Still serving after it.
        QCOMPARE(claim_elsewhere(name, QStringLiteral("sip:203@pbx")),
                 SingleInstance::Outcome::HANDED_OVER);
        QCOMPARE(requested.last().first().toString(), QStringLiteral("sip:203@pbx"));
    }

    // Without a runtime folder the socket and its lock live in a folder of the user's own in
    // the shared temporary folder: made 0700 when missing, and refused, rather than used or
    // fixed, when somebody else prepared it: another user's, a link, a file, or open to others.
    void folder_in_the_shared_temporary_folder_is_the_users_own_data() {
        QTest::addColumn<QString>("found");
        QTest::addColumn<bool>("taken");
        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("the user's, closed") << "own" << true;
        QTest::newRow("another user's") << "other" << false;
        QTest::newRow("a link to a folder of the user's") << "link" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("open to others") << "open" << false;
    }
    void folder_in_the_shared_temporary_folder_is_the_users_own() {
        QFETCH(QString, found);
        QFETCH(bool, taken);
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray tmp = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString shared = _home->filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        qputenv("TMPDIR", shared.toUtf8());
        const QString name = SingleInstance::default_server_name();
        qputenv("XDG_RUNTIME_DIR", runtime);
        qputenv("TMPDIR", tmp);
        const QString folder = QFileInfo(name).absolutePath();
        QCOMPARE(folder, shared + QStringLiteral("/nivo-zarav-%1").arg(::getuid()));
        const QByteArray path = QFile::encodeName(folder);
        if (found == QLatin1String("own")) {
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
        } else if (found == QLatin1String("other")) {
            if (::geteuid() != 0)
                QSKIP("needs root to play another user");
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
            QCOMPARE(::chown(path.constData(), OTHER_UID, OTHER_UID), 0);
        } else if (found == QLatin1String("link")) {
            const QString mine = _home->filePath(QStringLiteral("mine"));
            QCOMPARE(::mkdir(QFile::encodeName(mine).constData(), 0700), 0);
            QCOMPARE(::symlink(QFile::encodeName(mine).constData(), path.constData()), 0);
        } else if (found == QLatin1String("file")) {
            write_empty_file(folder);
        } else if (found == QLatin1String("open")) {
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
            QCOMPARE(::chmod(path.constData(), 0755), 0);
        }
        struct stat before {};
        ::lstat(path.constData(), &before);
        {
            SingleInstance instance(name);
            QCOMPARE(instance.claim(QString()) == SingleInstance::Outcome::FIRST, taken);
            struct stat info {};
            QCOMPARE(::lstat(path.constData(), &info), 0);
            if (taken) {
                QVERIFY(S_ISDIR(info.st_mode));
                QCOMPARE(info.st_uid, ::getuid());
                QCOMPARE(info.st_mode & 07777, static_cast<mode_t>(0700));
                QVERIFY(QFileInfo::exists(name));
                QVERIFY(QFileInfo::exists(name + QStringLiteral(".lock")));
            } else {
                // Left exactly as it was found, and nothing of ours put in it.
                QCOMPARE(info.st_mode, before.st_mode);
                QCOMPARE(info.st_uid, before.st_uid);
                QVERIFY(!QFileInfo::exists(name));
                QVERIFY(!QFileInfo::exists(name + QStringLiteral(".lock")));
            }
        }
    }

    // Even where the file system lets another user at the socket, the instance hears nothing
    // from that user's programs, and a start hands its link to no other user's program.
    void another_users_program_gets_nothing() {
        if (::geteuid() != 0)
            QSKIP("needs root to play another user");
        // A runtime folder open to everybody, and so a socket anybody may reach.
        const QString runtime = _home->filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(runtime));
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0777), 0);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        const QString name = QDir(runtime).filePath(QStringLiteral("instance.sock"));
        // As the other user's programs reach it, from inside the folder.
        const sockaddr_un address = address_for(QStringLiteral("instance.sock"));
        const QByteArray socket_path = QFile::encodeName(name);

        {
            SingleInstance instance(name);
            QSignalSpy requested(&instance, &SingleInstance::activation_requested);
            QCOMPARE(instance.claim(QString()), SingleInstance::Outcome::FIRST);
            QCOMPARE(::chmod(socket_path.constData(), 0666), 0);
            // Another user's start: connects, sends its link and reads the answer into the
            // exit status (0: nothing came back).
            const pid_t start = as_another_user(runtime, [address](int ready) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    ::_exit(4);
                const char byte = 1;
                // The instance may have hung up already: that is no signal to die of.
                if (::write(ready, &byte, 1) != 1)
                    ::_exit(5);
                (void)::send(fd, "tel:666\n", 8, MSG_NOSIGNAL);
                char answer[8];
                ::_exit(::read(fd, answer, sizeof answer) > 0 ? 6 : 0);
            });
            QVERIFY(start > 0);
            // Served by this thread's loop meanwhile.
            int status = -1;
            bool ended = false;
            QTRY_VERIFY_WITH_TIMEOUT(ended || (ended = ::waitpid(start, &status, WNOHANG) == start),
                                     WAIT_MS);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
            QCOMPARE(requested.count(), 0);
            // The user's own programs are still heard.
            QCOMPARE(claim_elsewhere(name, QStringLiteral("tel:201")),
                     SingleInstance::Outcome::HANDED_OVER);
            QCOMPARE(requested.count(), 1);
        }

        // Another user's program listening on the name: it would take every link. It writes
        // whatever it is sent to a pipe, and answers as an instance does.
        int heard[2];
        QCOMPARE(::pipe(heard), 0);
        const int heard_write = heard[1];
        const pid_t squatter = as_another_user(runtime, [address, heard_write](int ready) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(address.sun_path, 0666) != 0 || ::listen(fd, 8) != 0)
                ::_exit(4);
            const char byte = 1;
            if (::write(ready, &byte, 1) != 1)
                ::_exit(5);
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                char buffer[256];
                const ssize_t n = client >= 0 ? ::read(client, buffer, sizeof buffer) : -1;
                if (n > 0 && ::write(heard_write, buffer, static_cast<size_t>(n)) < 0)
                    ::_exit(6);
                if (client >= 0) {
                    (void)!::write(client, "ok\n", 3);
                    ::close(client);
                }
            }
        });
        ::close(heard[1]);
        QVERIFY(squatter > 0);
        const SingleInstance::Outcome outcome =
            claim_elsewhere(name, QStringLiteral("sip:segredo@pbx"));
        QTest::qWait(200);
        ::kill(squatter, SIGKILL);
        ::waitpid(squatter, nullptr, 0);
        QByteArray got;
        char buffer[256];
        for (ssize_t n; (n = ::read(heard[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, n);
        ::close(heard[0]);
        qputenv("XDG_RUNTIME_DIR", saved);
        QCOMPARE(outcome, SingleInstance::Outcome::FAILED);
        QCOMPARE(got, QByteArray());
    }

    // The real program, twice: the second start brings the first one's window back out of the
    // tray and leaves with 0, and the first one goes on running.
    void second_program_brings_the_first_forward_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("stale");
        QTest::newRow("from a sip link")
            << QStringList{QStringLiteral("sip:201@pbx.example")} << false;
        QTest::newRow("from the menu") << QStringList{} << false;
        QTest::newRow("after a crash left its socket")
            << QStringList{QStringLiteral("tel:+55 11 3333-4444")} << true;
    }
    void second_program_brings_the_first_forward() {
        NIVO_REQUIRE_PEER(!display().isEmpty(), "an X server with a system tray");
        QFETCH(QStringList, arguments);
        QFETCH(bool, stale);
        if (stale)
            QVERIFY(make_stale_socket(SingleInstance::default_server_name()));
        std::unique_ptr<Program> program = start_first();
        if (QTest::currentTestFailed())
            return;
        Program& first = *program;
        const quint32 window = first.main_window();
        QVERIFY(test::x11::request_close(display(), window).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!test::x11::viewable(display(), window), X_TIMEOUT_MS);

        start_second(arguments);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(test::x11::viewable(display(), window), X_TIMEOUT_MS);
        QVERIFY2(first.running(), qPrintable(first.output()));
        QCOMPARE(first.main_windows(), QList<quint32>{window});
    }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
