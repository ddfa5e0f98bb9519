// Sound devices, codec preferences and DTMF, each checked where it shows: in the offer the far
// end receives, in the digits it reports, in the audio it records.
#include "app/engine/host/sip_worker.h"
#include "app/server/provisioning_reply.h"
#include "support/audio_check.h"
#include "support/baresip_peer.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/pulse_audio.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace nivo;
using nivo::test::PeerPhone;
using nivo::test::SipRecorder;

namespace {

constexpr int WAIT_MS = 20000;

PabxConfig account(const QString& transport = QStringLiteral("udp")) {
    return test::user_a_account(transport);
}

struct Engine : test::RunningEngine {
    explicit Engine(const PabxConfig& cfg = account()) : RunningEngine(cfg) {}
    CodecPriorities codecs() {
        QSignalSpy spy(&worker, &SipWorker::codecs_ready);
        worker.list_codecs();
        if (!spy.wait(WAIT_MS))
            return {};
        return spy.first().first().value<CodecPriorities>();
    }
    QPair<QStringList, QStringList> devices() {
        QSignalSpy spy(&worker, &SipWorker::audio_devices_ready);
        worker.list_audio_devices();
        if (!spy.wait(WAIT_MS))
            return {};
        return {spy.first().at(0).toStringList(), spy.first().at(1).toStringList()};
    }
    // Calls USER_B and waits until the call's media runs; the call id, or -1.
    int call_peer() {
        if (!QTest::qWaitFor([&] { return registered(); }, WAIT_MS))
            return -1;
        int nth = 0;
        while (rec.call_with_state(QStringLiteral("CONFIRMED"), nth) >= 0)
            ++nth;
        worker.make_call(QString::fromLatin1(test::USER_B));
        if (!QTest::qWaitFor(
                [&] {
                    const int id = rec.call_with_state(QStringLiteral("CONFIRMED"), nth);
                    return id > 0 && rec.media_active.contains(id);
                },
                WAIT_MS))
            return -1;
        return rec.call_with_state(QStringLiteral("CONFIRMED"), nth);
    }
    // A call of two seconds to the recording baresip, and what it heard of it
    // (tone_profile): the next call's devices, as the far end tells them.
    QString next_call_heard(const QString& recordings) {
        QTest::qWait(1100); // a new recording file name (it has whole seconds)
        const int next = call_peer();
        if (next <= 0)
            return QStringLiteral("no call");
        QTest::qWait(2000);
        worker.hangup_call(next);
        if (!QTest::qWaitFor([&] { return rec.states_of(next).contains("DISCONNECTED"); }, WAIT_MS))
            return QStringLiteral("not ended");
        QTest::qWait(500);
        const QString heard = test::tone_profile(test::received_audio(recordings));
        qInfo("next call, per 100 ms: [%s]", qPrintable(heard));
        return heard;
    }
};

bool peers_up() {
    return test::registrar().udp_port > 0;
}

bool audio_up() {
    return peers_up() && qEnvironmentVariable("NIVO_TEST_AUDIO") == QLatin1String("1");
}

int priority_of(const CodecPriorities& codecs, const QString& id) {
    for (const auto& c : codecs)
        if (c.first == id)
            return c.second;
    return -1;
}

// The audio codecs of the last offer from USER_A to USER_B that kamailio relayed, in offer
// order ("PCMA/8000"), telephone-event included.
QStringList last_offer_codecs() {
    QFile f(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString log = QString::fromUtf8(f.readAll());
    const QString begin = QStringLiteral("from %1 to %2 begins\n").arg(test::USER_A, test::USER_B);
    const qsizetype at = log.lastIndexOf(begin);
    if (at < 0)
        return {};
    const qsizetype end = log.indexOf(QStringLiteral("SDP ends"), at);
    const QStringList lines =
        log.mid(at, end - at).split(QRegularExpression(QStringLiteral("\r?\n")));
    QStringList numbers;
    QMap<QString, QString> names;
    static const QMap<QString, QString> STATIC = {{"0", "PCMU/8000"},
                                                  {"8", "PCMA/8000"},
                                                  {"3", "GSM/8000"},
                                                  {"9", "G722/8000"},
                                                  {"18", "G729/8000"}};
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m=audio")))
            numbers = line.split(QLatin1Char(' ')).mid(3);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^a=rtpmap:(\\d+) ([^/]+/\\d+)")).match(line);
        if (m.hasMatch())
            names[m.captured(1)] = m.captured(2);
    }
    QStringList out;
    for (const QString& n : numbers)
        out << names.value(n, STATIC.value(n, n));
    return out;
}

using test::PulseModule;
using test::received_audio;
using test::tone_profile;

} // namespace

class TestSipWorkerMedia : public QObject {
    Q_OBJECT
private slots:
    void lists_answer_without_an_account() {
        SipWorker worker;
        worker.start();
        QSignalSpy codecs(&worker, &SipWorker::codecs_ready);
        QSignalSpy devices(&worker, &SipWorker::audio_devices_ready);
        worker.list_codecs();
        worker.list_audio_devices();
        QVERIFY(codecs.wait(WAIT_MS));
        QTRY_COMPARE_WITH_TIMEOUT(devices.size(), 1, WAIT_MS);
        QVERIFY(!codecs.first().first().value<CodecPriorities>().isEmpty());
        worker.shutdown();
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
    }

    void codec_priorities_follow_the_list() {
        SipWorker worker;
        worker.start();
        auto list = [&worker] {
            QSignalSpy spy(&worker, &SipWorker::codecs_ready);
            worker.list_codecs();
            return spy.wait(WAIT_MS) ? spy.first().first().value<CodecPriorities>()
                                     : CodecPriorities{};
        };
        const CodecPriorities before = list();
        QStringList ids;
        for (const auto& c : before)
            ids << c.first;
        // Named as the PBX's codec names map to them: G.722 by its sampling rate, not by the
        // RTP clock rate the library knows it by.
        for (const char* id : {"PCMU/8000/1", "PCMA/8000/1", "opus/48000/2", "G722/16000/1"})
            QVERIFY2(ids.contains(QLatin1String(id)), qPrintable(ids.join(' ')));
        QVERIFY2(!ids.contains(QStringLiteral("G722/8000/1")), qPrintable(ids.join(' ')));
        // Every codec name of the PBX, mapped as provisioning maps it: the ones this build of
        // the library has must be found under that identifier; the others are simply absent.
        QStringList missing;
        for (const char* pbx : {"alaw", "ulaw", "g722", "gsm", "opus", "ilbc", "speex", "speex16",
                                "speex32", "g729"}) {
            const std::optional<QString> id = provisioning::map_codec(QString::fromLatin1(pbx));
            QVERIFY2(id, pbx);
            if (!ids.contains(*id))
                missing << *id;
        }
        qInfo("PBX codecs this build of the library lacks: %s", qPrintable(missing.join(' ')));
        for (const char* id : {"PCMA/8000/1", "PCMU/8000/1", "G722/16000/1", "GSM/8000/1",
                               "opus/48000/2", "speex/8000/1", "speex/16000/1", "speex/32000/1"})
            QVERIFY2(!missing.contains(QLatin1String(id)), id);
        // The library's order speaks until a list is set: enabled codecs rank by place.
        QVERIFY(priority_of(before, ids.first()) > 0);

        worker.set_codecs({QStringLiteral("PCMA/8000/1"), QStringLiteral("PCMU/8000/1")});
        CodecPriorities after = list();
        QCOMPARE(priority_of(after, QStringLiteral("PCMA/8000/1")), 255);
        QCOMPARE(priority_of(after, QStringLiteral("PCMU/8000/1")), 254);
        for (const auto& c : after)
            if (!c.first.startsWith(QLatin1String("PCM")))
                QCOMPARE(c.second, 0);
        QCOMPARE(after.first().first, QStringLiteral("PCMA/8000/1")); // the library's order too

        // An identifier the library does not know keeps its place.
        worker.set_codecs({QStringLiteral("iLBC/8000/1"), QStringLiteral("PCMA/8000/1"),
                           QStringLiteral("PCMU/8000/1")});
        after = list();
        QCOMPARE(priority_of(after, QStringLiteral("PCMA/8000/1")), 254);
        QCOMPARE(priority_of(after, QStringLiteral("PCMU/8000/1")), 253);

        // G.722 by either name, the one the PBX's names map to or the RTP clock rate's, which a
        // file written before may hold.
        for (const char* g722 : {"G722/16000/1", "G722/8000/1"}) {
            worker.set_codecs({QString::fromLatin1(g722), QStringLiteral("PCMA/8000/1")});
            after = list();
            QCOMPARE(after.first(), qMakePair(QStringLiteral("G722/16000/1"), 255));
            QCOMPARE(priority_of(after, QStringLiteral("PCMA/8000/1")), 254);
        }

        // An empty list changes nothing.
        worker.set_codecs({});
        QCOMPARE(list(), after);
        worker.shutdown();
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
    }

    // The offer carries the ticked codecs in the chosen order and nothing else (but
    // telephone-event), and the call runs on the first of them that the far end has.
    void offer_follows_the_codec_list_data() {
        QTest::addColumn<QStringList>("codecs");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("PCMA before PCMU")
            << QStringList{"PCMA/8000/1", "PCMU/8000/1"} << QStringList{"PCMA/8000", "PCMU/8000"};
        QTest::newRow("PCMU before PCMA")
            << QStringList{"PCMU/8000/1", "PCMA/8000/1"} << QStringList{"PCMU/8000", "PCMA/8000"};
        QTest::newRow("opus first")
            << QStringList{"opus/48000/2", "PCMA/8000/1"} << QStringList{"opus/48000", "PCMA/8000"};
        // Payload type 9, then 8: what the PBX's "g722,alaw" asks for.
        QTest::newRow("G722 first, as the PBX names it")
            << QStringList{"G722/16000/1", "PCMA/8000/1"} << QStringList{"G722/8000", "PCMA/8000"};
        QTest::newRow("G722 first, by its RTP clock rate")
            << QStringList{"G722/8000/1", "PCMA/8000/1"} << QStringList{"G722/8000", "PCMA/8000"};
    }
    void offer_follows_the_codec_list() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(QStringList, codecs);
        QFETCH(QStringList, offered);
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        // The far end has G.722 too, as a wideband desk phone has.
        peer.enable_codec(QStringLiteral("G722"));
        PabxConfig cfg = account();
        cfg.codecs = codecs;
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        const int id = e.call_peer();
        QVERIFY(id > 0);
        QStringList seen = last_offer_codecs();
        seen.removeAll(QStringLiteral("telephone-event/8000"));
        seen.removeAll(QStringLiteral("telephone-event/48000"));
        seen.removeAll(QStringLiteral("telephone-event/16000"));
        QCOMPARE(seen, offered);
        QTRY_COMPARE_WITH_TIMEOUT(peer.used_codec, offered.first(), WAIT_MS);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    // Digits keyed one by one reach the far end in order, none lost, none doubled, in the
    // mode chosen before the call.
    void digits_reach_the_far_end_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("offers_telephone_event");
        QTest::newRow("rfc2833") << "rfc2833" << true;
        QTest::newRow("empty mode is rfc2833") << "" << true;
        QTest::newRow("unknown mode sends as rfc2833") << "pulse" << true;
        QTest::newRow("info") << "info" << false;
    }
    void digits_reach_the_far_end() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        QFETCH(QString, mode);
        QFETCH(bool, offers_telephone_event);
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Automatically);
        Engine e;
        e.worker.set_dtmf_mode(mode);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        const int id = e.call_peer();
        QVERIFY(id > 0);
        QCOMPARE(last_offer_codecs().join(' ').contains(QStringLiteral("telephone-event")),
                 offers_telephone_event);
        const QString keyed = QStringLiteral("1#5*09");
        for (const QChar digit : keyed)
            e.worker.send_dtmf(id, QString(digit));        // as fast as the keys arrive
        e.worker.send_dtmf(id + 100, QStringLiteral("7")); // an unknown call: nothing
        QTRY_COMPARE_WITH_TIMEOUT(peer.dtmf_received, keyed, WAIT_MS);
        QTest::qWait(1000);
        QCOMPARE(peer.dtmf_received, keyed); // and nothing more, nothing twice
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    // In-band: the digits are tones in the audio the far end receives.
    void inband_digits_are_tones_in_the_audio() {
        NIVO_REQUIRE_PEER(audio_up(), "the kamailio registrar and PulseAudio");
        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path());
        PabxConfig cfg = account();
        cfg.dtmf_mode = QStringLiteral("inband");
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        // The test microphone's 1 kHz would blur the 941 Hz of some digits: a microphone whose
        // hum is far below every DTMF tone.
        PulseModule quiet({QStringLiteral("module-sine-source"),
                           QStringLiteral("source_name=nivo_quiet"),
                           QStringLiteral("frequency=200"),
                           QStringLiteral("source_properties=device.description=Quiet")});
        QVERIFY(quiet.loaded());
        const auto devices = e.devices();
        QVERIFY2(devices.first.contains(QStringLiteral("Quiet")),
                 qPrintable(devices.first.join(", ")));
        e.worker.set_audio_devices(QStringLiteral("Quiet"), QString());
        const int id = e.call_peer();
        QVERIFY(id > 0);
        QVERIFY(!last_offer_codecs().join(' ').contains(QStringLiteral("telephone-event")));
        QTest::qWait(500);
        const QString keyed = QStringLiteral("1#5*009");
        for (const QChar digit : keyed)
            e.worker.send_dtmf(id, QString(digit));
        QTest::qWait(2500);
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);
        const test::Wav wav = received_audio(recordings.path());
        QVERIFY(wav.ok);
        QCOMPARE(test::dtmf_digits(wav), keyed);
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    // In-band digits need audio to ride on: before the media runs there is nothing to send.
    void inband_without_media_sends_nothing() {
        NIVO_REQUIRE_PEER(peers_up(), "the kamailio registrar");
        PeerPhone peer(test::USER_B, test::PASSWORD_B, PeerPhone::Answer::Never);
        PabxConfig cfg = account();
        cfg.dtmf_mode = QStringLiteral("inband");
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        e.worker.make_call(QString::fromLatin1(test::USER_B));
        QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("IncomingReceived"), WAIT_MS);
        const int id = e.rec.call_with_state(QStringLiteral("CALLING"));
        QVERIFY(id > 0);
        e.worker.send_dtmf(id, QStringLiteral("5"));
        peer.answer();
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.media_active.contains(id), WAIT_MS);
        QTest::qWait(800);
        QCOMPARE(peer.dtmf_received, QString());
        QVERIFY(e.rec.errors.isEmpty());
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
    }

    // Devices by the names the sound server gives them, switched mid-call; a device that
    // goes away during the call leaves the call on the system's default.
    void microphone_switches_mid_call_and_survives_unplugging() {
        NIVO_REQUIRE_PEER(audio_up(), "the kamailio registrar and PulseAudio");
        PulseModule headset({QStringLiteral("module-sine-source"),
                             QStringLiteral("source_name=nivo_headset"),
                             QStringLiteral("frequency=2000"),
                             QStringLiteral("source_properties=device.description=Headset-2k")});
        QVERIFY(headset.loaded());
        PulseModule speaker({QStringLiteral("module-null-sink"),
                             QStringLiteral("sink_name=nivo_spk"),
                             QStringLiteral("sink_properties=device.description=Speaker-2")});
        QVERIFY(speaker.loaded());

        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path());
        Engine e;
        const auto devices = e.devices();
        QVERIFY2(devices.first.contains(QStringLiteral("Headset-2k")),
                 qPrintable(devices.first.join(", ")));
        QVERIFY2(devices.second.contains(QStringLiteral("Speaker-2")),
                 qPrintable(devices.second.join(", ")));
        QVERIFY(!devices.second.contains(QStringLiteral("Headset-2k"))); // a source only
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);

        const int id = e.call_peer();
        QVERIFY(id > 0);
        QTest::qWait(2000); // the system default: the 1 kHz test microphone
        e.worker.set_audio_devices(QStringLiteral("Headset-2k"), QStringLiteral("Speaker-2"));
        QTest::qWait(2500); // the headset
        headset.unload();   // unplugged
        QTest::qWait(2500);
        QVERIFY(e.rec.states_of(id).last() != QLatin1String("DISCONNECTED"));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);

        const test::Wav wav = received_audio(recordings.path());
        QVERIFY(wav.ok);
        const QString profile = tone_profile(wav);
        qInfo("far end, per 100 ms: [%s]", qPrintable(profile));
        // 1 kHz, then 2 kHz, then 1 kHz again.
        static const QRegularExpression shape(
            QStringLiteral("^[ 12]*1{8,}[ 1]*2{10,}[ 2]*1{8,}[ 1]*$"));
        QVERIFY2(shape.match(profile).hasMatch(), qPrintable(profile));
        // The next visit of the settings no longer lists it...
        QVERIFY(!e.devices().first.contains(QStringLiteral("Headset-2k")));
        // ...and the next call speaks through the system's default.
        const QString again = e.next_call_heard(recordings.path());
        QVERIFY2(again.count(QLatin1Char('1')) >= 10, qPrintable(again));
    }

    // A headset the user chose, plugged in while the engine runs: the lists come without being
    // asked for and the next call takes it. Unplugged during the call, the call goes on through
    // the system's default; plugged in again, it waits for the next call (the window offers to
    // move the call up, the engine does not do it by itself).
    void a_chosen_headset_follows_its_plug() {
        NIVO_REQUIRE_PEER(audio_up(), "the kamailio registrar and PulseAudio");
        PabxConfig cfg = account();
        cfg.audio_input = QStringLiteral("Fone-2k");
        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path());
        Engine e(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(e.registered() && peer.registered(), WAIT_MS);
        const auto listed = [&e] {
            return !e.rec.capture_lists.isEmpty() &&
                   e.rec.capture_lists.last().contains(QStringLiteral("Fone-2k"));
        };
        QVERIFY(!listed());

        PulseModule headset(
            test::sine_microphone(QStringLiteral("nivo_fone"), 2000, QStringLiteral("Fone-2k")));
        QVERIFY(headset.loaded());
        QTRY_VERIFY_WITH_TIMEOUT(listed(), 5000);

        const int id = e.call_peer();
        QVERIFY(id > 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            e.rec.routes.join(' ').contains(QStringLiteral("%1:Fone-2k|").arg(id)), WAIT_MS);
        QTest::qWait(2500); // the headset
        headset.unload();
        QTRY_VERIFY_WITH_TIMEOUT(!listed(), 5000);
        // Said for the call: it is on another microphone now.
        const auto last_route_of = [&e](int call) {
            QString last;
            for (const QString& route : std::as_const(e.rec.routes))
                if (route.startsWith(QStringLiteral("%1:").arg(call)))
                    last = route;
            return last;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!last_route_of(id).contains(QStringLiteral("Fone-2k")),
                                  qPrintable(e.rec.routes.join(' ')), 5000);
        QTest::qWait(2500); // the system's default
        QVERIFY(headset.load());
        QTRY_VERIFY_WITH_TIMEOUT(listed(), 5000);
        QTest::qWait(2500); // still the default: the call is not moved by itself
        QVERIFY(e.rec.states_of(id).last() != QLatin1String("DISCONNECTED"));
        e.worker.hangup_call(id);
        QTRY_VERIFY_WITH_TIMEOUT(e.rec.states_of(id).contains("DISCONNECTED"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);

        const QString profile = tone_profile(received_audio(recordings.path()));
        qInfo("far end, per 100 ms: [%s]", qPrintable(profile));
        // 2 kHz, then 1 kHz to the end, through the unplugging and the plugging back.
        static const QRegularExpression shape(QStringLiteral("^[ 12]*2{15,}[ 2]*1{40,}[ 1]*$"));
        QVERIFY2(shape.match(profile).hasMatch(), qPrintable(profile));

        // The next call speaks through the headset again.
        const QString again = e.next_call_heard(recordings.path());
        QVERIFY2(again.count(QLatin1Char('2')) >= 10 && again.count(QLatin1Char('1')) < 3,
                 qPrintable(again));
        QVERIFY2(e.rec.errors.isEmpty(), qPrintable(e.rec.errors.join('\n')));
    }

    void unknown_device_name_changes_nothing() {
        NIVO_REQUIRE_PEER(audio_up(), "PulseAudio");
        SipWorker worker;
        SipRecorder rec(&worker);
        worker.start();
        worker.set_audio_devices(QStringLiteral("Não existe"), QStringLiteral("Também não"));
        worker.set_audio_devices(QString(), QString());
        QSignalSpy spy(&worker, &SipWorker::audio_devices_ready);
        worker.list_audio_devices();
        QVERIFY(spy.wait(WAIT_MS));
        QVERIFY(rec.errors.isEmpty());
        worker.shutdown();
        QVERIFY(worker.wait(QDeadlineTimer(10000)));
    }
};

QTEST_GUILESS_MAIN(TestSipWorkerMedia)
#include "test_sip_worker_media.moc"
