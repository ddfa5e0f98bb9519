// The real program driven from the rest of the desktop while a real caller calls it: a second
// start with an option hands it to the running one (as a desktop shortcut or a headset daemon
// would), and the same actions on the session bus. What each does is seen at the far end: the
// call answered, refused, silent while muted, ended; a number that waits in the dial field is
// dialled only when the user presses Enter. Malformed requests change nothing.

#include "app/desktop/desktop_control.h"
#include "app/store/config.h"
#include "support/peer_phone.h"
#include "support/program_process.h"
#include "support/sip_probe.h"
#include "support/test_env.h"
#include "support/x11.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
const QString& USER = test::PROGRAM_USER;
// What the far end hears of the program's test microphone (a 1 kHz tone) and of silence.
constexpr float TONE_HEARD_DBM0 = -25.0f;
constexpr float SILENCE_DBM0 = -38.0f;

struct Run {
    int code = -1;
    QString out;
};

} // namespace

class TestRemote : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<test::ProgramProcess> _program;

    QString config_home() const { return _home->filePath(QStringLiteral("config")); }
    QString data_home() const { return _home->filePath(QStringLiteral("data")); }

    // A second start of the program, as a shortcut runs it: same user, same configuration.
    Run second_start(const QStringList& arguments) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), test::tray_display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data_home());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(test::program_path(), arguments);
        Run run;
        if (!p.waitForFinished(15000)) {
            p.kill();
            p.waitForFinished();
            return run;
        }
        run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.out = QString::fromLocal8Bit(p.readAll());
        return run;
    }

    // The program's window, once it is on screen.
    quint32 window() const {
        for (const test::x11::Window& w : test::x11::window_tree(test::tray_display()))
            if (w.depth == 1 && w.wm_instance == QLatin1String("nivo_zarav") &&
                w.name == QLatin1String("NIVO DEZUD") &&
                test::x11::window_pid(test::tray_display(), w.id) == _program->pid() &&
                !test::x11::override_redirect(test::tray_display(), w.id))
                return w.id;
        return 0;
    }

private slots:
    void initTestCase() {
        NIVO_REQUIRE_PEER(!test::tray_display().isEmpty(), "an X server");
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
    }

    void init() {
        _home = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", config_home().toUtf8());
        qputenv("XDG_DATA_HOME", data_home().toUtf8());
        save_config(test::program_account());
        _program = std::make_unique<test::ProgramProcess>(config_home(), data_home());
        QVERIFY(_program->process().waitForStarted(5000));
        QTRY_VERIFY2_WITH_TIMEOUT(test::reachable(USER), qPrintable(_program->output()), WAIT_MS);
    }

    void cleanup() { _program.reset(); }

    // Answered, muted and unmuted, ended, each by a second start; the far end hears the tone,
    // then silence, then the tone, and sees the call end. Malformed requests on the way change
    // none of it.
    void a_second_start_drives_the_call() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        caller.call(USER);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);

        QCOMPARE(second_start({QStringLiteral("--atender")}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(caller.heard_level() > TONE_HEARD_DBM0,
                                  qPrintable(QString::number(caller.heard_level())), WAIT_MS);

        // Nothing the program does: refused before anything reaches the running one.
        for (const QStringList& wrong :
             {QStringList{QStringLiteral("--desliga")}, QStringList{QStringLiteral("--ligar")},
              QStringList{QStringLiteral("--desligar"), QStringLiteral("--mudo")},
              QStringList{QStringLiteral("--ligar"), QStringLiteral("abc")}}) {
            const Run run = second_start(wrong);
            QCOMPARE(run.code, 2);
            QVERIFY2(run.out.contains(QStringLiteral("Uso: nivo_zarav")), qPrintable(run.out));
        }
        QTest::qWait(1000);
        QVERIFY(caller.in_call());
        QVERIFY(caller.heard_level() > TONE_HEARD_DBM0);

        QCOMPARE(second_start({QStringLiteral("--mudo")}).code, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(caller.heard_level() < SILENCE_DBM0,
                                  qPrintable(QString::number(caller.heard_level())), WAIT_MS);
        QCOMPARE(second_start({QStringLiteral("--mudo")}).code, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(caller.heard_level() > TONE_HEARD_DBM0,
                                  qPrintable(QString::number(caller.heard_level())), WAIT_MS);

        QCOMPARE(second_start({QStringLiteral("--desligar")}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
        QVERIFY(caller.has_state(QStringLiteral("End")));
    }

    // Refused by a second start: the caller hears 486.
    void a_second_start_refuses_the_call() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        caller.call(USER);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        QCOMPARE(second_start({QStringLiteral("--recusar")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(caller.last_error_code, 486, WAIT_MS);
    }

    // "--ligar" puts the number in the dial field and brings the window forward; nothing is
    // dialled until the user presses Enter, and then the far end rings.
    void ligar_waits_for_the_user() {
        test::PeerPhone callee(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(callee.registered(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(window() != 0, WAIT_MS);
        QCOMPARE(second_start({QStringLiteral("--ligar"), QString::fromLatin1(test::USER_B)}).code,
                 0);
        QTest::qWait(2000);
        QCOMPARE(callee.calls_received, 0);
        bool ok = false;
        test::x11::run_tool(test::tray_display(), QStringLiteral("xdotool"),
                            {QStringLiteral("key"), QStringLiteral("--window"),
                             QString::number(window()), QStringLiteral("Return")},
                            &ok);
        QVERIFY(ok);
        QTRY_COMPARE_WITH_TIMEOUT(callee.calls_received, 1, WAIT_MS);
        QCOMPARE(second_start({QStringLiteral("--desligar")}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!callee.in_call(), WAIT_MS);
    }

    // The same actions on the session bus: Atender answers, Ligar with no number is refused and
    // changes nothing, Desligar ends the call.
    void the_session_bus_drives_the_call() {
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     QLatin1String(DesktopControl::SERVICE)),
                                 WAIT_MS);
        QDBusInterface phone(QLatin1String(DesktopControl::SERVICE),
                             QLatin1String(DesktopControl::PATH),
                             QLatin1String(DesktopControl::SERVICE));
        QVERIFY2(phone.isValid(), qPrintable(phone.lastError().message()));
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        caller.call(USER);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        QDBusReply<bool> answered = phone.call(QStringLiteral("Atender"));
        QVERIFY2(answered.isValid() && answered.value(), qPrintable(answered.error().message()));
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);

        QDBusReply<bool> nonsense = phone.call(QStringLiteral("Ligar"), QStringLiteral("; rm"));
        QVERIFY(nonsense.isValid());
        QVERIFY(!nonsense.value());
        QTest::qWait(1000);
        QVERIFY(caller.in_call());

        QDBusReply<bool> ended = phone.call(QStringLiteral("Desligar"));
        QVERIFY(ended.isValid() && ended.value());
        QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
    }

    // Asked of a program that is not running: nothing to act on, said, and no program left.
    void answering_without_a_running_program_says_so() {
        _program.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!test::reachable(USER), WAIT_MS);
        const Run run = second_start({QStringLiteral("--atender")});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.out.contains(QStringLiteral("não está aberto")), qPrintable(run.out));
        QVERIFY(!test::reachable(USER));
    }
};

QTEST_GUILESS_MAIN(TestRemote)
#include "test_remote.moc"
