// Quitting never aborts. The real program, on a PulseAudio and a registrar of the test's own
// (it runs beside the harness's tests: tests/support/with_own_pulse), is told to end (SIGTERM, as a
// session that logs out tells it) fifty times: half of them while its ringtone plays for a real
// caller, half just after the caller gave up. Each time it must end normally, with code 0 and no
// assertion of the sound server's client, and take its engine process with it; a caller whose call
// was ringing hears it end at once.
#include "app/store/config.h"
#include "support/peer_phone.h"
#include "support/private_registrar.h"
#include "support/proc_children.h"
#include "support/program_process.h"
#include "support/test_env.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
constexpr int QUITS = 50;
// A registrar user no other test calls, as in test_program.
const QString USER = QStringLiteral("1005");
const QString PASSWORD = QStringLiteral("senha1005");

PabxConfig program_account(const test::PrivateRegistrar& registrar) {
    PabxConfig cfg;
    cfg.server = QStringLiteral("127.0.0.1");
    cfg.port = registrar.udp_port();
    cfg.username = USER;
    cfg.password = PASSWORD;
    cfg.sip_exten = USER;
    cfg.blf_enabled = false;
    return cfg;
}

// Whether the sound server is playing a stream of process `pid` now.
bool playing_for(qint64 pid) {
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(5000))
        return false;
    return pactl.readAllStandardOutput().contains(
        QStringLiteral("application.process.id = \"%1\"").arg(pid).toUtf8());
}

} // namespace

class TestQuit : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;
    test::PrivateRegistrar _registrar;

private slots:
    void initTestCase() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        QVERIFY2(_registrar.start(), qPrintable(_registrar.error()));
        NIVO_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("PULSE_SERVER") &&
                              !QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty(),
                          "the harness's PulseAudio");
        QVERIFY2(QFileInfo(test::program_path()).isExecutable(), qPrintable(test::program_path()));
        _home = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", _home->filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", _home->filePath(QStringLiteral("data")).toUtf8());
        save_config(program_account(_registrar));
    }

    void quitting_during_and_after_sounds_never_aborts() {
        test::SipRegistrar where;
        where.host = QStringLiteral("127.0.0.1");
        where.udp_port = _registrar.udp_port();
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never,
                               QStringLiteral("udp"), where);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        for (int i = 0; i < QUITS; ++i) {
            const bool during = i % 2 == 0;
            const QString round =
                QStringLiteral("quit %1 (%2 the ringtone)")
                    .arg(i + 1)
                    .arg(during ? QStringLiteral("during") : QStringLiteral("after"));
            // No window: the quit is the sound server's business and the engine's.
            test::ProgramProcess program(_home->filePath(QStringLiteral("config")),
                                         _home->filePath(QStringLiteral("data")), {}, QString());
            QVERIFY2(program.process().waitForStarted(WAIT_MS), qPrintable(round));

            // The caller rings it as soon as it is registered (until then the call is refused).
            QDeadlineTimer deadline(WAIT_MS);
            while (!deadline.hasExpired()) {
                const int rang = caller.states.count(QStringLiteral("OutgoingRinging"));
                const int ended = caller.states.count(QStringLiteral("End")) +
                                  caller.states.count(QStringLiteral("Error"));
                caller.call(USER);
                QTRY_VERIFY_WITH_TIMEOUT(caller.states.count(QStringLiteral("OutgoingRinging")) >
                                                 rang ||
                                             caller.states.count(QStringLiteral("End")) +
                                                     caller.states.count(QStringLiteral("Error")) >
                                                 ended,
                                         WAIT_MS);
                if (caller.states.count(QStringLiteral("OutgoingRinging")) > rang)
                    break;
                QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
                QTest::qWait(100);
            }
            QVERIFY2(caller.in_call(), qPrintable(round));
            // Its ringtone is a stream on the sound server.
            QTRY_VERIFY2_WITH_TIMEOUT(playing_for(program.pid()), qPrintable(round), WAIT_MS);
            if (!during) {
                caller.hangup();
                QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
                QTest::qWait(300);
            }

            const qint64 engine = test::engine_process_of(program.pid());
            QVERIFY2(engine > 0, qPrintable(round));
            ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
            QVERIFY2(program.process().waitForFinished(WAIT_MS),
                     qPrintable(round + QLatin1Char('\n') + program.output()));
            const QString output = program.output();
            QVERIFY2(program.process().exitStatus() == QProcess::NormalExit &&
                         program.process().exitCode() == 0,
                     qPrintable(round + QLatin1Char('\n') + output));
            QVERIFY2(!output.contains(QLatin1String("Assertion")), qPrintable(output));
            QTRY_VERIFY_WITH_TIMEOUT(test::process_state(engine) == 0, 2000);
            // A caller whose call was ringing as the program quit hears it end then and there.
            if (during)
                QTRY_VERIFY2_WITH_TIMEOUT(!caller.in_call(), qPrintable(round), 5000);
        }
    }
};

QTEST_GUILESS_MAIN(TestQuit)
#include "test_quit.moc"
