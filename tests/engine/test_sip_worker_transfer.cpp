// Transfers between three real endpoints on the registrar: the engine (USER_A), the party it
// transfers (the transferee) and the target, each of the latter a liblinphone core of its own.
#include "app/engine/host/sip_worker.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest>

using namespace nivo;
using nivo::test::PeerPhone;

namespace {

constexpr int WAIT_MS = 20000;
const char* TARGET = "1004";
const char* TARGET_PASSWORD = "senha1004";

PabxConfig account(const QString& transport = QStringLiteral("udp")) {
    return test::user_a_account(transport);
}

struct Engine : test::RunningEngine {
    QSignalSpy transfers{&worker, &SipWorker::transfer_status_changed};
    Engine() : RunningEngine(account()) {}
    // The nth call that reached `state`, once it has (the first is 0); -1 if none came.
    int wait_for(const char* state, int nth = 0) {
        const QString name = QString::fromLatin1(state);
        (void)QTest::qWaitFor([&] { return rec.call_with_state(name, nth) >= 0; }, WAIT_MS);
        return rec.call_with_state(name, nth);
    }
    bool ended(int id) const { return rec.states_of(id).contains(QStringLiteral("DISCONNECTED")); }
    QList<int> final_codes() const {
        QList<int> codes;
        for (const auto& args : transfers)
            if (args.at(1).toInt() >= 200)
                codes << args.at(1).toInt();
        return codes;
    }
};

bool peers_up() {
    return test::registrar().udp_port > 0;
}

// The engine calls the transferee, who answers; the call's id, or -1.
int call_transferee(Engine& e, PeerPhone& transferee) {
    if (!QTest::qWaitFor([&] { return e.registered() && transferee.registered(); }, WAIT_MS))
        return -1;
    e.worker.make_call(QString::fromLatin1(test::USER_B));
    return e.wait_for("CONFIRMED");
}

} // namespace

class TestSipWorkerTransfer : public QObject {
    Q_OBJECT
private slots:
    void init() { NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar"); }

    // Blind: the transferee ends up talking to the target, and the engine's call ends.
    void blind_transfer_connects_the_transferee_to_the_target() {
        PeerPhone transferee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        PeerPhone target(TARGET, TARGET_PASSWORD, PeerPhone::Answer::Automatically);
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(target.registered(), WAIT_MS);
        const int id = call_transferee(e, transferee);
        QVERIFY(id > 0);
        e.worker.blind_transfer(id, QString::fromLatin1(TARGET));
        QTRY_VERIFY_WITH_TIMEOUT(target.has_state("StreamsRunning"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(id), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(e.final_codes(), QList<int>{200}, WAIT_MS);
        QVERIFY(transferee.in_call()); // now with the target
        QCOMPARE(target.calls_received, 1);
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    // A target that does not exist: the transfer fails and the call stays.
    void blind_transfer_to_nobody_keeps_the_call() {
        PeerPhone transferee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        const int id = call_transferee(e, transferee);
        QVERIFY(id > 0);
        e.worker.blind_transfer(id, QStringLiteral("1099"));
        QTRY_VERIFY_WITH_TIMEOUT(!e.final_codes().isEmpty(), WAIT_MS);
        QVERIFY(e.final_codes().first() >= 300);
        QTest::qWait(1500);
        QVERIFY(!e.ended(id));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(id), WAIT_MS);
    }

    // Assisted: consult the target, then join transferee and target; both engine calls end.
    void assisted_transfer_joins_the_two_parties() {
        PeerPhone transferee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        PeerPhone target(TARGET, TARGET_PASSWORD, PeerPhone::Answer::Automatically);
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(target.registered(), WAIT_MS);
        const int primary = call_transferee(e, transferee);
        QVERIFY(primary > 0);
        e.worker.assisted_transfer_start(primary, QString::fromLatin1(TARGET));
        const int consult = e.wait_for("CONFIRMED", 1);
        QVERIFY(consult > 0 && consult != primary);
        QTRY_VERIFY_WITH_TIMEOUT(transferee.has_state("PausedByRemote"), WAIT_MS);
        const int target_calls = target.calls_received;
        e.worker.assisted_transfer_complete(primary, consult);
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(primary) && e.ended(consult), WAIT_MS);
        // The transferee called the target in place of the engine.
        QTRY_VERIFY2_WITH_TIMEOUT(
            target.calls_received > target_calls,
            qPrintable(QStringLiteral("transferee: %1\ntarget: %2\nreports: %3")
                           .arg(transferee.states.join(' '), target.states.join(' '))
                           .arg(e.final_codes().size())),
            WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(transferee.in_call() && target.in_call(), WAIT_MS);
        // The transferee's new call (its second call) runs its media with the target.
        QTRY_VERIFY2_WITH_TIMEOUT(
            transferee.states.count(QStringLiteral("StreamsRunning")) >= 2 &&
                transferee.states.lastIndexOf(QStringLiteral("OutgoingInit")) <
                    transferee.states.lastIndexOf(QStringLiteral("StreamsRunning")),
            qPrintable(transferee.states.join(' ')), WAIT_MS);
        QVERIFY(!e.final_codes().isEmpty());
        QCOMPARE(e.final_codes().first(), 200);
    }

    // Cancel: the consultation ends and the first call is taken off hold.
    void assisted_cancel_resumes_the_first_call_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("target answered") << int(PeerPhone::Answer::Automatically);
        QTest::newRow("target still ringing") << int(PeerPhone::Answer::Never);
    }
    void assisted_cancel_resumes_the_first_call() {
        QFETCH(int, answer);
        PeerPhone transferee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        PeerPhone target(TARGET, TARGET_PASSWORD, static_cast<PeerPhone::Answer>(answer));
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(target.registered(), WAIT_MS);
        const int primary = call_transferee(e, transferee);
        QVERIFY(primary > 0);
        e.worker.assisted_transfer_start(primary, QString::fromLatin1(TARGET));
        const int consult = e.wait_for("CALLING", 1);
        QVERIFY(consult > 0);
        QTRY_VERIFY_WITH_TIMEOUT(target.has_state("IncomingReceived"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(transferee.has_state("PausedByRemote"), WAIT_MS);
        if (answer == int(PeerPhone::Answer::Automatically))
            QVERIFY(e.wait_for("CONFIRMED", 1) == consult);
        const int media_before = e.rec.media_active.count(primary);
        e.worker.assisted_transfer_cancel(primary, consult);
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(consult), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(primary) > media_before, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(transferee.states.last() == QLatin1String("StreamsRunning"),
                                 WAIT_MS);
        QVERIFY(!e.ended(primary));
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    // The first party hangs up while the user talks to the target: that call ends, the
    // consultation goes on.
    void first_party_hangs_up_during_the_consultation() {
        PeerPhone transferee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        PeerPhone target(TARGET, TARGET_PASSWORD, PeerPhone::Answer::Automatically);
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(target.registered(), WAIT_MS);
        const int primary = call_transferee(e, transferee);
        QVERIFY(primary > 0);
        e.worker.assisted_transfer_start(primary, QString::fromLatin1(TARGET));
        const int consult = e.wait_for("CONFIRMED", 1);
        QVERIFY(consult > 0);
        transferee.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(primary), WAIT_MS);
        QTest::qWait(1000);
        QVERIFY(!e.ended(consult));
        QVERIFY(target.in_call());
        e.worker.hangup_call(consult);
        QTRY_VERIFY_WITH_TIMEOUT(e.ended(consult), WAIT_MS);
    }

    void assisted_start_for_an_unknown_call_fails_at_once() {
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(e.registered(), WAIT_MS);
        e.worker.assisted_transfer_start(77, QString::fromLatin1(TARGET));
        QTRY_COMPARE_WITH_TIMEOUT(e.rec.call_failures,
                                  QStringList{QStringLiteral("Chamada original não encontrada.")},
                                  WAIT_MS);
        QVERIFY(e.rec.call_states.isEmpty()); // nothing was placed
    }
};

QTEST_GUILESS_MAIN(TestSipWorkerTransfer)
#include "test_sip_worker_transfer.moc"
