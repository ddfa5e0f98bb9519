// The SIP engine in a process of its own, driven over its private channel as the window will
// drive it: it registers on the harness's kamailio, knows nothing it was not sent, runs without
// the right to gain privileges, and unregisters and ends when the window's end of the channel
// closes.
#include "app/engine/host/sip_worker.h"
#include "app/engine/wire/engine_wire.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 15000;

QString engine_path() {
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../lib/nivo-zarav/nivo_zarav_engine");
}

// Where a symbolic link such as /proc/PID/fd/N points, as the kernel has it.
QString link_of(const QString& path) {
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof(target));
    return n > 0 ? QFile::decodeName(QByteArray(target, static_cast<qsizetype>(n))) : QString();
}

QByteArray registrar_log() {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The engine process with the other end of a socket pair as its descriptor 3.
class EngineProcess {
public:
    EngineProcess() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            qFatal("socketpair");
        _fd = pair[0];
        const int child_end = pair[1];
        _process.setChildProcessModifier([child_end] { ::dup2(child_end, 3); });
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(engine_path(), {QStringLiteral("--parent=%1").arg(::getpid())});
        ::close(child_end);
    }
    ~EngineProcess() {
        close_channel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    bool started() { return _process.waitForStarted(5000); }
    qint64 pid() const { return _process.processId(); }
    QProcess& process() { return _process; }

    void send(const EngineCommand& command) { send_raw(wire::frame_command(command)); }
    void send_raw(const QByteArray& bytes) {
        QCOMPARE(::write(_fd, bytes.constData(), static_cast<size_t>(bytes.size())),
                 static_cast<ssize_t>(bytes.size()));
    }
    void close_channel() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    // Reads reports until `wanted` accepts one, or the time is up.
    template <typename Pred> std::optional<EngineReport> wait_for(Pred wanted) {
        QDeadlineTimer deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            while (const std::optional<QByteArray> payload = _reader.next()) {
                const std::optional<EngineReport> report = wire::read_report(*payload);
                if (report && wanted(*report))
                    return report;
            }
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<qint64>(deadline.remainingTime(), 200))) <=
                0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(_fd, buffer, sizeof(buffer));
            if (n <= 0)
                return std::nullopt;
            _reader.append(QByteArray(buffer, static_cast<qsizetype>(n)));
        }
        return std::nullopt;
    }

private:
    QProcess _process;
    int _fd = -1;
    wire::FrameReader _reader;
};

bool registered(const EngineReport& r) {
    const auto* reg = std::get_if<report::Registration>(&r);
    return reg && reg->state == RegistrationState::REGISTERED && reg->code == 200;
}

} // namespace

class TestEngineProcess : public QObject {
    Q_OBJECT
private slots:
    // The tests' hooks are in the test build alone: the program's own engine cannot be made to
    // write a probe or to abort on a caller by anything it is given.
    void the_program_s_engine_has_no_test_hooks() {
        QFile release(engine_path());
        QFile with_hooks(test::engine_with_hooks());
        QVERIFY(release.open(QIODevice::ReadOnly) && with_hooks.open(QIODevice::ReadOnly));
        const QByteArray program = release.readAll();
        const QByteArray test_build = with_hooks.readAll();
        for (const char* hook : {"--write-probe=", "--abort-on-caller="}) {
            QVERIFY2(!program.contains(hook), hook);
            QVERIFY2(test_build.contains(hook), hook);
        }
    }

    void registers_over_its_channel_and_unregisters_when_it_closes() {
        const test::SipRegistrar reg = test::registrar();
        NIVO_REQUIRE_PEER(reg.udp_port > 0, QStringLiteral("kamailio"));
        EngineProcess engine;
        QVERIFY(engine.started());
        const QByteArray log_before = registrar_log();
        const PabxConfig account = test::user_a_account();
        engine.send(cmd::Connect{engine_account(account)});
        QVERIFY(engine.wait_for(registered));
        // Kamailio saw the REGISTER and accepted it (it logs that once it has answered).
        QTRY_VERIFY2_WITH_TIMEOUT(
            registrar_log()
                .mid(log_before.size())
                .contains(QByteArray("REGISTER ") + test::USER_A + " via udp from"),
            registrar_log().mid(log_before.size()).constData(), WAIT_MS);

        // The password came over the channel only.
        const QString proc = QStringLiteral("/proc/%1/").arg(engine.pid());
        for (const char* file : {"cmdline", "environ"}) {
            QFile f(proc + QLatin1String(file));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(account.password.toUtf8()), file);
        }
        QFile status(proc + QStringLiteral("status"));
        QVERIFY(status.open(QIODevice::ReadOnly));
        QVERIFY(status.readAll().contains("NoNewPrivs:\t1"));

        // The window goes away: the engine unregisters and ends by itself.
        const QByteArray log_registered = registrar_log();
        engine.close_channel();
        QVERIFY(engine.process().waitForFinished(WAIT_MS));
        QCOMPARE(engine.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(engine.process().exitCode(), 0);
        const QByteArray after = registrar_log().mid(log_registered.size());
        QVERIFY2(after.contains(QByteArray("REGISTER ") + test::USER_A + " arrived via udp, " +
                                "Expires: 0"),
                 after);
    }

    // Told to end by the system (SIGTERM, as when the session closes), the engine unregisters
    // before it goes, so that no call is forked to a dead contact.
    void a_terminated_engine_unregisters_first() {
        const test::SipRegistrar reg = test::registrar();
        NIVO_REQUIRE_PEER(reg.udp_port > 0, QStringLiteral("kamailio"));
        EngineProcess engine;
        QVERIFY(engine.started());
        engine.send(cmd::Connect{engine_account(test::user_a_account())});
        QVERIFY(engine.wait_for(registered));
        const qsizetype mark = registrar_log().size();
        engine.process().terminate();
        QVERIFY(engine.process().waitForFinished(WAIT_MS));
        QCOMPARE(engine.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(engine.process().exitCode(), 0);
        const QByteArray after = registrar_log().mid(mark);
        QVERIFY2(after.contains(QByteArray("REGISTER ") + test::USER_A + " arrived via udp, " +
                                "Expires: 0"),
                 after);
    }

    // Bytes that are no message end the engine as a closed channel does, without a crash.
    void a_broken_channel_ends_the_engine_cleanly() {
        EngineProcess engine;
        QVERIFY(engine.started());
        engine.send(cmd::ListCodecs{});
        QVERIFY(engine.wait_for(
            [](const EngineReport& r) { return std::holds_alternative<report::Codecs>(r); }));
        // A whole frame of an unknown kind.
        engine.send_raw(QByteArray::fromHex("00000003ff0102"));
        QVERIFY(engine.process().waitForFinished(WAIT_MS));
        QCOMPARE(engine.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(engine.process().exitCode(), 0);
    }

    void a_started_engine_writes_no_file_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("home") << QDir::homePath();
        QTest::newRow("tmp") << QStringLiteral("/tmp");
    }
    // The engine process SipWorker starts may not create a file, even where this process
    // may: a test hook in it tries, and says what the system answered.
    void a_started_engine_writes_no_file() {
        QFETCH(QString, folder);
        const QString path =
            folder +
            QStringLiteral("/nivo-engine-probe-%1").arg(QRandomGenerator::global()->generate());
        {
            SipWorker worker;
            worker.set_engine_program(test::engine_with_hooks(),
                                      {QStringLiteral("--write-probe=") + path});
            test::SipRecorder rec(&worker);
            worker.start();
            QTRY_VERIFY_WITH_TIMEOUT(!rec.errors.isEmpty(), WAIT_MS);
            QVERIFY2(rec.errors.first() == QLatin1String("write probe: EACCES") ||
                         rec.errors.first() == QLatin1String("write probe: EPERM"),
                     qPrintable(rec.errors.first()));
            QVERIFY(!QFileInfo::exists(path));
            worker.shutdown();
            QVERIFY(worker.wait(QDeadlineTimer(WAIT_MS)));
        }
        // The refusal was the sandbox's: the same file, created from here, is allowed.
        QFile control(path);
        QVERIFY(control.open(QIODevice::WriteOnly));
        QVERIFY(control.remove());
    }

    // The engine process SipWorker starts has the channel as its descriptor 3 and nothing else
    // this process had open, not even what was open without close-on-exec; and it can gain no
    // privileges.
    void a_started_engine_gets_its_channel_and_nothing_else() {
        QTemporaryDir dir;
        const QString leaky_path = dir.filePath(QStringLiteral("open-without-cloexec"));
        const int leaky = ::open(QFile::encodeName(leaky_path).constData(), O_CREAT | O_WRONLY,
                                 0600); // no O_CLOEXEC, on purpose
        QVERIFY(leaky >= 0);
        const auto close_leaky = qScopeGuard([leaky] { ::close(leaky); });
        // As the kernel names it, so that the check below can see it.
        QCOMPARE(link_of(QStringLiteral("/proc/self/fd/%1").arg(leaky)), leaky_path);
        SipWorker worker;
        worker.start();
        const auto stop = qScopeGuard([&] {
            worker.shutdown();
            if (!worker.wait(QDeadlineTimer(WAIT_MS)))
                qFatal("engine did not stop");
        });
        QTRY_VERIFY_WITH_TIMEOUT(worker.engine_pid() > 0, WAIT_MS);
        const QString proc = QStringLiteral("/proc/%1/").arg(worker.engine_pid());
        // Started by posix_spawn, which returns once the program has been executed.
        QVERIFY(link_of(proc + QStringLiteral("fd/3")).startsWith(QLatin1String("socket:")));
        const QDir fds(proc + QStringLiteral("fd"));
        for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System))
            QVERIFY2(link_of(fds.filePath(fd)) != leaky_path, qPrintable(fd));
        QFile status(proc + QStringLiteral("status"));
        QVERIFY(status.open(QIODevice::ReadOnly));
        QVERIFY(status.readAll().contains("NoNewPrivs:\t1"));

        // The account it is given, password included, comes over the channel alone.
        NIVO_REQUIRE_PEER(test::registrar().udp_port > 0, QStringLiteral("kamailio"));
        test::SipRecorder rec(&worker);
        const PabxConfig account = test::user_a_account();
        worker.connect_account(account);
        QTRY_VERIFY_WITH_TIMEOUT(rec.has_registration(200), WAIT_MS);
        for (const char* file : {"cmdline", "environ"}) {
            QFile f(proc + QLatin1String(file));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QVERIFY(!text.isEmpty());
            QVERIFY2(!text.contains(account.password.toUtf8()), file);
        }
        // The SIP stack it runs on is the program's own patched copy, whatever the system has.
        QFile maps(proc + QStringLiteral("maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        const QString own = QFileInfo(QCoreApplication::applicationDirPath() +
                                      QStringLiteral("/../lib/nivo-zarav/libbellesip.so.1"))
                                .canonicalFilePath();
        QVERIFY(!own.isEmpty());
        QVERIFY2(mapped.contains(QFile::encodeName(own) + '\n'), mapped.constData());
        QVERIFY(!mapped.contains("/usr/lib/x86_64-linux-gnu/libbellesip"));
    }
};

QTEST_GUILESS_MAIN(TestEngineProcess)
#include "test_engine_process.moc"
