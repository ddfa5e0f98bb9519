// The real program (nivo_zarav) as a person runs it: on an X server with a tray host (Xvfb +
// trayer from tests/support/with_peers), against the harness's registrar, closed with a window
// manager's close request and quit through the tray menu with real pointer clicks. Everything
// is observed from outside the process: the X server's window tree, the registrar's answers and
// the program's exit and output.

#include "app/desktop/autostart.h"
#include "app/store/config.h"
#include "support/proc_children.h"
#include "support/program_process.h"
#include "support/test_env.h"
#include "support/x11.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

constexpr int START_TIMEOUT_MS = 15000;
constexpr int REGISTER_TIMEOUT_MS = 30000;
constexpr int X_TIMEOUT_MS = 10000;
// The quit steps wait at most 2 s for each worker thread; what is left is process teardown.
constexpr int QUIT_TIMEOUT_MS = 10000;

const QString& USER = test::PROGRAM_USER;
const QString& PASSWORD = test::PROGRAM_PASSWORD;

const QString APP_INSTANCE = QStringLiteral("nivo_zarav");
const QString APP_TITLE = QStringLiteral("NIVO DEZUD");

QString display() {
    return test::tray_display();
}

using test::program_path;

// A field of /proc/PID/status ("NoNewPrivs", say), or empty.
QString status_field(qint64 pid, const QString& name) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name.toLatin1() + ':'))
            return QString::fromLatin1(line.mid(name.size() + 1).trimmed());
    return QString();
}

// No process has the number any more, not even a zombie.
bool gone(qint64 pid) {
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// A minimal SIP client over UDP, just enough to ask the registrar what it knows about a user.
class SipProbe {
public:
    SipProbe() { _socket.bind(QHostAddress::LocalHost, 0); }

    // Sends one request of a dialog-less exchange to the registrar and returns the final answer
    // to it, or an empty string when none came. `to` is the address of record asked about;
    // `headers` go after the common ones, each ending in CRLF.
    QString exchange(const QString& method, const QString& target, const QString& to, int cseq,
                     const QString& headers) {
        const test::SipRegistrar reg = test::registrar();
        const QString branch = QStringLiteral("z9hG4bK%1").arg(random_token());
        const QString request = QStringLiteral("%1 %2 SIP/2.0\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:%3;branch=%4;rport\r\n"
                                               "Max-Forwards: 70\r\n"
                                               "From: <sip:%5>;tag=%6\r\n"
                                               "To: <sip:%5>\r\n"
                                               "Call-ID: %7\r\n"
                                               "CSeq: %8 %1\r\n")
                                    .arg(method, target)
                                    .arg(_socket.localPort())
                                    .arg(branch, to, _tag, _call_id)
                                    .arg(cseq) +
                                headers + QStringLiteral("Content-Length: 0\r\n\r\n");
        _socket.writeDatagram(request.toUtf8(), QHostAddress(reg.host),
                              static_cast<quint16>(reg.udp_port));
        // The registrar gives up on an unreachable phone after 5 s and answers 408 itself.
        QDeadlineTimer deadline(8000);
        while (!deadline.hasExpired()) {
            if (!_socket.hasPendingDatagrams() &&
                !_socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                break;
            const QString answer = QString::fromUtf8(_socket.receiveDatagram().data());
            if (answer.contains(branch) && status(answer) >= 200)
                return answer;
        }
        return {};
    }

    static int status(const QString& answer) {
        return answer.section(QLatin1Char(' '), 1, 1).toInt();
    }

private:
    static QString random_token() {
        return QString::number(QRandomGenerator::global()->generate64(), 16);
    }

    QUdpSocket _socket;
    QString _tag = random_token();
    QString _call_id = random_token() + QStringLiteral("@127.0.0.1");
};

QString registrar_uri() {
    return QStringLiteral("%1:%2").arg(test::registrar().host).arg(test::registrar().udp_port);
}

// Asks the registrar for `user` with an OPTIONS request and returns the final status code (0
// when none came). The registrar answers 404 itself for a user without a registration and
// otherwise relays the request to the registered phone, which answers it.
int options_status(const QString& user) {
    SipProbe probe;
    const QString aor = user + QLatin1Char('@') + registrar_uri();
    return SipProbe::status(
        probe.exchange(QStringLiteral("OPTIONS"), QStringLiteral("sip:") + aor, aor, 1, QString()));
}

// Removes every registration of `user` ("Contact: *", answering the digest challenge), so that
// a phone of an earlier run that died without unregistering cannot answer for the program.
// Returns the final status code.
int clear_registrations(const QString& user, const QString& password) {
    SipProbe probe;
    const QString aor = user + QLatin1Char('@') + registrar_uri();
    const QString target = QStringLiteral("sip:") + registrar_uri();
    const QString wildcard = QStringLiteral("Contact: *\r\nExpires: 0\r\n");
    const QString challenge = probe.exchange(QStringLiteral("REGISTER"), target, aor, 1, wildcard);
    if (SipProbe::status(challenge) != 401)
        return SipProbe::status(challenge);
    auto param = [&](const char* name) {
        const QRegularExpression re(QStringLiteral("%1=\"([^\"]*)\"").arg(QLatin1String(name)));
        return re.match(challenge).captured(1);
    };
    const QString realm = param("realm");
    const QString nonce = param("nonce");
    auto md5 = [](const QString& text) {
        return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
    };
    const QString response = md5(md5(user + ':' + realm + ':' + password) + ':' + nonce + ':' +
                                 md5(QStringLiteral("REGISTER:") + target));
    const QString authorization =
        QStringLiteral("Authorization: Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", "
                       "uri=\"%4\", response=\"%5\", algorithm=MD5\r\n")
            .arg(user, realm, nonce, target, response);
    return SipProbe::status(
        probe.exchange(QStringLiteral("REGISTER"), target, aor, 2, wildcard + authorization));
}

PabxConfig registrar_account() {
    return test::program_account();
}

// One run of the program with its own configuration and data folders.
class Program : public test::ProgramProcess {
public:
    using ProgramProcess::ProgramProcess;

    // The main window: the program's top-level window that is no popup, or 0 before it exists.
    quint32 main_window() {
        if (_main_window)
            return _main_window;
        for (const test::x11::Window& w : test::x11::window_tree(display())) {
            if (w.depth == 1 && w.wm_instance == APP_INSTANCE && w.name == APP_TITLE &&
                test::x11::window_pid(display(), w.id) == pid() &&
                !test::x11::override_redirect(display(), w.id))
                _main_window = w.id;
        }
        return _main_window;
    }

    // Where trayer shows the program's icon; empty until it is docked.
    QRect docked_icon() {
        const QList<test::x11::Window> tree = test::x11::window_tree(display());
        for (const test::x11::Window& w : tree)
            if (w.depth > 1 && w.wm_instance == APP_INSTANCE)
                return test::x11::docked_icon_geometry(tree, w.id);
        return {};
    }

    // The program's visible popups (menus, notification balloons, tool tips).
    QList<test::x11::Window> visible_popups() {
        QList<test::x11::Window> popups;
        for (const test::x11::Window& w : test::x11::window_tree(display())) {
            if (w.depth == 1 && w.wm_instance == APP_INSTANCE &&
                test::x11::viewable(display(), w.id) &&
                test::x11::override_redirect(display(), w.id))
                popups.append(w);
        }
        return popups;
    }

private:
    quint32 _main_window = 0;
};

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;
    QString _config_home;
    QString _data_home;

    // Starts the program on a saved account and waits until its window is up, its icon is in
    // the tray and the registrar reaches it.
    std::unique_ptr<Program> start_registered() {
        save_config(registrar_account());
        auto program = std::make_unique<Program>(_config_home, _data_home);
        Program& p = *program;
        [&] {
            QVERIFY2(p.process().waitForStarted(START_TIMEOUT_MS), qPrintable(program_path()));
            QTRY_VERIFY2_WITH_TIMEOUT(p.main_window() != 0, qPrintable(p.output()),
                                      START_TIMEOUT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(test::x11::viewable(display(), p.main_window()), X_TIMEOUT_MS);
            for (const test::x11::Window& w : test::x11::window_tree(display()))
                if (w.id == p.main_window())
                    QCOMPARE(w.geometry.size(), QSize(300, 500));
            QTRY_VERIFY_WITH_TIMEOUT(p.docked_icon().isValid(), X_TIMEOUT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(options_status(USER), 200, REGISTER_TIMEOUT_MS);
        }();
        return program;
    }

    // Waits until the program shows no notification or menu. The notification stays while the
    // pointer rests on it, so the pointer goes to a corner where nothing of the program is.
    static void wait_until_popups_gone(Program& p) {
        QVERIFY(test::x11::move_pointer(display(), QPoint(640, 790)));
        QTRY_VERIFY_WITH_TIMEOUT(p.visible_popups().isEmpty(), X_TIMEOUT_MS);
    }

    // Right-clicks the tray icon, picks "Sair", the last entry of its menu, and checks that the
    // program ends cleanly and takes its registration with it.
    static void quit_from_tray(Program& p) {
        const qint64 engine = test::engine_process_of(p.pid());
        QVERIFY(engine > 0);
        const QRect icon = p.docked_icon();
        QVERIFY(icon.isValid());
        // A click on the icon while the notification shows would count as a click on the
        // notification too; it goes away by itself after 3 s.
        wait_until_popups_gone(p);
        QVERIFY(test::x11::click(display(), icon.center(), 3));
        QList<test::x11::Window> popups;
        QTRY_VERIFY_WITH_TIMEOUT((popups = p.visible_popups()).size() == 1, X_TIMEOUT_MS);
        // "Abrir", "Não perturbe", a separator, "Sair": an eighth above the bottom is inside
        // "Sair".
        const QRect menu = popups.first().geometry;
        QVERIFY(test::x11::click(display(),
                                 QPoint(menu.center().x(), menu.bottom() - menu.height() / 8), 1));

        if (!p.process().waitForFinished(QUIT_TIMEOUT_MS))
            QFAIL(test::x11::viewable(display(), p.main_window())
                      ? "still running after Sair"
                      : "still running after Sair, its window hidden in the tray");
        const QString output = p.output();
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.process().exitCode() == 0, qPrintable(output));
        QVERIFY2(
            !output.contains(QLatin1String("QThread: Destroyed while thread is still running")),
            qPrintable(output));
        QVERIFY2(!output.contains(QLatin1String("[SipWorker] erro")), qPrintable(output));
        // The quit steps removed the account: the registrar no longer knows the phone.
        QCOMPARE(options_status(USER), 404);
        // And no engine process is left behind.
        QVERIFY(gone(engine));
    }

private slots:
    void initTestCase() {
        NIVO_REQUIRE_PEER(!display().isEmpty(), "an X server with a system tray");
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        for (const char* tool : {"xdotool", "xwininfo", "xprop"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
        QVERIFY2(QFileInfo(program_path()).isExecutable(), qPrintable(program_path()));
    }

    void init() {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        _config_home = _home->filePath(QStringLiteral("config"));
        _data_home = _home->filePath(QStringLiteral("data"));
        // save_config here writes where the program will read: same folders, same keyring.
        qputenv("XDG_CONFIG_HOME", _config_home.toUtf8());
        qputenv("XDG_DATA_HOME", _data_home.toUtf8());
        // Whatever the registrar says about the user from here on comes from this test's run.
        QCOMPARE(clear_registrations(USER, PASSWORD), 200);
        QCOMPARE(options_status(USER), 404);
    }

    void closing_hides_it_in_the_tray() {
        std::unique_ptr<Program> program = start_registered();
        if (QTest::currentTestFailed())
            return;
        Program& p = *program;
        const QString problem = test::x11::request_close(display(), p.main_window());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(!test::x11::viewable(display(), p.main_window()), X_TIMEOUT_MS);
        // The notification comes and goes; the program is still there after it.
        QTRY_VERIFY_WITH_TIMEOUT(!p.visible_popups().isEmpty(), X_TIMEOUT_MS);
        wait_until_popups_gone(p);
        QVERIFY2(p.running(), qPrintable(p.output()));
        QVERIFY(p.docked_icon().isValid());
        QCOMPARE(options_status(USER), 200); // still registered while hidden

        // A click on the icon brings the same window back.
        QVERIFY(test::x11::click(display(), p.docked_icon().center(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(test::x11::viewable(display(), p.main_window()), X_TIMEOUT_MS);
        QVERIFY(p.running());
        quit_from_tray(p);
    }

    // The icon is set after the first frame; the window manager must still get it, at the
    // size of the program's icon file. xprop prints the first two numbers of the property:
    // the width and height of its first image.
    void its_window_carries_the_program_icon() {
        std::unique_ptr<Program> program = start_registered();
        if (QTest::currentTestFailed())
            return;
        Program& p = *program;
        const QSize size = QImage(QStringLiteral(NIVO_SOURCE_DIR "/app/assets/icon.png")).size();
        QVERIFY(!size.isEmpty());
        const QString expected = QStringLiteral("%1, %2").arg(size.width()).arg(size.height());
        QString icon;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (icon = test::x11::run_tool(display(), QStringLiteral("xprop"),
                                        {QStringLiteral("-id"), QString::number(p.main_window()),
                                         QStringLiteral("-f"), QStringLiteral("_NET_WM_ICON"),
                                         QStringLiteral("32c"), QStringLiteral(" $0, $1"),
                                         QStringLiteral("_NET_WM_ICON")})
                        .trimmed())
                .endsWith(QStringLiteral(") ") + expected),
            qPrintable(icon + QStringLiteral(" | expected ") + expected), X_TIMEOUT_MS);
        quit_from_tray(p);
    }

    // The start keeps a helper thread off the window's processor for a while; no thread of the
    // running program, nor one it started from that helper, stays barred from a processor.
    void every_thread_may_use_every_processor() {
        std::unique_ptr<Program> program = start_registered();
        if (QTest::currentTestFailed())
            return;
        Program& p = *program;
        const auto allowed_of = [](const QString& status_path) {
            QFile status(status_path);
            if (!status.open(QIODevice::ReadOnly))
                return QString();
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("Cpus_allowed_list:"))
                    return QString::fromLatin1(line.mid(18).trimmed());
            return QString();
        };
        // The program was started with this test's own processors.
        const QString expected = allowed_of(QStringLiteral("/proc/self/status"));
        QVERIFY(!expected.isEmpty());
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(p.process().processId()));
        const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY2(threads.size() > 2, qPrintable(threads.join(QLatin1Char(' '))));
        for (const QString& tid : threads) {
            const QString dir = tasks.filePath(tid);
            QFile comm(dir + QStringLiteral("/comm"));
            QVERIFY(comm.open(QIODevice::ReadOnly));
            const QString name = QString::fromUtf8(comm.readAll().trimmed());
            QVERIFY2(allowed_of(dir + QStringLiteral("/status")) == expected,
                     qPrintable(name + QLatin1Char(' ') + tid));
        }
        quit_from_tray(p);
    }

    // The engine runs apart, with no way to gain privileges, and goes with the window however
    // the window goes: killed, it takes its engine with it at once.
    void a_killed_window_takes_its_engine_with_it() {
        std::unique_ptr<Program> program = start_registered();
        if (QTest::currentTestFailed())
            return;
        Program& p = *program;
        const qint64 engine = test::engine_process_of(p.pid());
        QVERIFY(engine > 0);
        QCOMPARE(status_field(engine, QStringLiteral("NoNewPrivs")), QStringLiteral("1"));

        // A second start hands over to the running one and ends; it never starts an engine of
        // its own, and the first keeps its one.
        {
            Program second(_config_home, _data_home);
            QVERIFY(second.process().waitForFinished(START_TIMEOUT_MS));
            QCOMPARE(second.process().exitCode(), 0);
        }
        QCOMPARE(test::child_processes(p.pid()), QList<qint64>{engine});

        p.process().kill();
        QVERIFY(p.process().waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(gone(engine), 2000);
    }

    // Started by the session as the autostart entry says: no window on screen, the icon in the
    // tray, registered; a click on the icon brings the window.
    void started_with_the_session_it_waits_in_the_tray() {
        save_config(registrar_account());
        const QByteArray entry = autostart::entry_text(program_path());
        QString exec;
        for (const QByteArray& line : entry.split('\n'))
            if (line.startsWith("Exec="))
                exec = QString::fromUtf8(line.mid(5));
        // As a desktop reads it: the quoted program, then its arguments.
        const QStringList command = QProcess::splitCommand(exec);
        QCOMPARE(command.size(), 2);
        QCOMPARE(QFileInfo(command.first()).canonicalFilePath(),
                 QFileInfo(program_path()).canonicalFilePath());
        Program p(_config_home, _data_home, command.mid(1));
        QVERIFY(p.process().waitForStarted(START_TIMEOUT_MS));
        QTRY_VERIFY2_WITH_TIMEOUT(p.docked_icon().isValid(), qPrintable(p.output()), X_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(options_status(USER), 200, REGISTER_TIMEOUT_MS);
        // Never mapped: no window of the program is on the screen.
        QVERIFY(p.main_window() == 0 || !test::x11::viewable(display(), p.main_window()));
        QVERIFY(p.running());

        QVERIFY(test::x11::click(display(), p.docked_icon().center(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.main_window() != 0 && test::x11::viewable(display(), p.main_window()), X_TIMEOUT_MS);
        quit_from_tray(p);
    }

    void sair_ends_the_program_data() {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("window shown") << false;
        QTest::newRow("window hidden in the tray") << true;
    }
    void sair_ends_the_program() {
        QFETCH(bool, hidden);
        std::unique_ptr<Program> program = start_registered();
        if (QTest::currentTestFailed())
            return;
        Program& p = *program;
        if (hidden) {
            QVERIFY(test::x11::request_close(display(), p.main_window()).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(!test::x11::viewable(display(), p.main_window()),
                                     X_TIMEOUT_MS);
        }
        quit_from_tray(p);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
