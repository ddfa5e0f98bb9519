#include "app/engine/host/sip_worker.h"
#include "support/audio_check.h"
#include "support/baresip_peer.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/rtp_capture.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace nivo;
using nivo::test::PeerPhone;
using nivo::test::SipRecorder;

namespace {

// Upper limit for one wait, not a delay: the polling macros go on as soon as their condition
// holds, so only a failing step takes the full 20 seconds.
constexpr int WAIT_MS = 20000;

PabxConfig account(const QString& transport = QStringLiteral("udp")) {
    return test::user_a_account(transport);
}

// The engine under test, registered as USER_A. Tests make their peers first: two cores must
// not set up the media library at the same moment on two threads.
struct Engine : test::RunningEngine {
    explicit Engine(const PabxConfig& cfg = account()) : RunningEngine(cfg) {}
    // Every command queued before this one has been served once `call_failed` comes back.
    void sync() {
        // Dropping the account first makes the marker call fail at once instead of being dialled.
        // It also leaves the engine without a registration, so this belongs after the last call of
        // a test.
        worker.disconnect_account();
        // Counting from the failures already recorded keeps an earlier failed call from passing
        // for the marker's.
        const int failures = rec.call_failures.size();
        worker.make_call(QStringLiteral("marker"));
        QTRY_VERIFY_WITH_TIMEOUT(rec.call_failures.size() > failures, WAIT_MS);
    }
};

bool peers_up() {
    return test::registrar().udp_port > 0;
}

// Whether any UDP socket of this machine is bound to `port` right now.
bool udp_port_bound(int port) {
    // The kernel's table of IPv4 UDP sockets on Linux. If it can't be opened, the answer is the
    // same as for a free port.
    QFile f(QStringLiteral("/proc/net/udp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The table writes ports as four upper-case hex digits, so 7078 becomes ":1BA6 ". The colon
    // ties the match to the start of the port, and the trailing space pairs with the one appended
    // to the field below.
    const QString needle = QStringLiteral(":%1 ").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // Columns are padded with runs of spaces; simplified() squeezes them so that field 0 is
        // the slot number and field 1 the local address, such as "00000000:1BA6". Only the local
        // side counts, not the remote one in field 2. The empty piece after the last newline has a
        // single field and is skipped by the size check.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 1 && (fields.at(1) + ' ').endsWith(needle.toLatin1()))
            return true;
    }
    return false;
}

// Places a call from the engine to USER_B, who answers; returns its id.
int connected_outgoing_call(Engine& e, PeerPhone& peer) {
    // The QTRY macros leave the enclosing function with a bare return, which does not compile in a
    // function returning int, so they sit in a void lambda. A timeout therefore ends only the
    // lambda: the failure is recorded, the lookup below still runs, and the caller may get an id
    // that is not a valid call.
    [&] {
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        e.worker.make_call(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.call_with_state(QStringLiteral("CONFIRMED")) >= 0, WAIT_MS);
    }();
    return e.rec.call_with_state(QStringLiteral("CONFIRMED"));
}

// USER_B calls the engine; returns the id the engine gave the call, or -1.
int incoming_call_from(PeerPhone& peer, Engine& e) {
    // qWaitFor returns a bool instead of leaving the function, so a timeout can be turned into -1
    // here. It records no failure itself; callers must check the id.
    if (!QTest::qWaitFor([&] { return e.registered() && peer.registered(); }, WAIT_MS))
        return -1;
    peer.call(QString::fromLatin1(test::USER_A));
    if (!QTest::qWaitFor([&] { return !e.rec.incoming.isEmpty(); }, WAIT_MS))
        return -1;
    // The first entry is the right one only while this is the first call to reach the engine, as
    // it is with a freshly built one.
    return e.rec.incoming.first().first;
}

// What a recording baresip received in the one call it took, read once its recorder has
// finished the file (a moment after the call closed); not `ok` without exactly one recording.
test::Wav received_audio(const QTemporaryDir& recordings) {
    // baresip writes the two directions to separate files; "-dec" is the decoded stream, meaning
    // what it received rather than what it sent.
    const QStringList received =
        QDir(recordings.path()).entryList({QStringLiteral("*-dec.wav")}, QDir::Files);
    if (received.size() != 1)
        return {};
    const QString path = recordings.filePath(received.first());
    // The file counts as finished when two readings 300 ms apart agree. Sizes of 1000, 1600 and
    // 1600 take two passes through the loop. Starting at -1 forces at least one pass, and a new
    // QFileInfo each time avoids its cached size.
    qint64 size = -1;
    while (QFileInfo(path).size() != size) {
        size = QFileInfo(path).size();
        QTest::qWait(300);
    }
    return test::read_wav(path);
}

// The harness registrar's log from byte `from` on: what went over the wire since then.
QString sip_log_since(qsizetype from = 0) {
    QFile f(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).mid(from);
}

// Take this mark just before placing a call and hand it to `sip_log_since`, so that traffic of
// earlier tests in the same log is left out.
qsizetype sip_log_size() {
    return QFileInfo(qEnvironmentVariable("NIVO_TEST_SIP_LOG")).size();
}

// The SDP bodies of the initial INVITEs from `from` to `to` in `log`, in order: one for each
// call set up, however many times its offer was refused.
QStringList offers(const QString& log, const char* from, const char* to) {
    QStringList out;
    const QString begin = QStringLiteral("from %1 to %2 begins").arg(from, to);
    for (qsizetype at = log.indexOf(begin); at >= 0; at = log.indexOf(begin, at + 1))
        out << log.mid(at, log.indexOf(QStringLiteral("SDP ends"), at) - at);
    return out;
}

QStringList offers_to_b(const QString& log) {
    return offers(log, test::USER_A, test::USER_B);
}

// The SDP body of the first 200 answering an INVITE in `log`.
QString first_answer(const QString& log) {
    const qsizetype at = log.indexOf(QStringLiteral("REPLY 200 to INVITE"));
    return at < 0 ? QString() : log.mid(at, log.indexOf(QStringLiteral("SDP ends"), at) - at);
}

// The audio line's transport profile in an SDP body ("RTP/AVP", "RTP/SAVP"...).
QString audio_profile(const QString& sdp) {
    // "m=audio 40000 RTP/SAVP 0 8" gives "RTP/SAVP". Without an audio line the capture is empty
    // and matches no expected profile.
    return QRegularExpression(QStringLiteral("m=audio \\d+ (\\S+)")).match(sdp).captured(1);
}

// The audio line's RTP port in an SDP body.
quint16 audio_port(const QString& sdp) {
    return QRegularExpression(QStringLiteral("m=audio (\\d+) ")).match(sdp).captured(1).toUShort();
}

} // namespace

class TestSipWorkerCalls : public QObject {
    Q_OBJECT
private slots:
    // Uses a bare worker that never gets an account, so the call has to be refused locally,
    // without a registrar.
    void make_call_without_account_fails() {
        SipWorker worker;
        SipRecorder rec(&worker);
        worker.start();
        worker.make_call(QStringLiteral("1002"));
        QTRY_VERIFY_WITH_TIMEOUT(!rec.call_failures.isEmpty(), WAIT_MS);
        // The whole event list is compared, so a call state reported alongside the failure would
        // also fail the test.
        QCOMPARE(rec.events, QStringList{"failed"});
        QCOMPARE(rec.call_failures.first(),
                 QStringLiteral("Sem registro SIP. Conecte-se primeiro."));
        worker.shutdown();
        // The thread has to be finished before the worker leaves scope; the limit turns a shutdown
        // that hangs into a test failure.
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
    }

    // No call exists, so 42 can't match one. Commands are served in order: once the marker call
    // has failed, the five before it have been handled, and a lone "failed" event shows that they
    // reported nothing.
    void unknown_call_ids_are_ignored() {
        SipWorker worker;
        SipRecorder rec(&worker);
        worker.start();
        worker.answer_call(42);
        worker.reject_call(42);
        worker.hangup_call(42);
        worker.set_hold(42, true);
        worker.set_hold(42, false);
        worker.make_call(QStringLiteral("marker"));
        QTRY_VERIFY_WITH_TIMEOUT(!rec.call_failures.isEmpty(), WAIT_MS);
        QCOMPARE(rec.events, QStringList{"failed"});
        worker.shutdown();
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
    }

    void outgoing_call_reports_each_state_once() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        const int id = connected_outgoing_call(e, peer);
        QVERIFY(id > 0);
        // Media has to run on both sides before the far end hangs up, so the call passes through
        // its whole life and not just the signalling.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.contains(id), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("StreamsRunning"), WAIT_MS);
        peer.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QStringList states = e.rec.states_of(id);
        QCOMPARE(states.first(), QStringLiteral("CALLING"));
        QCOMPARE(states.last(), QStringLiteral("DISCONNECTED"));
        // removeDuplicates() returns how many entries it took out, so 0 means no state was
        // reported twice.
        QCOMPARE(states.removeDuplicates(), 0);
        // indexOf() gives -1 for a state that never came, and -1 would satisfy the ordering check
        // below, so presence is tested on its own first.
        QVERIFY(states.indexOf("CONNECTING") >= 0);
        QVERIFY(states.indexOf("CONNECTING") < states.indexOf("CONFIRMED"));
        const auto first = e.rec.call_states.first();
        QVERIFY2(first.remote_uri.contains(QStringLiteral("sip:1002@")),
                 qPrintable(first.remote_uri));
        // The ended call is forgotten: a late hang-up for it does nothing.
        const int before = e.rec.events.size();
        // Only events after `before` are looked at. The sync brings events of its own, such as the
        // marker's failure, hence the filter on "state:".
        e.worker.hangup_call(id);
        e.sync();
        QCOMPARE(e.rec.events.mid(before).filter(QStringLiteral("state:")).size(), 0);
    }

    void hold_and_resume_keep_the_call_confirmed() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        const int id = connected_outgoing_call(e, peer);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) >= 1, WAIT_MS);
        // The call's first media start is already in this count, so the resume is proved by an
        // increase, not by the mere presence of an entry.
        const int media_before = e.rec.media_active.count(id);
        e.worker.set_hold(id, true);
        // Waiting until the peer sees the hold keeps the two re-INVITEs apart;
        // `hold_and_resume_in_quick_succession` covers the case where they overlap.
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("PausedByRemote"), WAIT_MS);
        e.worker.set_hold(id, false);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) > media_before, WAIT_MS);
        // Hold and resume renegotiate media inside the same call, so they must not show up as a
        // second confirmation.
        QCOMPARE(e.rec.states_of(id).count(QStringLiteral("CONFIRMED")), 1);
        QVERIFY(e.rec.errors.isEmpty());
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("End"), WAIT_MS);
    }

    void incoming_call_rings_and_is_answered() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        // The peer is the caller here, and the engine alone decides when the call is answered.
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        Engine e;
        const int id = incoming_call_from(peer, e);
        QVERIFY(id > 0);
        QVERIFY(e.rec.incoming.first().second.contains(QStringLiteral("sip:1002@")));
        // The incoming report comes before any state report of the call.
        QCOMPARE(e.rec.events.filter(QStringLiteral(":%1").arg(id)).first(),
                 QStringLiteral("incoming:%1").arg(id));
        // The caller hears it ring.
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("OutgoingRinging"), WAIT_MS);
        // Ringing must not turn into an answer by itself; this has to be checked before
        // answer_call below.
        QVERIFY(!peer.has_state("Connected"));
        e.worker.answer_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("CONFIRMED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.contains(id), WAIT_MS);
        QCOMPARE(e.rec.states_of(id).first(), QStringLiteral("INCOMING"));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("End"), WAIT_MS);
    }

    void rejected_call_gets_busy_here() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        Engine e;
        const int id = incoming_call_from(peer, e);
        QVERIFY(id > 0);
        e.worker.reject_call(id);
        // Either final state is accepted for the refused call; the code below is what tells a
        // rejection from an ordinary end.
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("Error") || peer.has_state("End"), WAIT_MS);
        // 486 is SIP's "Busy Here".
        QCOMPARE(peer.last_error_code, 486);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    void caller_gives_up_before_answer() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        Engine e;
        const int id = incoming_call_from(peer, e);
        QVERIFY(id > 0);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("OutgoingRinging"), WAIT_MS);
        peer.hangup(); // CANCEL
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        // The call must go straight from ringing to its end, without a confirmed state in between.
        QVERIFY(!e.rec.states_of(id).contains("CONFIRMED"));
    }

    void engine_cancels_before_answer() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        e.worker.make_call(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("IncomingReceived"), WAIT_MS);
        const int id = e.rec.call_with_state(QStringLiteral("CALLING"));
        QVERIFY(id > 0);
        // SIP allows a CANCEL only after a provisional response has arrived. EARLY shows that the
        // engine has one, so the hang-up really tests cancelling a ringing call.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("EARLY"), WAIT_MS);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("End") || peer.has_state("Error"), WAIT_MS);
    }

    void second_incoming_call_during_a_call() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone callee(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        // A second peer with its own account, because the first is busy in the engine's outgoing
        // call. It doesn't answer calls; it only places one.
        PeerPhone caller(QStringLiteral("1004"), QStringLiteral("senha1004"),
                         PeerPhone::Answer::Never);
        Engine e;
        const int first = connected_outgoing_call(e, callee);
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.incoming.isEmpty(), WAIT_MS);
        // The first call was outgoing and so isn't in `incoming`; the first entry there is the
        // second call.
        const int second = e.rec.incoming.first().first;
        QVERIFY(second != first);
        // Swap: hold the first, answer the second; then back again.
        e.worker.set_hold(first, true);
        e.worker.answer_call(second);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(second).contains("CONFIRMED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(callee.has_state("PausedByRemote"), WAIT_MS);
        // Read after the first call is on hold, so that only its resume can raise the count.
        const int media_first = e.rec.media_active.count(first);
        e.worker.set_hold(second, true);
        e.worker.set_hold(first, false);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(first) > media_first, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state("PausedByRemote"), WAIT_MS);
        QCOMPARE(e.rec.states_of(first).count("CONFIRMED"), 1);
        QCOMPARE(e.rec.states_of(second).count("CONFIRMED"), 1);
        caller.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(second).contains("DISCONNECTED"), WAIT_MS);
        // The second call is on hold when its caller hangs up, and its end must not take the
        // active first call with it.
        QVERIFY(!e.rec.states_of(first).contains("DISCONNECTED"));
    }

    void levels_follow_the_far_end() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        const int id = connected_outgoing_call(e, peer);
        // Audio runs on a port of its own choosing, not the library's well-known 7078 that any
        // other SIP program on the desk would share.
        QVERIFY(!udp_port_bound(7078));
        // The far end sends a steady tone: the received level rises clearly above silence.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The lambda is called inside the condition, so every retry scans the reports
                // again, including those that came in since. Reports of other calls are skipped by
                // id.
                for (const auto& l : e.rec.levels)
                    if (l.call_id == id && l.received > 30)
                        return true;
                return false;
            }(),
            WAIT_MS);
        for (const auto& l : e.rec.levels) {
            QVERIFY(l.sent >= 0 && l.sent <= 100);
            QVERIFY(l.received >= 0 && l.received <= 100);
        }
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        // No active media left: the reports stop.
        QTest::qWait(400);
        // The pause before this lets reports already under way arrive. From then on the count has
        // to stay the same for another 400 ms.
        const int count = e.rec.levels.size();
        QTest::qWait(400);
        QCOMPARE(e.rec.levels.size(), count);
    }

    void hold_and_resume_in_quick_succession() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        const int id = connected_outgoing_call(e, peer);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) >= 1, WAIT_MS);
        // Taken before either command is queued, so a media start at any point of the overlapping
        // exchange counts.
        const int media_before = e.rec.media_active.count(id);
        // Both queued at once: the resume arrives while the hold's re-INVITE is under way.
        e.worker.set_hold(id, true);
        e.worker.set_hold(id, false);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) > media_before, WAIT_MS);
        // StreamsRunning is already in the peer's history from the start of the call, so its last
        // state is what shows that the hold was undone.
        QTRY_VERIFY_WITH_TIMEOUT(peer.states.last() == QLatin1String("StreamsRunning"), WAIT_MS);
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    void microphone_level_and_mute() {
        NIVO_REQUIRE_PEER(peers_up() && qEnvironmentVariable("NIVO_TEST_AUDIO") == "1",
                          "the kamailio registrar and the PulseAudio test microphone");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        // Muted before the call exists: the new call starts silent.
        e.worker.set_muted(true);
        const int id = connected_outgoing_call(e, peer);
        // Ten reports give the mute something to be judged on; the loop would pass without
        // checking anything if the list were empty.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.levels.size() >= 10, WAIT_MS);
        for (const auto& l : e.rec.levels)
            QCOMPARE(l.sent, 0);
        // The test microphone plays a steady tone: unmuted, the sent level rises clearly.
        e.worker.set_muted(false);
        // The list still holds the zeros from the muted phase, so only the newest report is
        // polled.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.levels.last().sent > 30, WAIT_MS);
        e.worker.set_muted(true);
        QTRY_COMPARE_WITH_TIMEOUT(e.rec.levels.last().sent, 0, WAIT_MS);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    // What the far end receives: the test microphone's 1 kHz tone while the microphone is
    // open, and no tone while it is muted.
    void far_end_hears_the_microphone_only_unmuted() {
        NIVO_REQUIRE_PEER(peers_up() && qEnvironmentVariable("NIVO_TEST_AUDIO") == "1",
                          "the kamailio registrar and the PulseAudio test microphone");
        // Declared before the peer so that the directory outlives it and isn't deleted while the
        // peer may still be writing.
        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path());
        Engine e;
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        e.worker.make_call(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.call_with_state(QStringLiteral("CONFIRMED")) > 0, WAIT_MS);
        const int id = e.rec.call_with_state(QStringLiteral("CONFIRMED"));
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.contains(id), WAIT_MS);
        QTest::qWait(2500); // open
        e.worker.set_muted(true);
        QTest::qWait(3000); // muted
        e.worker.set_muted(false);
        QTest::qWait(3500); // open again
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        // The recording is complete only after the peer's side of the call has closed, so it must
        // not be read earlier.
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);

        const test::Wav wav = received_audio(recordings);
        QVERIFY2(wav.ok, qPrintable(peer.log()));
        constexpr int BLOCK_MS = 100;
        const QVector<double> tone = test::tone_amplitudes(wav, 1000.0, BLOCK_MS);
        QString profile;
        // Turns each 100 ms block into one character: amplitudes of 0.2, 0.005 and 0.0005 become
        // "#", "." and a space. The middle band marks a weak remainder that counts neither as tone
        // nor as the start of silence.
        for (double a : tone)
            profile += a > 0.01    ? QLatin1Char('#')
                       : a > 0.002 ? QLatin1Char('.')
                                   : QLatin1Char(' ');
        qInfo("%.1f s received, 1 kHz per 100 ms: [%s]", wav.seconds(), qPrintable(profile));
        // Tone, then a second or more without it (the muted part; how much of the three muted
        // seconds the recording holds depends on what the far end's decoder made of the pause),
        // then tone again.
        const qsizetype first_tone = profile.indexOf(QLatin1Char('#'));
        QVERIFY2(first_tone >= 0, "the far end never heard the microphone");
        const qsizetype gap_start = profile.indexOf(QLatin1Char(' '), first_tone);
        qsizetype gap_end = gap_start;
        // The gap starts at a space but ends only at the next "#", so weak blocks inside it count
        // as part of it. With 25 "#", 30 spaces and 35 "#", it runs from 25 to 55, which is 30
        // blocks or 3000 ms. With no space at all, both ends stay at -1 and the check below fails.
        while (gap_end >= 0 && gap_end < profile.size() && profile.at(gap_end) != QLatin1Char('#'))
            ++gap_end;
        QVERIFY2(gap_start >= 0 && (gap_end - gap_start) * BLOCK_MS >= 1000,
                 "the far end heard the muted microphone");
        // At least 500 ms of tone must follow. If the tone never came back, gap_end is the length
        // of the profile, mid() is empty and the count is 0.
        QVERIFY2(profile.mid(gap_end).count(QLatin1Char('#')) >= 5,
                 "the far end did not hear the microphone again once it was open");
    }

    // Transport and SRTP mode vary separately. SRTP that is optional over UDP is covered by
    // `plain_rtp_peer` and `best_effort_srtp_peer`.
    void srtp_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("optional over tls") << "tls" << false;
        QTest::newRow("mandatory over tls") << "tls" << true;
        QTest::newRow("mandatory over udp") << "udp" << true;
    }
    void srtp() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(QString, transport);
        QFETCH(bool, mandatory);
        PabxConfig cfg = account(transport);
        cfg.srtp_mandatory = mandatory;
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        // The optional offer's SRTP is taken up by a peer that reads potential configurations.
        if (!mandatory)
            peer.enable_capability_negotiation();
        Engine e(cfg);
        const qsizetype mark = sip_log_size();
        const int id = connected_outgoing_call(e, peer);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.srtp.isEmpty(), WAIT_MS);
        // Looks at the latest report rather than the first, so it waits for the state the call
        // settles on.
        QTRY_COMPARE_WITH_TIMEOUT(e.rec.srtp.last(), qMakePair(id, true), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.last_media_encrypted, WAIT_MS);
        // One call on the wire, whichever the mode; the answer carries the keys.
        const QString wire = sip_log_since(mark);
        const QStringList offers = offers_to_b(wire);
        QCOMPARE(offers.size(), 1);
        // RTP/SAVP demands encryption. RTP/AVP is the plain profile, with the crypto line offered
        // as an extra that the peer may take up or ignore.
        QCOMPARE(audio_profile(offers.first()), mandatory ? "RTP/SAVP" : "RTP/AVP");
        QVERIFY2(offers.first().contains(QStringLiteral("crypto:")), qPrintable(offers.first()));
        // 488 is "Not Acceptable Here"; one in the log would mean that an offer had been refused
        // along the way.
        QVERIFY2(!wire.contains(QStringLiteral("REPLY 488")), qPrintable(wire));
        const qsizetype answer = wire.indexOf(QStringLiteral("REPLY 200 to INVITE"));
        QVERIFY2(answer >= 0, qPrintable(wire));
        // Cuts the log from the 200 reply to the end of its SDP, so that a crypto line from the
        // offer can't satisfy the check. The log was read before the hold, so no re-INVITE is in
        // it.
        QVERIFY2(wire.mid(answer, wire.indexOf(QStringLiteral("SDP ends"), answer) - answer)
                     .contains(QStringLiteral("crypto")),
                 qPrintable(wire.mid(answer)));
        const int reports = e.rec.srtp.size();
        // A re-INVITE with the same result reports nothing new.
        e.worker.set_hold(id, true);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("PausedByRemote"), WAIT_MS);
        e.worker.set_hold(id, false);
        // One media start from the original answer and one from the resume. Only after the second
        // can the number of encryption reports be compared.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) >= 2, WAIT_MS);
        QCOMPARE(e.rec.srtp.size(), reports);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    void plain_rtp_peer_data() {
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("srtp optional: falls back to rtp") << false;
        QTest::newRow("srtp mandatory: the call fails") << true;
    }
    void plain_rtp_peer() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(bool, mandatory);
        // Created without a recording directory: this test judges signalling and reports, not
        // sound.
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B));
        PabxConfig cfg = account();
        cfg.srtp_mandatory = mandatory;
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        const qsizetype mark = sip_log_size();
        e.worker.make_call(QString::fromLatin1(test::USER_B));
        // Waits for CALLING rather than CONFIRMED, because the mandatory row never gets confirmed
        // and still needs the call's id.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.call_with_state(QStringLiteral("CALLING")) > 0, WAIT_MS);
        const int id = e.rec.call_with_state(QStringLiteral("CALLING"));
        if (mandatory) {
            QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
            QVERIFY(!e.rec.states_of(id).contains("CONFIRMED"));
            QVERIFY(!peer.established());
            // The wait above has seen DISCONNECTED, so the newest state report is the one that
            // carries the reason for the end.
            const QString reason = e.rec.call_states.last().reason;
            QVERIFY2(reason.contains(QStringLiteral("Not Acceptable")), qPrintable(reason));
            // Refused once, and not offered again without encryption.
            QTRY_VERIFY_WITH_TIMEOUT(sip_log_since(mark).contains(QStringLiteral("REPLY 488")),
                                     WAIT_MS);
            // Read again after the 488 has shown up in the log, so a second offer logged by then
            // would be counted.
            const QStringList offers = offers_to_b(sip_log_since(mark));
            QCOMPARE(offers.size(), 1);
            QCOMPARE(audio_profile(offers.first()), QStringLiteral("RTP/SAVP"));
            return;
        }
        // On a timeout the message shows the states reached and the peer's own log, which tell a
        // refused call from one that was never answered.
        QTRY_VERIFY2_WITH_TIMEOUT(e.rec.states_of(id).contains("CONFIRMED"),
                                  qPrintable(e.rec.states_of(id).join(' ') + '\n' + peer.log()),
                                  WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.srtp.isEmpty(), WAIT_MS);
        // Checks the first report, not the last: the fallback has to be reported as unencrypted
        // from the start.
        QCOMPARE(e.rec.srtp.first(), qMakePair(id, false));
        QTRY_VERIFY_WITH_TIMEOUT(peer.established(), WAIT_MS); // its log may lag a little
        // One INVITE, plain RTP/AVP with the keys offered beside it, answered 200: no refused
        // offer and no second call before the real one.
        const QString wire = sip_log_since(mark);
        const QStringList offers = offers_to_b(wire);
        QCOMPARE(offers.size(), 1);
        QCOMPARE(audio_profile(offers.first()), QStringLiteral("RTP/AVP"));
        QVERIFY2(offers.first().contains(QStringLiteral("crypto:")), qPrintable(offers.first()));
        QVERIFY2(wire.contains(QStringLiteral("REPLY 200 to INVITE")), qPrintable(wire));
        QVERIFY2(!wire.contains(QStringLiteral("REPLY 488")), qPrintable(wire));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    // Opportunistic SRTP (RFC 8643) with a phone that speaks it, baresip with its srtp media
    // encryption: RTP/AVP with crypto lines, whichever side offers, and SRTP both ways once the
    // answer carries a matching one; with a baresip without it, plain RTP. Either way one call
    // on the wire, never refused. What counts is what the far end and the wire show: baresip
    // says it encrypts and hears the engine's microphone (so it decrypted what came), and the
    // RTP the engine sends, caught on the loopback, is the plain G.711 of that tone only when
    // no SRTP was agreed.
    void opportunistic_srtp_with_baresip_data() {
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<bool>("peer_srtp");
        QTest::newRow("calling a phone with srtp") << false << true;
        QTest::newRow("calling a phone without srtp") << false << false;
        QTest::newRow("called by a phone with srtp") << true << true;
        QTest::newRow("called by a phone without srtp") << true << false;
    }
    void opportunistic_srtp_with_baresip() {
        NIVO_REQUIRE_PEER(peers_up() && qEnvironmentVariable("NIVO_TEST_AUDIO") == "1",
                          "the kamailio registrar and the PulseAudio test microphone");
        QFETCH(bool, incoming);
        QFETCH(bool, peer_srtp);
        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path(), peer_srtp);
        Engine e(account());
        QTRY_VERIFY_WITH_TIMEOUT(e.registered(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        const qsizetype mark = sip_log_size();
        test::LoopbackCapture capture;
        QVERIFY2(capture.error().isEmpty() || capture.not_permitted(), qPrintable(capture.error()));
        int id = -1;
        if (incoming) {
            peer.dial(QString::fromLatin1(test::USER_A));
            QTRY_VERIFY2_WITH_TIMEOUT(!e.rec.incoming.isEmpty(), qPrintable(peer.log()), WAIT_MS);
            id = e.rec.incoming.first().first;
            e.worker.answer_call(id);
        } else {
            e.worker.make_call(QString::fromLatin1(test::USER_B));
            QTRY_VERIFY_WITH_TIMEOUT(e.rec.call_with_state(QStringLiteral("CALLING")) > 0, WAIT_MS);
            id = e.rec.call_with_state(QStringLiteral("CALLING"));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(e.rec.states_of(id).contains("CONFIRMED"),
                                  qPrintable(e.rec.states_of(id).join(' ') + '\n' + peer.log()),
                                  WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.established(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.srtp.isEmpty(), WAIT_MS);

        // One call, RTP/AVP both ways, the keys in the answer only when both sides had them.
        const QString wire = sip_log_since(mark);
        const QStringList offered = incoming ? offers(wire, test::USER_B, test::USER_A)
                                             : offers(wire, test::USER_A, test::USER_B);
        QCOMPARE(offered.size(), 1);
        QVERIFY2(!wire.contains(QStringLiteral("REPLY 488")), qPrintable(wire));
        const QString offer = offered.first();
        const QString answer = first_answer(wire);
        QCOMPARE(audio_profile(offer), QStringLiteral("RTP/AVP"));
        QCOMPARE(audio_profile(answer), QStringLiteral("RTP/AVP"));
        // The engine's own offers always carry keys; baresip's only with its srtp.
        QCOMPARE(offer.contains(QStringLiteral("a=crypto:")), peer_srtp || !incoming);
        QCOMPARE(answer.count(QStringLiteral("a=crypto:")), peer_srtp ? 1 : 0);

        // The badge, as the engine reports it.
        QCOMPARE(e.rec.srtp.last(), qMakePair(id, peer_srtp));

        // The RTP on the wire, each way, from the first packet to two and a half seconds in.
        QTest::qWait(2500);
        const quint16 ours = audio_port(incoming ? answer : offer);
        const quint16 theirs = audio_port(incoming ? offer : answer);
        QVERIFY(ours > 0 && theirs > 0);
        const QList<test::UdpDatagram> sent = capture.to_port(theirs);
        const QList<test::UdpDatagram> received = capture.to_port(ours);

        // Put on hold and taken back, the call keeps its keys and its profile: the same report,
        // and the far end goes on decrypting (below) what comes after.
        const int reports = e.rec.srtp.size();
        const int media_before = e.rec.media_active.count(id);
        e.worker.set_hold(id, true);
        QTest::qWait(1000);
        e.worker.set_hold(id, false);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.count(id) > media_before, WAIT_MS);
        QTest::qWait(1000);
        QCOMPARE(e.rec.srtp.size(), reports);
        QCOMPARE(e.rec.srtp.last(), qMakePair(id, peer_srtp));
        QVERIFY(!sip_log_since(mark).contains(QStringLiteral("REPLY 488")));

        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);

        // The far end: it encrypts exactly when the badge says so, decrypted all that came, and
        // heard the microphone.
        const QString log = peer.log();
        QVERIFY2(log.contains(QStringLiteral("SRTP is Enabled")) == peer_srtp, qPrintable(log));
        // Every RTP packet: after the resume the media library starts its SRTCP index again
        // under the same key (RTP/SAVP alike), and one RTCP report may be refused as replayed.
        QVERIFY2(!log.contains(QStringLiteral("failed to decrypt RTP")), qPrintable(log));
        const test::Wav wav = received_audio(recordings);
        QVERIFY2(wav.ok, qPrintable(log));
        const QVector<double> tone = test::tone_amplitudes(wav, 1000.0, 100);
        const auto heard =
            std::count_if(tone.begin(), tone.end(), [](double a) { return a > 0.01; });
        QVERIFY2(heard >= 10,
                 qPrintable(QStringLiteral("%1 of %2 blocks").arg(heard).arg(tone.size())));

        if (capture.not_permitted())
            QSKIP("the RTP capture needs CAP_NET_RAW (root): the wire was not checked");
        int packets = 0;
        const double share = test::tone_share(test::g711_audio(sent, &packets), 1000.0);
        const double sent_entropy = test::payload_entropy(sent);
        const double received_entropy = test::payload_entropy(received);
        qInfo("sent %d G.711 packets, 1 kHz share %.3f, payload entropy %.2f bits; received %lld, "
              "%.2f bits",
              packets, share, sent_entropy, static_cast<long long>(received.size()),
              received_entropy);
        QVERIFY2(packets >= 40, qPrintable(QString::number(packets)));
        QVERIFY(received.size() >= 40);
        if (peer_srtp) {
            // Ciphertext both ways: no tone in what the engine sends, and no quiet bytes in
            // what the peer sends (its microphone is silent).
            QVERIFY(share < 0.1);
            QVERIFY(sent_entropy > 7.0);
            QVERIFY(received_entropy > 7.0);
        } else {
            // In the clear: the tone itself, and the peer's silence.
            QVERIFY(share > 0.5);
            QVERIFY(received_entropy < 3.0);
        }
    }

    // An RTP/SAVP offer, a liblinphone phone's with SRTP on, is answered with SRTP whichever
    // the mode: one answer, RTP/SAVP with one key, and both ends run encrypted media.
    void savp_offer_is_answered_with_srtp_data() {
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("srtp optional") << false;
        QTest::newRow("srtp mandatory") << true;
    }
    void savp_offer_is_answered_with_srtp() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(bool, mandatory);
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        peer.set_srtp(true, false);
        PabxConfig cfg = account();
        cfg.srtp_mandatory = mandatory;
        Engine e(cfg);
        const qsizetype mark = sip_log_size();
        const int id = incoming_call_from(peer, e);
        QVERIFY(id > 0);
        e.worker.answer_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("CONFIRMED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.srtp.isEmpty(), WAIT_MS);
        QCOMPARE(e.rec.srtp.last(), qMakePair(id, true));
        QTRY_VERIFY_WITH_TIMEOUT(peer.last_media_encrypted, WAIT_MS);
        const QString wire = sip_log_since(mark);
        const QStringList offered = offers(wire, test::USER_B, test::USER_A);
        QCOMPARE(offered.size(), 1);
        QCOMPARE(audio_profile(offered.first()), QStringLiteral("RTP/SAVP"));
        const QString answer = first_answer(wire);
        QCOMPARE(audio_profile(answer), QStringLiteral("RTP/SAVP"));
        QCOMPARE(answer.count(QStringLiteral("a=crypto:")), 1);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("End"), WAIT_MS);
    }

    // With SRTP mandatory, a phone's opportunistic offer (RTP/AVP with keys) is a call with
    // encrypted media, and is answered so; a plain offer is refused, as before.
    void mandatory_srtp_and_opportunistic_offers_data() {
        QTest::addColumn<bool>("peer_srtp");
        QTest::newRow("a phone with srtp calls") << true;
        QTest::newRow("a phone without srtp calls") << false;
    }
    void mandatory_srtp_and_opportunistic_offers() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(bool, peer_srtp);
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), {}, peer_srtp);
        PabxConfig cfg = account();
        cfg.srtp_mandatory = true;
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.registered(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        const qsizetype mark = sip_log_size();
        peer.dial(QString::fromLatin1(test::USER_A));
        if (!peer_srtp) {
            QTRY_VERIFY2_WITH_TIMEOUT(sip_log_since(mark).contains(QStringLiteral("REPLY 488")),
                                      qPrintable(sip_log_since(mark)), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);
            QVERIFY(!peer.established());
            QVERIFY(e.rec.incoming.isEmpty());
            return;
        }
        QTRY_VERIFY2_WITH_TIMEOUT(!e.rec.incoming.isEmpty(), qPrintable(peer.log()), WAIT_MS);
        const int id = e.rec.incoming.first().first;
        e.worker.answer_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("CONFIRMED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!e.rec.srtp.isEmpty(), WAIT_MS);
        QCOMPARE(e.rec.srtp.last(), qMakePair(id, true));
        QTRY_VERIFY2_WITH_TIMEOUT(peer.log().contains(QStringLiteral("SRTP is Enabled")),
                                  qPrintable(peer.log()), WAIT_MS);
        const QString answer = first_answer(sip_log_since(mark));
        QCOMPARE(audio_profile(answer), QStringLiteral("RTP/AVP"));
        QCOMPARE(answer.count(QStringLiteral("a=crypto:")), 1);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);
    }
};

// Creates a QCoreApplication, which gives the waits an event loop without needing a display. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestSipWorkerCalls)
#include "test_sip_worker_calls.moc"
