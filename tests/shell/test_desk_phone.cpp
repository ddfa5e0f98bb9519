// What a desk phone did, through the window on a real engine, with a real caller and the
// registrar in between: "Não perturbe" refuses calls at once (the registrar relays the 486),
// and intercom calls, which the registrar marks as PBXs do, are answered by themselves after
// their delay while an ordinary call keeps ringing.
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/look/widgets.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/history.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
const QString CONNECTED = QStringLiteral("Conectado");

PabxConfig registrar_account() {
    PabxConfig cfg = test::user_a_account();
    cfg.sip_exten = cfg.username;
    return cfg;
}

// A window on a real engine registered as USER_A.
struct Desk {
    test::RunningEngine engine;
    MainWindow window{&engine.worker};
    QWidget* current() const { return window.stack()->currentWidget(); }
    bool registered() const { return engine.worker.last_registration().is_active(); }
};

// The answers past 100 Trying the registrar relayed for INVITEs since `mark`, provisional
// and final, as their status codes in order.
QList<int> invite_answers(qsizetype mark) {
    QList<int> codes;
    static const QRegularExpression reply(
        QStringLiteral("(?:PROVISIONAL|REPLY) (\\d{3}) to INVITE"));
    for (const auto& m : reply.globalMatch(QString::fromUtf8(test::registrar_log().mid(mark))))
        codes << m.captured(1).toInt();
    return codes;
}

} // namespace

class TestDeskPhone : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = nivo::test::private_home();
    }

    // Switched on in the header: kept in the file, said in the strip; a call is refused with
    // 486 before it rings, kept as missed "Não perturbe" in Recentes; the switch outlives a
    // restart, and switched off, the next call rings again.
    void nao_perturbe_refuses_calls_at_once() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        save_config(registrar_account());
        {
            Desk desk;
            QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && caller.registered(), WAIT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CONNECTED, WAIT_MS);
            QPushButton* dnd = desk.window.do_not_disturb_button();
            QCOMPARE(dnd->accessibleName(), QStringLiteral("Não perturbe"));
            QVERIFY(dnd->isCheckable() && !dnd->isChecked());
            dnd->click();
            QVERIFY(desk.window.do_not_disturb());
            QVERIFY(load_config_file().do_not_disturb);
            QCOMPARE(desk.window.status_text(), QStringLiteral("Não perturbe"));
            QCOMPARE(desk.window.status_dot()->state(), QStringLiteral("dnd"));

            bool shown_incoming = false;
            connect(desk.window.stack(), &QStackedWidget::currentChanged, this,
                    [&] { shown_incoming |= desk.current() == desk.window.incoming_screen(); });
            bool rang = false;
            QTimer ringing;
            connect(&ringing, &QTimer::timeout, this,
                    [&] { rang |= desk.window.ringtone().playing(); });
            ringing.start(10);
            const qsizetype mark = test::registrar_log().size();
            caller.call(QString::fromLatin1(test::USER_A));
            QTRY_COMPARE_WITH_TIMEOUT(caller.last_error_code, 486, WAIT_MS);
            // Busy, and never ringing before it: no 180 reached the registrar or the caller.
            QTRY_COMPARE_WITH_TIMEOUT(invite_answers(mark), QList<int>{486}, WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(!caller.in_call(), WAIT_MS);
            QVERIFY2(!caller.has_state(QStringLiteral("OutgoingRinging")),
                     qPrintable(caller.states.join(',')));
            QVERIFY(!shown_incoming);
            QVERIFY(!rang);
            const QList<HistoryRecord> rows = get_history();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().number, QString::fromLatin1(test::USER_B));
            QCOMPARE(rows.first().direction, QStringLiteral("missed"));
            QCOMPARE(rows.first().reason, QStringLiteral("Não perturbe"));
            QCOMPARE(desk.window.missed_call_count(), 1);
            emit desk.window.dial_screen()->history_requested();
            QStringList lines;
            for (auto* label : desk.window.history_screen()->findChildren<QLabel*>())
                lines << label->text();
            QVERIFY2(lines.contains(QStringLiteral("Perdida · Não perturbe")),
                     qPrintable(lines.join('|')));
        }
        // A new start keeps it; off again, the next call rings.
        Desk desk;
        QVERIFY(desk.window.do_not_disturb());
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), QStringLiteral("Não perturbe"),
                                  WAIT_MS);
        desk.window.do_not_disturb_button()->click();
        QVERIFY(!load_config_file().do_not_disturb);
        QCOMPARE(desk.window.status_text(), CONNECTED);
        QTest::qWait(200);
        const qsizetype mark = test::registrar_log().size();
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(desk.current(),
                                  static_cast<QWidget*>(desk.window.incoming_screen()), WAIT_MS);
        QVERIFY(desk.window.ringtone().playing());
        QTRY_COMPARE_WITH_TIMEOUT(invite_answers(mark), QList<int>{180}, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        caller.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(!desk.window.ringtone().playing(), WAIT_MS);
    }

    void intercom_calls_answer_themselves_data() {
        QTest::addColumn<QString>("dialled");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("dnd");
        QTest::addColumn<int>("answered_after_ms"); // -1: it keeps ringing
        QTest::newRow("Call-Info answer-after=1") << "*801001" << true << false << 1000;
        QTest::newRow("Alert-Info auto-answer") << "*811001" << true << false << 0;
        QTest::newRow("an ordinary call") << "1001" << true << false << -1;
        QTest::newRow("setting off") << "*801001" << false << false << -1;
        QTest::newRow("Não perturbe wins") << "*811001" << true << true << -1;
    }
    // The registrar marks calls dialled with *80 or *81 in front as intercom calls, as PBXs do
    // for paging; the far end sees the 200 after the delay asked for, or the call rings on.
    void intercom_calls_answer_themselves() {
        QFETCH(QString, dialled);
        QFETCH(bool, setting);
        QFETCH(bool, dnd);
        QFETCH(int, answered_after_ms);
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        cfg.auto_answer_intercom = setting;
        cfg.do_not_disturb = dnd;
        save_config(cfg);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && caller.registered(), WAIT_MS);
        QElapsedTimer since_ringing;
        const qsizetype mark = test::registrar_log().size();
        caller.call(dialled);
        if (dnd) {
            QTRY_COMPARE_WITH_TIMEOUT(caller.last_error_code, 486, WAIT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(invite_answers(mark), QList<int>{486}, WAIT_MS);
            return;
        }
        if (answered_after_ms == 0) {
            // Answered at once: the caller sees the 200 with no ringing before it.
            QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
            QVERIFY2(!caller.has_state(QStringLiteral("OutgoingRinging")),
                     qPrintable(caller.states.join(',')));
            QTRY_COMPARE_WITH_TIMEOUT(invite_answers(mark), QList<int>{200}, WAIT_MS);
            QVERIFY(!desk.window.ringtone().playing());
            QTRY_VERIFY_WITH_TIMEOUT(desk.window.call_timer()->isActive(), WAIT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(desk.current(),
                                      static_cast<QWidget*>(desk.window.call_screen()), WAIT_MS);
            caller.hangup();
            QTRY_COMPARE_WITH_TIMEOUT(desk.current(),
                                      static_cast<QWidget*>(desk.window.dial_screen()), WAIT_MS);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        since_ringing.start();
        if (answered_after_ms < 0) {
            QCOMPARE(desk.current(), static_cast<QWidget*>(desk.window.incoming_screen()));
            QTest::qWait(3000);
            QVERIFY(!caller.has_state(QStringLiteral("StreamsRunning")));
            QVERIFY(desk.window.ringtone().playing());
            caller.hangup();
            QTRY_VERIFY_WITH_TIMEOUT(!desk.window.ringtone().playing(), WAIT_MS);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
        const qint64 waited = since_ringing.elapsed();
        QVERIFY2(waited >= answered_after_ms - 100, qPrintable(QString::number(waited)));
        QVERIFY2(waited < answered_after_ms + 3000, qPrintable(QString::number(waited)));
        QVERIFY(!desk.window.ringtone().playing());
        QTRY_VERIFY_WITH_TIMEOUT(desk.window.call_timer()->isActive(), WAIT_MS);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(desk.current(), static_cast<QWidget*>(desk.window.dial_screen()),
                                  WAIT_MS);
    }

    // The engine is what refuses, before anything rings: one started again after a crash does
    // so from its first call, with no word from the window in between.
    void a_restarted_engine_refuses_from_its_first_call() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        cfg.do_not_disturb = true;
        save_config(cfg);
        // An engine of the test's own, which the window starts again once it is killed.
        SipWorker worker;
        MainWindow window(&worker);
        window.set_restart_backoff(RestartBackoff({200}, 200));
        worker.start();
        const auto registered = [&] {
            return worker.last_registration().is_active();
        };
        QTRY_VERIFY_WITH_TIMEOUT(registered() && caller.registered(), WAIT_MS);
        const qint64 first_pid = worker.engine_pid();
        QVERIFY(first_pid > 0);
        QSignalSpy restarted(&window, &MainWindow::engine_restarted);
        worker.kill_engine();
        QTRY_COMPARE_WITH_TIMEOUT(restarted.size(), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(registered(), WAIT_MS);
        QVERIFY(worker.engine_pid() != first_pid);
        const qsizetype mark = test::registrar_log().size();
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(caller.last_error_code, 486, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(invite_answers(mark), QList<int>{486}, WAIT_MS);
        QVERIFY(!caller.has_state(QStringLiteral("OutgoingRinging")));
        QVERIFY(!window.ringtone().playing());
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().reason, QStringLiteral("Não perturbe"));
        QVERIFY(window._stop_engine(QDeadlineTimer(5000)));
    }

    // During a call, a second intercom call is never answered by itself: it waits, announced
    // by the call-waiting beep, for the user.
    void a_second_intercom_call_during_a_call_waits() {
        test::PeerPhone first(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        test::PeerPhone second(QStringLiteral("1004"), QStringLiteral("senha1004"),
                               test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        cfg.auto_answer_intercom = true;
        save_config(cfg);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && first.registered() && second.registered(),
                                 WAIT_MS);
        first.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(desk.current(),
                                  static_cast<QWidget*>(desk.window.incoming_screen()), WAIT_MS);
        desk.window.incoming_screen()
            ->findChild<QPushButton*>(QStringLiteral("acceptBtn"))
            ->click();
        QTRY_VERIFY_WITH_TIMEOUT(first.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);

        second.call(QStringLiteral("*81") + QString::fromLatin1(test::USER_A));
        QTRY_VERIFY_WITH_TIMEOUT(second.has_state(QStringLiteral("OutgoingRinging")), WAIT_MS);
        QTest::qWait(2500);
        QVERIFY(!second.has_state(QStringLiteral("StreamsRunning")));
        QVERIFY(desk.window.waiting_beep().running());
        second.hangup();
        first.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(desk.current(), static_cast<QWidget*>(desk.window.dial_screen()),
                                  WAIT_MS);
    }
};

QTEST_MAIN(TestDeskPhone)
#include "test_desk_phone.moc"
