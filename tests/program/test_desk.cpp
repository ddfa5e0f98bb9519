// The real program at a desk where the user is typing in another program: an X server of its
// own with a real window manager (openbox), a real notification server (dunst) and a terminal
// (xterm) that has the keyboard. A call rings in: the softphone's window comes up over the
// terminal and the keyboard stays in the terminal; the desktop's notification carries the call
// with "Atender" and "Recusar", which dunst invokes itself (through its context menu, the path
// a click takes); the far end sees the call answered or refused.

#include "app/store/config.h"
#include "support/peer_phone.h"
#include "support/program_process.h"
#include "support/sip_probe.h"
#include "support/test_env.h"
#include "support/x11.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
constexpr int X_TIMEOUT_MS = 10000;
const QString& USER = test::PROGRAM_USER;
const QString NOTIFICATIONS = QStringLiteral("org.freedesktop.Notifications");

// A process of the desk (X server, window manager, ...) that goes with the test.
struct Peer {
    QProcess process;
    ~Peer() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(3000);
    }
};

// The desk: Xvfb, openbox, dunst and a terminal with the keyboard.
class Desk {
public:
    bool start() {
        if (!_dir.isValid())
            return false;
        for (int n = 150; n < 250 && _display.isEmpty(); ++n)
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                _display = QStringLiteral(":%1").arg(n);
        _xvfb.process.start(QStringLiteral("Xvfb"),
                            {_display, QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                             QStringLiteral("tcp")});
        if (!QTest::qWaitFor([&] { return tool_ok(QStringLiteral("xdpyinfo"), {}); }, 10000))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), _display);
        // The window manager's and dunst's own files stay in here.
        env.insert(QStringLiteral("HOME"), _dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.filePath(QStringLiteral("config")));
        for (Peer* peer : {&_wm, &_notifications, &_terminal})
            peer->process.setProcessEnvironment(env);
        _wm.process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!QTest::qWaitFor(
                [&] {
                    return tool(QStringLiteral("xprop"),
                                {QStringLiteral("-root"),
                                 QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                        .contains(QStringLiteral("window id"));
                },
                10000))
            return false;
        if (!start_dunst(env))
            return false;
        _terminal.process.start(
            QStringLiteral("xterm"),
            {QStringLiteral("-title"), QStringLiteral("A-window"), QStringLiteral("-e"),
             QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("while IFS= read -r l; do echo \"[$l]\" >> '%1'; done")
                 .arg(keys_path())});
        return QTest::qWaitFor([&] { return terminal() != 0; }, 10000);
    }

    QString display() const { return _display; }
    QString keys_path() const { return _dir.filePath(QStringLiteral("keys.log")); }
    QString typed() const {
        QFile f(keys_path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QString tool(const QString& program, const QStringList& args, bool* ok = nullptr) const {
        return test::x11::run_tool(_display, program, args, ok);
    }
    bool tool_ok(const QString& program, const QStringList& args) const {
        bool ok = false;
        tool(program, args, &ok);
        return ok;
    }
    // The first window on screen whose name is exactly `name`, or 0. (A program has more
    // windows of that name than the one it shows: Qt's group leader, say.)
    quint32 window_named(const QString& name) const {
        const QString out = tool(
            QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("^") + QRegularExpression::escape(name) + QStringLiteral("$")});
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).toUInt();
    }
    quint32 terminal() const { return window_named(QStringLiteral("A-window")); }
    // Where the keyboard is: the X input focus.
    quint32 focus() const {
        return tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")})
            .trimmed()
            .toUInt();
    }
    // The managed windows from the bottom up, as the window manager stacks them.
    QList<quint32> stacking() const {
        const QString out =
            tool(QStringLiteral("xprop"),
                 {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        QList<quint32> ids;
        static const QRegularExpression hex(QStringLiteral("0x[0-9a-f]+"));
        for (const auto& m : hex.globalMatch(out.section(QLatin1Char('#'), 1)))
            ids << m.captured(0).toUInt(nullptr, 16);
        return ids;
    }
    bool above(quint32 upper, quint32 lower) const {
        const QList<quint32> order = stacking();
        return order.contains(upper) && order.contains(lower) &&
               order.indexOf(upper) > order.indexOf(lower);
    }
    // X input focus ids are the client's own windows; the window manager's frame may hold it.
    bool focus_in(quint32 window) const {
        const quint32 f = focus();
        return f == window || tool(QStringLiteral("xdotool"),
                                   {QStringLiteral("getwindowfocus"), QStringLiteral("-f")})
                                      .trimmed()
                                      .toUInt() == window;
    }
    bool activate(quint32 window) const {
        return tool_ok(
            QStringLiteral("xdotool"),
            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)});
    }

    // Has dunst invoke the action `key` of the notification showing now, as a click on it
    // would: its context menu runs pick_action, which picks the line of that action.
    bool invoke(const QString& key) {
        QFile pick(_dir.filePath(QStringLiteral("pick")));
        if (!pick.open(QIODevice::WriteOnly))
            return false;
        pick.write(key.toUtf8() + '\n');
        pick.close();
        return QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("context")}) == 0;
    }
    // What dunst's context menu offered the last time: one line per action.
    QString menu() const {
        QFile f(_dir.filePath(QStringLiteral("menu")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Notifications on screen now.
    int displayed() const {
        QProcess p;
        p.start(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")});
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAll()).trimmed().toInt();
    }

private:
    bool start_dunst(const QProcessEnvironment&) {
        const QString picker = _dir.filePath(QStringLiteral("pick_action"));
        QFile script(picker);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        // dunst writes one line per action, "#Atender (Chamada recebida) [2,atender]", and
        // invokes the one printed back.
        script.write(
            QStringLiteral("#!/bin/sh\n"
                           "menu=$(cat)\n"
                           "printf '%s\\n' \"$menu\" > '%1'\n"
                           "key=$(cat '%2')\n"
                           "printf '%s\\n' \"$menu\" | grep -m1 -- \",$key\\]\\$\"\n"
                           "exit 0\n")
                .arg(_dir.filePath(QStringLiteral("menu")), _dir.filePath(QStringLiteral("pick")))
                .toUtf8());
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        const QString config = _dir.filePath(QStringLiteral("dunstrc"));
        QFile rc(config);
        if (!rc.open(QIODevice::WriteOnly))
            return false;
        rc.write(QStringLiteral("[global]\n"
                                "    monitor = 0\n"
                                "    follow = none\n"
                                "    idle_threshold = 0\n"
                                "    dmenu = %1\n"
                                "    browser = /bin/true\n"
                                "    mouse_left_click = none\n"
                                "[urgency_critical]\n"
                                "    timeout = 0\n")
                     .arg(picker)
                     .toUtf8());
        rc.close();
        _notifications.process.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config});
        return QTest::qWaitFor(
            [] {
                return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    NOTIFICATIONS);
            },
            10000);
    }

    QTemporaryDir _dir;
    QString _display;
    Peer _xvfb;
    Peer _wm;
    Peer _notifications;
    Peer _terminal;
};

} // namespace

class TestDesk : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

    // Qt takes a window's loss of the keyboard for final only a tenth of a second after it (a
    // focus-in may follow at once), and until then the window still counts as the active one. A
    // user typing in another program has been there longer than that.
    static void typing_elsewhere_for_a_while() { QTest::qWait(500); }

    // The program with its account, on the desk's X server.
    std::unique_ptr<test::ProgramProcess> start_program(const Desk& desk) {
        save_config(test::program_account());
        auto program = std::make_unique<test::ProgramProcess>(
            _home->filePath(QStringLiteral("config")), _home->filePath(QStringLiteral("data")),
            QStringList{}, desk.display());
        if (!program->process().waitForStarted(5000))
            return nullptr;
        return program;
    }

private slots:
    void initTestCase() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        for (const char* tool :
             {"Xvfb", "openbox", "dunst", "dunstctl", "xterm", "xdotool", "xprop", "xdpyinfo"})
            NIVO_REQUIRE_PEER(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    }

    void init() {
        _home = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", _home->filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", _home->filePath(QStringLiteral("data")).toUtf8());
    }

    void a_call_rings_without_taking_the_keyboard_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("far_end");
        QTest::newRow("behind the terminal, answered") << "behind"
                                                       << "atender"
                                                       << "StreamsRunning";
        QTest::newRow("minimised, refused") << "minimised"
                                            << "recusar"
                                            << "Error";
    }
    void a_call_rings_without_taking_the_keyboard() {
        QFETCH(QString, window);
        QFETCH(QString, action);
        QFETCH(QString, far_end);
        Desk desk;
        QVERIFY(desk.start());
        const std::unique_ptr<test::ProgramProcess> started = start_program(desk);
        QVERIFY(started);
        test::ProgramProcess& program = *started;
        quint32 phone = 0;
        QTRY_VERIFY2_WITH_TIMEOUT((phone = desk.window_named(QStringLiteral("NIVO DEZUD"))) != 0,
                                  qPrintable(program.output()), WAIT_MS);
        // Started by the user, it has the keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(desk.focus_in(phone), X_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(test::reachable(USER), WAIT_MS);
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);

        // The user goes on typing in the terminal, over the softphone or with it minimised.
        const quint32 terminal = desk.terminal();
        if (window == QLatin1String("minimised"))
            QVERIFY(desk.tool_ok(QStringLiteral("xdotool"),
                                 {QStringLiteral("windowminimize"), QStringLiteral("--sync"),
                                  QString::number(phone)}));
        QVERIFY(desk.activate(terminal));
        QTRY_VERIFY_WITH_TIMEOUT(desk.focus_in(terminal), X_TIMEOUT_MS);
        QVERIFY(!desk.above(phone, terminal));
        typing_elsewhere_for_a_while();

        caller.call(USER);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        // The softphone comes up over the terminal (a window made anew when it was minimised),
        // which keeps the keyboard...
        QTRY_VERIFY2_WITH_TIMEOUT(
            (phone = desk.window_named(QStringLiteral("NIVO DEZUD"))) != 0 &&
                desk.above(phone, terminal),
            qPrintable(
                desk.tool(QStringLiteral("xprop"),
                          {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")})),
            X_TIMEOUT_MS);
        QTest::qWait(1000);
        QVERIFY2(desk.focus_in(terminal), qPrintable(QString::number(desk.focus(), 16)));
        // ...and what the user types goes there: an Enter answers nothing.
        QVERIFY(desk.tool_ok(QStringLiteral("xdotool"),
                             {QStringLiteral("type"), QStringLiteral("--delay"),
                              QStringLiteral("20"), QStringLiteral("oi")}));
        QVERIFY(desk.tool_ok(QStringLiteral("xdotool"),
                             {QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_COMPARE_WITH_TIMEOUT(desk.typed(), QStringLiteral("[oi]\n"), X_TIMEOUT_MS);
        QTest::qWait(1000);
        QVERIFY(!caller.has_state(QStringLiteral("StreamsRunning")));
        QVERIFY(caller.in_call());

        // The desktop's notification names the call and offers both answers; dunst invokes one.
        QTRY_COMPARE_WITH_TIMEOUT(desk.displayed(), 1, X_TIMEOUT_MS);
        // The desk as the user sees it now, into $NIVO_SCREENSHOT_DIR when that is set.
        if (const QString dir = qEnvironmentVariable("NIVO_SCREENSHOT_DIR"); !dir.isEmpty())
            desk.tool(QStringLiteral("import"),
                      {QStringLiteral("-window"), QStringLiteral("root"),
                       QDir(dir).filePath(QStringLiteral("desk-%1.png").arg(window))});
        QVERIFY(desk.invoke(action));
        QTRY_VERIFY2_WITH_TIMEOUT(
            desk.menu().contains(QStringLiteral("#Atender (Chamada recebida)")) &&
                desk.menu().contains(QStringLiteral("#Recusar (Chamada recebida)")),
            qPrintable(desk.menu()), X_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(far_end), WAIT_MS);
        if (action == QLatin1String("recusar"))
            QVERIFY2(caller.last_error_code >= 400,
                     qPrintable(QString::number(caller.last_error_code)));
        // The call is answered or gone: its notification is too.
        QTRY_COMPARE_WITH_TIMEOUT(desk.displayed(), 0, X_TIMEOUT_MS);
        if (action == QLatin1String("atender"))
            caller.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
    }

    // A call the caller gives up on takes its notification with it.
    void a_cancelled_call_takes_its_notification() {
        Desk desk;
        QVERIFY(desk.start());
        const std::unique_ptr<test::ProgramProcess> started = start_program(desk);
        QVERIFY(started);
        QTRY_VERIFY_WITH_TIMEOUT(test::reachable(USER), WAIT_MS);
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        QVERIFY(desk.activate(desk.terminal()));
        typing_elsewhere_for_a_while();
        caller.call(USER);
        QTRY_COMPARE_WITH_TIMEOUT(desk.displayed(), 1, WAIT_MS);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(desk.displayed(), 0, X_TIMEOUT_MS);
    }
};

QTEST_GUILESS_MAIN(TestDesk)
#include "test_desk.moc"
