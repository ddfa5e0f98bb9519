// The SIP engine runs in a process of its own, so that a fault in the SIP stack costs one engine
// and not the window. Against the harness's real registrar and real far ends, the engine
// process is killed (SIGSEGV, SIGABRT, SIGKILL) or held still (SIGSTOP) with a call up: the
// window must stay, end the call as calls end and say why, start a new engine that registers
// in the old one's place (one binding at the registrar), with the saved settings, and take
// the next call.
#include "app/engine/host/engine_restart.h"
#include "app/engine/host/engine_watchdog.h"
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/look/widgets.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/history.h"
#include "support/engine_wedge.h"
#include "support/peer_phone.h"
#include "support/proc_children.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <optional>
#include <signal.h>
#include <unistd.h>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
// A harness account whose calls the test hook makes fatal to the engine.
const char* const HOSTILE_USER = "1004";
const char* const HOSTILE_PASSWORD = "senha1004";
const char* const OTHER_USER = "1003";
const char* const OTHER_PASSWORD = "senha1003";
// A far end whose media stopped hangs up after this long (the test's peers are set so).
constexpr int FAR_END_NO_MEDIA_S = 5;

const QString STALLED_TEXT = QStringLiteral("Motor SIP sem resposta — reiniciando...");
const QString CONNECTED_TEXT = QStringLiteral("Conectado");
const QString CALLS_LOST_TEXT =
    QStringLiteral("Chamada encerrada: o motor SIP parou de responder.");

// The harness's first account, with its extension shown in the status strip.
PabxConfig registrar_account() {
    PabxConfig cfg = test::user_a_account();
    cfg.sip_exten = cfg.username;
    return cfg;
}

QByteArray registrar_log() {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The source ports of the REGISTERs of USER_A the registrar accepted, in `log`, in order.
QList<int> accepted_register_ports(const QByteArray& log) {
    static const QRegularExpression line(
        QStringLiteral("REGISTER %1 via udp from [0-9.]+:(\\d+): ").arg(test::USER_A));
    QList<int> ports;
    auto it = line.globalMatch(QString::fromUtf8(log));
    while (it.hasNext())
        ports << it.next().captured(1).toInt();
    return ports;
}

// How many bindings USER_A had in the registrar's location table after each REGISTER in `log`.
QList<int> binding_counts(const QByteArray& log) {
    static const QRegularExpression line(
        QStringLiteral("REGISTER %1 bindings: (\\d+)").arg(test::USER_A));
    QList<int> counts;
    auto it = line.globalMatch(QString::fromUtf8(log));
    while (it.hasNext())
        counts << it.next().captured(1).toInt();
    return counts;
}

bool dial_error_shown(MainWindow& window, const QString& text) {
    for (auto* l : window.dial_screen()->findChildren<QLabel*>())
        if (!l->isHidden() && l->text() == text)
            return true;
    return false;
}

// Gone and reaped: no process, not even a zombie, has the number any more.
bool reaped(qint64 pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A window on an engine of the test's own, as the program sets it up, stopped at the end as
// the quit sequence stops it.
struct WatchedApp {
    SipWorker worker;
    std::unique_ptr<MainWindow> window;
    // What the status strip showed each time a new engine process was started, and when.
    QStringList status_at_restart;
    QStringList dot_at_restart;
    QList<qint64> restart_ms;
    QElapsedTimer clock;

    // `hooks`: the engine is the test build, with these hooks (engine_process.cpp).
    explicit WatchedApp(std::optional<RestartBackoff> backoff = std::nullopt,
                        const QStringList& hooks = {}) {
        if (!hooks.isEmpty())
            worker.set_engine_program(test::engine_with_hooks(), hooks);
        window = std::make_unique<MainWindow>(&worker);
        if (backoff)
            window->set_restart_backoff(*backoff);
        QObject::connect(window.get(), &MainWindow::engine_restarted, window.get(), [this] {
            status_at_restart << window->status_text();
            dot_at_restart << window->status_dot()->state();
            restart_ms << clock.elapsed();
        });
        clock.start();
        worker.start();
    }
    ~WatchedApp() {
        window->_stop_engine(QDeadlineTimer(2000));
        window.reset();
    }
    QWidget* current() const { return window->stack()->currentWidget(); }
};

} // namespace

class TestEngineRecovery : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = nivo::test::private_home();
    }

    void a_lost_engine_ends_its_call_and_the_next_one_takes_calls_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("direction");
        QTest::newRow("SIGSEGV, placed and answered") << int(SIGSEGV) << "outgoing"
                                                      << "outgoing";
        QTest::newRow("SIGABRT, taken") << int(SIGABRT) << "taken"
                                        << "incoming";
        QTest::newRow("SIGKILL, ringing in") << int(SIGKILL) << "ringing"
                                             << "missed";
        QTest::newRow("wedged (SIGSTOP), placed and answered") << int(SIGSTOP) << "outgoing"
                                                               << "outgoing";
        QTest::newRow("wedged (SIGSTOP), ringing in") << int(SIGSTOP) << "ringing"
                                                      << "missed";
    }
    // The call in progress ends in the window as calls end: screens closed, sounds stopped,
    // a history row, and the reason. The far end's call ends by its own means (no BYE can
    // come from a dead process): an answered call when its media stops, a ringing one when
    // its caller gives up. A new engine process registers in the old one's place and the
    // next call from the same far end rings the window.
    void a_lost_engine_ends_its_call_and_the_next_one_takes_calls() {
        QFETCH(int, signal);
        QFETCH(QString, call);
        QFETCH(QString, direction);
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             call == QLatin1String("outgoing")
                                 ? test::PeerPhone::Answer::Automatically
                                 : test::PeerPhone::Answer::Never);
        peer.set_no_media_timeout(FAR_END_NO_MEDIA_S);
        save_config(registrar_account());
        WatchedApp app;
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);

        if (call == QLatin1String("outgoing")) {
            emit window->dial_screen()->call_requested(QString::fromLatin1(test::USER_B));
            QTRY_VERIFY_WITH_TIMEOUT(window->call_timer()->isActive(), WAIT_MS);
        } else {
            peer.call(QString::fromLatin1(test::USER_A));
            QTRY_COMPARE_WITH_TIMEOUT(app.current(),
                                      static_cast<QWidget*>(window->incoming_screen()), WAIT_MS);
            QVERIFY(window->ringtone().playing());
            if (call == QLatin1String("taken")) {
                window->incoming_screen()
                    ->findChild<QPushButton*>(QStringLiteral("acceptBtn"))
                    ->click();
                QTRY_VERIFY_WITH_TIMEOUT(window->call_timer()->isActive(), WAIT_MS);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(peer.in_call(), WAIT_MS);
        QVERIFY(get_history().isEmpty());

        const qint64 old_pid = app.worker.engine_pid();
        QVERIFY(old_pid > 0);
        const qsizetype log_mark = registrar_log().size();
        QCOMPARE(::kill(static_cast<pid_t>(old_pid), signal), 0);
        if (signal == SIGSTOP) {
            // A wedged engine is noticed within 5 s, and never shown as connected meanwhile.
            QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), STALLED_TEXT, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        QCOMPARE(app.status_at_restart.first(), STALLED_TEXT);
        QCOMPARE(app.dot_at_restart.first(), QStringLiteral("error"));
        // The window stayed, and the lost process is gone for good: killed if it was wedged,
        // and reaped either way.
        QVERIFY(reaped(old_pid));
        QVERIFY(app.worker.engine_pid() > 0);
        QVERIFY(app.worker.engine_pid() != old_pid);

        QCOMPARE(app.current(), static_cast<QWidget*>(window->dial_screen()));
        QVERIFY(dial_error_shown(*window, CALLS_LOST_TEXT));
        QVERIFY(window->calls().empty());
        QVERIFY(!window->active_call_id());
        QVERIFY(!window->incoming_call_id());
        QVERIFY(!window->call_timer()->isActive());
        QVERIFY(!window->ringtone().playing());
        QVERIFY(!window->ringback().playing());
        QCOMPARE(window->call_screen()->findChild<QLabel*>(QStringLiteral("callNumber"))->text(),
                 QStringLiteral("—"));
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().number, QString::fromLatin1(test::USER_B));
        QCOMPARE(rows.first().direction, direction);

        // Registered again, and in the old engine's place: one binding, not two.
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QCOMPARE(window->status_dot()->state(), QStringLiteral("registered"));
        QTRY_VERIFY_WITH_TIMEOUT(!binding_counts(registrar_log().mid(log_mark)).isEmpty(), WAIT_MS);
        QVERIFY(!accepted_register_ports(registrar_log().mid(log_mark)).isEmpty());
        QCOMPARE(binding_counts(registrar_log().mid(log_mark)).last(), 1);

        // The far end: an answered call ends once our media stopped (its own time-out). A
        // caller still ringing the lost engine rings on until it gives up or the PBX's INVITE
        // timer ends it (a minute, here): it gives up, and the next call comes from another.
        test::PeerPhone* next_caller = &peer;
        std::optional<test::PeerPhone> other;
        if (call == QLatin1String("ringing")) {
            peer.hangup();
            other.emplace(QString::fromLatin1(OTHER_USER), QString::fromLatin1(OTHER_PASSWORD),
                          test::PeerPhone::Answer::Never);
            QTRY_VERIFY_WITH_TIMEOUT(other->registered(), WAIT_MS);
            next_caller = &*other;
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!peer.in_call(), WAIT_MS);
        }
        QCOMPARE(get_history().size(), 1);

        const int rang_before = next_caller->states.count(QStringLiteral("OutgoingRinging"));
        next_caller->call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->incoming_screen()),
                                  WAIT_MS);
        QVERIFY(window->ringtone().playing());
        QTRY_COMPARE_WITH_TIMEOUT(next_caller->states.count(QStringLiteral("OutgoingRinging")),
                                  rang_before + 1, WAIT_MS);
        window->incoming_screen()->findChild<QPushButton*>(QStringLiteral("rejectBtn"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!next_caller->in_call(), WAIT_MS);
        QCOMPARE(app.status_at_restart.size(), 1);
    }

    // The new engine is connected with what the user saved, not the library's defaults: the
    // codec (only the saved list makes the far end's choice PCMA) and the DTMF mode (SIP INFO,
    // seen at the registrar), and the history kept from before is still there.
    void a_new_engine_has_the_saved_settings() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        cfg.codecs = QStringList{QStringLiteral("PCMA/8000/1")};
        cfg.dtmf_mode = QStringLiteral("info");
        save_config(cfg);
        QVERIFY(add_record(QStringLiteral("1004"), QString(), QStringLiteral("outgoing"), 12,
                           1700000000));
        const QList<HistoryRecord> history_before = get_history();

        WatchedApp app;
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        QCOMPARE(::kill(static_cast<pid_t>(app.worker.engine_pid()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->incoming_screen()),
                                  WAIT_MS);
        window->incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state("StreamsRunning"), WAIT_MS);
        QCOMPARE(caller.used_codec, QStringLiteral("PCMA/8000"));

        const qsizetype log_mark = registrar_log().size();
        emit window->dtmf_screen()->digit_sent(QStringLiteral("7"));
        QTRY_COMPARE_WITH_TIMEOUT(caller.dtmf_received, QStringLiteral("7"), WAIT_MS);
        QVERIFY2(registrar_log().mid(log_mark).contains("INFO sip:"),
                 registrar_log().mid(log_mark).constData());

        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->dial_screen()),
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(get_history().size(), history_before.size() + 1, WAIT_MS);
        const QList<HistoryRecord> history_after = get_history();
        QCOMPARE(history_after.first().direction, QStringLiteral("incoming"));
        QCOMPARE(history_after.mid(1), history_before);
    }

    // An engine that dies as soon as it starts, again and again: each restart waits longer
    // than the one before, the strip says when the next one comes, the window keeps
    // answering, no dead process is left unreaped, and once the engine can run again it
    // registers.
    void an_engine_that_keeps_dying_backs_off() {
        save_config(registrar_account());
        // The window's own waits are 1, 5, 30 s and then 2 min; the rule is the same.
        const QList<qint64> steps{300, 900, 1800};
        const qint64 last_step = 2400;
        WatchedApp app(RestartBackoff(steps, last_step));
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        // The event loop's longest pause while it all goes on.
        qint64 longest_pause_ms = 0;
        QElapsedTimer since_tick;
        since_tick.start();
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, &ticks, [&] {
            longest_pause_ms = std::max(longest_pause_ms, since_tick.restart());
        });
        ticks.start(20);

        app.worker.set_engine_program(QStringLiteral("/bin/false"));
        QCOMPARE(::kill(static_cast<pid_t>(app.worker.engine_pid()), SIGKILL), 0);
        const qint64 killed_ms = app.clock.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(app.restart_ms.size(), 4, WAIT_MS);
        // The fourth wait is the last step; the strip counts it down.
        QTRY_VERIFY_WITH_TIMEOUT(
            window->status_text() ==
                QStringLiteral("Motor SIP sem resposta — reiniciando em 2 s..."),
            WAIT_MS);
        QCOMPARE(window->status_dot()->state(), QStringLiteral("error"));
        const QList<qint64> expected{steps[0], steps[1], steps[2]};
        QList<qint64> waited{app.restart_ms[0] - killed_ms};
        for (int i = 1; i < app.restart_ms.size() - 1; ++i)
            waited << app.restart_ms[i] - app.restart_ms[i - 1];
        // A timer may fire a little early (Qt's coarse timers: up to 5 %).
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(waited[i] >= expected[i] * 95 / 100 && waited[i] < expected[i] + 1500,
                     qPrintable(QStringLiteral("wait %1: %2 ms").arg(i).arg(waited[i])));
        // Each dead one was reaped before the next started: no zombie, at most the one running.
        const QList<qint64> children = test::child_processes(::getpid());
        for (qint64 child : children)
            QVERIFY2(test::process_state(child) != 'Z', qPrintable(QString::number(child)));
        QVERIFY(children.size() <= 1);

        app.worker.set_engine_program(QString());
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QVERIFY2(longest_pause_ms < 1000, qPrintable(QString::number(longest_pause_ms)));

        // Quitting leaves no process behind.
        QVERIFY(window->_stop_engine(QDeadlineTimer(2000)));
        QVERIFY(test::child_processes(::getpid()).isEmpty());
    }

    // A SIP message that kills the engine (a test hook makes one: a call from HOSTILE_USER aborts
    // the process, as a parser fault would) costs that engine, not the window: a new one
    // registers and the next caller rings the window.
    void a_message_that_kills_the_engine_costs_one_restart() {
        test::PeerPhone hostile(QString::fromLatin1(HOSTILE_USER),
                                QString::fromLatin1(HOSTILE_PASSWORD),
                                test::PeerPhone::Answer::Never);
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        save_config(registrar_account());
        // The first engine and every later one carry the hook.
        WatchedApp app(
            std::nullopt,
            {QStringLiteral("--abort-on-caller=sip:%1@").arg(QString::fromLatin1(HOSTILE_USER))});
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(hostile.registered() && caller.registered(), WAIT_MS);
        const qint64 old_pid = app.worker.engine_pid();

        hostile.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        QVERIFY(reaped(old_pid));
        hostile.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->incoming_screen()),
                                  WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state("OutgoingRinging"), WAIT_MS);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->dial_screen()),
                                  WAIT_MS);
        QCOMPARE(app.status_at_restart.size(), 1);
        QCOMPARE(app.worker.engine_pid() == old_pid, false);
    }

    // A wait the engine bounds itself (fetching a pinned TLS certificate from a server that
    // never shakes hands, several seconds) is no stall; a wedge on the same engine is.
    void bounded_wait_is_no_stall_but_a_wedge_is() {
        QTcpServer silent; // accepts the connection and never says a word
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        SipWorker engine;
        test::SipRecorder rec(&engine);
        EngineWatchdog watchdog;
        watchdog.set_threshold_ms(1000);
        QSignalSpy stalls(&watchdog, &EngineWatchdog::engine_stalled);
        watchdog.watch(&engine);
        QCOMPARE(engine.ms_since_last_turn(), qint64(0));
        engine.start();
        test::EngineWedge wedge;
        const auto stop = qScopeGuard([&] {
            wedge.release();
            engine.shutdown();
            if (!engine.wait(QDeadlineTimer(10000)))
                qFatal("engine thread did not stop");
        });

        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.port = silent.serverPort();
        cfg.transport = QStringLiteral("tls");
        cfg.username = QString::fromLatin1(test::USER_A);
        cfg.password = QString::fromLatin1(test::PASSWORD_A);
        cfg.tls_fingerprint = QStringLiteral(
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:"
            "BB:CC:DD:EE:FF");
        QTRY_VERIFY_WITH_TIMEOUT(engine.engine_pid() > 0, WAIT_MS);
        QElapsedTimer connecting;
        connecting.start();
        engine.connect_account(cfg);
        // The connect ends once the fetch has given up and the account is handed over.
        QTRY_VERIFY_WITH_TIMEOUT(rec.has_state(RegistrationState::CONNECTING), WAIT_MS);
        // The engine really sat in the fetch well past the threshold (the handshake's time-out
        // alone is 3 s); otherwise there was nothing to tell apart.
        QVERIFY2(connecting.elapsed() > 2 * watchdog.threshold_ms(),
                 qPrintable(QString::number(connecting.elapsed())));
        QTest::qWait(2 * watchdog.threshold_ms());
        QCOMPARE(stalls.size(), 0);
        QVERIFY(!watchdog.stalled());

        QVERIFY(wedge.wedge(engine));
        QTRY_VERIFY_WITH_TIMEOUT(wedge.stuck(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(stalls.size(), 1, WAIT_MS);
        QVERIFY(watchdog.stalled());
        QVERIFY(engine.ms_since_last_turn() >= watchdog.threshold_ms());
        // Once per engine, however long it stays wedged.
        QTest::qWait(2 * watchdog.threshold_ms());
        QCOMPARE(stalls.size(), 1);
    }
};

QTEST_MAIN(TestEngineRecovery)
#include "test_engine_recovery.moc"
