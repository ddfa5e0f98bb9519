// The SIP engine in a process of its own, driven over its private channel as the window will
// drive it: it registers on the harness's kamailio, knows nothing it was not sent, runs without
// the right to gain privileges, and unregisters and ends when the window's end of the channel
// closes.
#include "app/engine/engine_wire.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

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
    return reg && reg->is_active && reg->code == 200;
}

} // namespace

class TestEngineProcess : public QObject {
    Q_OBJECT
private slots:
    void registers_over_its_channel_and_unregisters_when_it_closes() {
        const test::SipRegistrar reg = test::registrar();
        NIVO_REQUIRE_PEER(reg.udp_port > 0, QStringLiteral("kamailio"));
        EngineProcess engine;
        QVERIFY(engine.started());
        const QByteArray log_before = registrar_log();
        const PabxConfig account = test::user_a_account();
        engine.send(cmd::Connect{account});
        QVERIFY(engine.wait_for(registered));
        // Kamailio saw the REGISTER and accepted it.
        const QByteArray seen = registrar_log().mid(log_before.size());
        QVERIFY2(seen.contains(QByteArray("REGISTER ") + test::USER_A + " via udp from"), seen);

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
};

QTEST_GUILESS_MAIN(TestEngineProcess)
#include "test_engine_process.moc"
