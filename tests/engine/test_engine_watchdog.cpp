// A wedged SIP engine comes back by itself: the real engine thread is held inside a turn of its
// loop (as a library stuck in iterate() would be), and the window, against the harness's real
// registrar and a real far end, must stop saying "Conectado", start a new engine that registers
// again and takes calls, and keep its history and its records of the calls it had.
#include "app/engine/engine_watchdog.h"
#include "app/engine/sip_worker.h"
#include "app/look/sounds.h"
#include "app/look/widgets.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/settings_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/history.h"
#include "support/engine_wedge.h"
#include "support/peer_phone.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <set>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
// Short enough to keep the tests quick, long enough above anything the engine does in a turn.
constexpr int THRESHOLD_MS = 3000;

const QString STALLED_TEXT = QStringLiteral("Motor SIP sem resposta — reiniciando...");
const QString CONNECTED_TEXT = QStringLiteral("Conectado");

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

bool dial_error_shown(MainWindow& window, const QString& text) {
    for (auto* l : window.dial_screen()->findChildren<QLabel*>())
        if (!l->isHidden() && l->text() == text)
            return true;
    return false;
}

// A window on a running engine of the test's own, as the program sets it up, and a way to
// wedge that engine. Torn down so that no running engine thread is ever destroyed: wedges are
// released first, the window stops the engine it drives, and the first engine, which the
// window asked to stop when it gave up on it, finishes.
struct WatchedApp {
    SipWorker first;
    test::EngineWedge wedge;
    std::unique_ptr<MainWindow> window;
    // What the status strip showed at the moment each restart was done.
    QStringList status_at_restart;
    QStringList dot_at_restart;

    WatchedApp() {
        first.start();
        window = std::make_unique<MainWindow>(&first);
        window->engine_watchdog()->set_threshold_ms(THRESHOLD_MS);
        QObject::connect(window.get(), &MainWindow::engine_restarted, window.get(), [this] {
            status_at_restart << window->status_text();
            dot_at_restart << window->status_dot()->state();
        });
    }
    ~WatchedApp() {
        wedge.release();
        window.reset();
        first.shutdown();
        if (!first.wait(QDeadlineTimer(10000)))
            qFatal("the first engine did not stop once released");
    }
    QWidget* current() const { return window->stack()->currentWidget(); }
};

} // namespace

class TestEngineWatchdog : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", (_home->path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (_home->path() + QStringLiteral("/data")).toUtf8());
    }

    // Registered and idle, the engine wedges. The strip leaves green, a new engine registers
    // from a socket of its own, a real caller rings the window and talks over the codec the
    // saved configuration asks for, and what the history held before is still there.
    void wedged_engine_is_replaced_and_takes_calls_again() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        // The far end would pick another codec on its own: only the saved list makes it PCMA.
        cfg.codecs = QStringList{QStringLiteral("PCMA/8000/1")};
        save_config(cfg);
        QVERIFY(add_record(QStringLiteral("1004"), QString(), QStringLiteral("outgoing"), 12,
                           1700000000));
        const QList<HistoryRecord> history_before = get_history();

        const qsizetype start_mark = registrar_log().size();
        WatchedApp app;
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        const QList<int> old_ports = accepted_register_ports(registrar_log().mid(start_mark));
        QVERIFY(!old_ports.isEmpty());
        const qsizetype log_mark = registrar_log().size();

        app.wedge.wedge(app.first);
        QTRY_VERIFY_WITH_TIMEOUT(app.wedge.stuck(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        // Not green from the moment the engine was given up on, and saying why.
        QCOMPARE(app.status_at_restart.first(), STALLED_TEXT);
        QCOMPARE(app.dot_at_restart.first(), QStringLiteral("error"));
        QVERIFY(window->worker() != &app.first);
        QVERIFY(window->worker()->isRunning());

        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        QCOMPARE(window->status_dot()->state(), QStringLiteral("registered"));
        // The registrar heard a new REGISTER, accepted, from a socket the old engine never used
        // (the old one is held and sends nothing).
        const QList<int> new_ports = accepted_register_ports(registrar_log().mid(log_mark));
        QVERIFY2(!new_ports.isEmpty(), registrar_log().mid(log_mark).constData());
        for (int port : new_ports)
            QVERIFY2(!old_ports.contains(port), qPrintable(QString::number(port)));

        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->incoming_screen()),
                                  WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state("OutgoingRinging"), WAIT_MS);
        QVERIFY(window->ringtone().playing());
        window->incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->call_timer()->isActive(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state("StreamsRunning"), WAIT_MS);
        QCOMPARE(caller.used_codec, QStringLiteral("PCMA/8000"));
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(window->dial_screen()),
                                  WAIT_MS);

        QTRY_COMPARE_WITH_TIMEOUT(get_history().size(), history_before.size() + 1, WAIT_MS);
        const QList<HistoryRecord> history_after = get_history();
        QCOMPARE(history_after.first().number, QString::fromLatin1(test::USER_B));
        QCOMPARE(history_after.first().direction, QStringLiteral("incoming"));
        QCOMPARE(history_after.mid(1), history_before);

        // Let go, the old engine ends its own way, and nothing it says on the way out (its
        // unregistration, "Desconectado") reaches the window.
        app.wedge.release();
        QVERIFY(app.first.wait(QDeadlineTimer(WAIT_MS)));
        QTest::qWait(200);
        QCOMPARE(window->status_text(), CONNECTED_TEXT);
        QVERIFY(window->worker()->last_registration().is_active);
        QCOMPARE(app.status_at_restart.size(), 1);
    }

    // Calls in progress on the engine that wedges end in the window as calls end: the call and
    // incoming screens close, the sounds stop, each call is in the history, and the user reads
    // why. The new engine registers again; the old one, should it come back, ends the far
    // end's call.
    void calls_of_a_wedged_engine_end_in_the_window_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("direction");
        QTest::newRow("placed and answered") << "outgoing"
                                             << "outgoing";
        QTest::newRow("ringing in") << "ringing"
                                    << "missed";
        QTest::newRow("taken") << "taken"
                               << "incoming";
    }
    void calls_of_a_wedged_engine_end_in_the_window() {
        QFETCH(QString, call);
        QFETCH(QString, direction);
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             call == QLatin1String("outgoing")
                                 ? test::PeerPhone::Answer::Automatically
                                 : test::PeerPhone::Answer::Never);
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

        app.wedge.wedge(app.first);
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        QCOMPARE(app.status_at_restart.first(), STALLED_TEXT);

        QCOMPARE(app.current(), static_cast<QWidget*>(window->dial_screen()));
        QVERIFY(dial_error_shown(
            *window, QStringLiteral("Chamada encerrada: o motor SIP parou de responder.")));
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

        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);
        // The far end still has its call: nothing answers for the held engine. Released, the
        // old engine hangs it up on its way out.
        QVERIFY(peer.in_call());
        app.wedge.release();
        QTRY_VERIFY_WITH_TIMEOUT(!peer.in_call(), WAIT_MS);
        QVERIFY(app.first.wait(QDeadlineTimer(WAIT_MS)));
        QCOMPARE(get_history().size(), 1);
        QCOMPARE(window->status_text(), CONNECTED_TEXT);
    }

    // The engine the window started in place of a wedged one is watched too, an engine the
    // window gave up on is deleted once it finishes, and the settings page works the engine in
    // use: its "Desconectar" reaches the new engine, and the registrar.
    void a_replacement_that_wedges_is_replaced_too() {
        save_config(registrar_account());
        WatchedApp app;
        MainWindow* const window = app.window.get();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        app.wedge.wedge(app.first);
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 1, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        const QPointer<SipWorker> second = window->worker();
        test::EngineWedge second_wedge;
        second_wedge.wedge(*second);
        QTRY_VERIFY_WITH_TIMEOUT(second_wedge.stuck(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(app.status_at_restart.size(), 2, WAIT_MS);
        QCOMPARE(app.status_at_restart.last(), STALLED_TEXT);
        QVERIFY(window->worker() != second.data());
        QVERIFY(window->worker() != &app.first);
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), CONNECTED_TEXT, WAIT_MS);

        // Still running, the second engine is alive; once it finishes it goes.
        QVERIFY(second);
        second_wedge.release();
        QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), WAIT_MS);
        app.wedge.release();
        QVERIFY(app.first.wait(QDeadlineTimer(WAIT_MS)));
        QCOMPARE(window->status_text(), CONNECTED_TEXT);
        QCOMPARE(app.status_at_restart.size(), 2);

        window->settings_button()->click();
        QCOMPARE(app.current(), static_cast<QWidget*>(window->settings_screen()));
        QPushButton* toggle = nullptr;
        for (auto* b : window->settings_screen()->findChildren<QPushButton*>())
            if (b->text() == QLatin1String("Desconectar"))
                toggle = b;
        QVERIFY(toggle);
        const qsizetype log_mark = registrar_log().size();
        toggle->click();
        QTRY_COMPARE_WITH_TIMEOUT(window->status_text(), QStringLiteral("Desconectado"), WAIT_MS);
        QVERIFY(!window->worker()->last_registration().is_active);
        QTRY_VERIFY_WITH_TIMEOUT(registrar_log().mid(log_mark).contains(
                                     QStringLiteral("REGISTER %1 arrived via udp, Expires: 0")
                                         .arg(test::USER_A)
                                         .toUtf8()),
                                 WAIT_MS);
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
        QElapsedTimer connecting;
        connecting.start();
        engine.connect_account(cfg);
        // The connect ends once the fetch has given up and the account is handed over.
        QTRY_VERIFY_WITH_TIMEOUT(rec.has_registration(0), WAIT_MS);
        // The engine really sat in the fetch well past the threshold (the handshake's time-out
        // alone is 3 s); otherwise there was nothing to tell apart.
        QVERIFY2(connecting.elapsed() > 2 * watchdog.threshold_ms(),
                 qPrintable(QString::number(connecting.elapsed())));
        QTest::qWait(2 * watchdog.threshold_ms());
        QCOMPARE(stalls.size(), 0);
        QVERIFY(!watchdog.stalled());

        wedge.wedge(engine);
        QTRY_VERIFY_WITH_TIMEOUT(wedge.stuck(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(stalls.size(), 1, WAIT_MS);
        QVERIFY(watchdog.stalled());
        QVERIFY(engine.ms_since_last_turn() >= watchdog.threshold_ms());
        // Once per engine, however long it stays wedged.
        QTest::qWait(2 * watchdog.threshold_ms());
        QCOMPARE(stalls.size(), 1);
    }
};

QTEST_MAIN(TestEngineWatchdog)
#include "test_engine_watchdog.moc"
