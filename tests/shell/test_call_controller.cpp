// The calls without a window: the call controller on a real engine, with a real far end and the
// registrar between them, turns what the user asks and what the engine reports into the far
// end's calls, the sounds, the history and what it tells the window to show.
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/shell/call_controller.h"
#include "app/store/config_store.h"
#include "app/store/history.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nivo;

Q_DECLARE_METATYPE(nivo::CallBook::Ended)

namespace {

constexpr int WAIT_MS = 20000;

// The controller on an engine registered as USER_A, as the window would have it.
struct Desk {
    ConfigStore store;
    test::RunningEngine engine;
    CallController calls{&engine.worker, &store};
    Desk() {
        store.load();
        store.with_secrets(&calls, [this](const std::optional<PabxConfig>& cfg) {
            if (cfg)
                engine.worker.connect_account(*cfg);
        });
    }
    bool registered() const { return engine.worker.last_registration().is_active(); }
};

} // namespace

class TestCallController : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void initTestCase() { qRegisterMetaType<CallBook::Ended>(); }

    void init() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        _home = nivo::test::private_home();
        save_config(test::user_a_account());
    }

    // A call rings in with the ringtone and the window is told; answered, the far end is in
    // the call; ended by the far end, it is one incoming row in the history, and the window
    // goes back to dial.
    void a_call_rings_is_answered_and_ends_in_the_history() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && caller.registered(), WAIT_MS);
        QSignalSpy ringing(&desk.calls, &CallController::incoming_ringing);
        QSignalSpy answered(&desk.calls, &CallController::incoming_answered);
        QSignalSpy connected(&desk.calls, &CallController::call_connected);
        QSignalSpy ended(&desk.calls, &CallController::call_ended);
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(ringing.size(), 1, WAIT_MS);
        QCOMPARE(ringing.first().at(0).toString(), QString::fromLatin1(test::USER_B));
        QVERIFY(!ringing.first().at(2).toBool());
        QVERIFY(desk.calls.ringtone().playing());
        QVERIFY(desk.calls.book().incoming());

        desk.calls.accept_incoming();
        QCOMPARE(answered.size(), 1);
        QVERIFY(!desk.calls.ringtone().playing());
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, WAIT_MS);
        QVERIFY(connected.first().at(0).toBool()); // the current call: its timer starts

        QTest::qWait(1100);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, WAIT_MS);
        const auto end = ended.first().at(0).value<CallBook::Ended>();
        QCOMPARE(end.next, CallBook::Ended::Next::IDLE);
        const QList<HistoryRecord> rows = get_history();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().number, QString::fromLatin1(test::USER_B));
        QCOMPARE(rows.first().direction, QStringLiteral("incoming"));
        QVERIFY(rows.first().duration >= 1);
        QVERIFY(desk.calls.book().calls().empty());
    }

    // A call placed reaches the far end with the ringback meanwhile; hung up here, it is one
    // outgoing row.
    void a_placed_call_is_hung_up_into_the_history() {
        test::PeerPhone callee(test::USER_B, test::PASSWORD_B,
                               test::PeerPhone::Answer::Automatically);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && callee.registered(), WAIT_MS);
        QSignalSpy placed(&desk.calls, &CallController::call_placed);
        QSignalSpy connected(&desk.calls, &CallController::call_connected);
        QVERIFY(desk.calls.place_call(QString::fromLatin1(test::USER_B)));
        QCOMPARE(placed.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, WAIT_MS);
        QVERIFY(desk.calls.book().active());
        QTRY_VERIFY_WITH_TIMEOUT(!desk.calls.ringback().playing(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(callee.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
        desk.calls.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(!callee.in_call(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(get_history().size(), 1, WAIT_MS);
        QCOMPARE(get_history().first().direction, QStringLiteral("outgoing"));
    }

    // Not registered: nothing is placed, and the window hears so from the answer.
    void without_a_registration_nothing_is_placed() {
        ConfigStore store;
        store.load();
        SipWorker worker; // never started: never registered
        CallController calls(&worker, &store);
        QSignalSpy placed(&calls, &CallController::call_placed);
        QVERIFY(!calls.place_call(QStringLiteral("1002")));
        QVERIFY(placed.isEmpty());
        QVERIFY(!calls.book().busy());
    }

    // A caller who gives up before the answer leaves a missed call, told to the tray.
    void a_call_given_up_is_missed() {
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && caller.registered(), WAIT_MS);
        QSignalSpy missed(&desk.calls, &CallController::missed);
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_VERIFY_WITH_TIMEOUT(desk.calls.book().incoming(), WAIT_MS);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(missed.size(), 1, WAIT_MS);
        QVERIFY(missed.first().at(1).toBool());
        QVERIFY(!desk.calls.ringtone().playing());
        QCOMPARE(get_history().first().direction, QStringLiteral("missed"));
    }

    // A lost engine's calls end here as the user's own: a row each, nothing left.
    void a_lost_engines_calls_end_in_the_history() {
        test::PeerPhone callee(test::USER_B, test::PASSWORD_B,
                               test::PeerPhone::Answer::Automatically);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.registered() && callee.registered(), WAIT_MS);
        QSignalSpy connected(&desk.calls, &CallController::call_connected);
        QVERIFY(desk.calls.place_call(QString::fromLatin1(test::USER_B)));
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, WAIT_MS);
        QVERIFY(desk.calls.end_all_calls());
        QVERIFY(!desk.calls.book().busy());
        QCOMPARE(get_history().size(), 1);
        QVERIFY(!desk.calls.end_all_calls());
        // The engine still has it (here it was not lost): the far end ends it.
        callee.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(!callee.in_call(), WAIT_MS);
    }
};

QTEST_MAIN(TestCallController)
#include "test_call_controller.moc"
