// The call's audio at the desk, through the window on a real engine: the quality lamp and the
// strip's warning following the loss a real far end's network simulator makes, a user talking
// into a muted microphone, a chosen device that is missing or comes back, and the ringtone on
// a second device. What crosses the wire is judged where it arrives: at the far end's ears, or
// at the sound device.
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/look/widgets.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/shell/call_quality.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "support/audio_check.h"
#include "support/baresip_peer.h"
#include "support/engine_fixture.h"
#include "support/peer_phone.h"
#include "support/pulse_audio.h"
#include "support/test_env.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;
// The far end reports what it received every 2.5 to 5 s; one report more to settle.
constexpr int REPORT_MS = 15000;
const QString CONNECTED = QStringLiteral("Conectado");

bool audio_up() {
    return test::keyring_available() && test::registrar().udp_port > 0 &&
           qEnvironmentVariable("NIVO_TEST_AUDIO") == QLatin1String("1");
}

PabxConfig registrar_account() {
    return test::user_a_account();
}

// A window on a real engine registered as USER_A.
struct Desk {
    test::RunningEngine engine;
    MainWindow window{&engine.worker};
    bool connected() const { return window.status_text() == CONNECTED; }
    CallScreen* call_screen() { return window.call_screen(); }
    QLabel* muted_notice() {
        return call_screen()->findChild<QLabel*>(QStringLiteral("mutedNotice"));
    }
    QPushButton* device_offer() {
        return call_screen()->findChild<QPushButton*>(QStringLiteral("useDeviceBtn"));
    }
    void dial(const char* number) {
        emit window.dial_screen()->call_requested(QString::fromLatin1(number));
    }
    bool in_call() const { return window.call_timer()->isActive(); }
    void hang_up() { call_screen()->findChild<QPushButton*>(QStringLiteral("hangupBtn"))->click(); }
    // The window as it looks now, into $NIVO_SCREENSHOT_DIR when that is set (for the docs).
    void screenshot(const QString& name) {
        const QString dir = qEnvironmentVariable("NIVO_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            window.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
};

// What the sound device `sink` plays for `seconds`, recorded from its monitor.
test::Wav played_on(const QString& sink, double seconds, const QString& dir) {
    const QString path = QDir(dir).filePath(sink + QStringLiteral(".wav"));
    QProcess rec;
    rec.start(QStringLiteral("parecord"),
              {QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
               QStringLiteral("--file-format=wav"), QStringLiteral("--format=s16le"),
               QStringLiteral("--rate=8000"), QStringLiteral("--channels=1"), path});
    if (!rec.waitForStarted(5000))
        return {};
    QTest::qWait(static_cast<int>(seconds * 1000));
    rec.terminate();
    rec.waitForFinished(5000);
    return test::read_wav(path);
}

double rms(const test::Wav& wav) {
    double sum = 0;
    for (float s : wav.samples)
        sum += double(s) * s;
    return wav.samples.isEmpty() ? 0 : std::sqrt(sum / wav.samples.size());
}

} // namespace

class TestCallAudio : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        NIVO_REQUIRE_PEER(audio_up(), "the Secret Service, the kamailio registrar and PulseAudio");
        _home = nivo::test::private_home();
    }

    // The far end's network simulator loses packets: what it sends us (the other side's
    // connection), then what we send it (ours, as its reports tell). The lamp follows within
    // seconds, the strip says which side is bad once it has lasted, and both come back.
    void the_lamp_and_the_warning_follow_the_loss() {
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             test::PeerPhone::Answer::Automatically);
        save_config(registrar_account());
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.connected() && peer.registered(), WAIT_MS);
        desk.dial(test::USER_B);
        QTRY_VERIFY_WITH_TIMEOUT(desk.in_call(), WAIT_MS);
        CallScreen* screen = desk.call_screen();
        QLabel* lamp = screen->findChild<QLabel*>(QStringLiteral("qualityLamp"));

        QTRY_COMPARE_WITH_TIMEOUT(screen->quality(), CallScreen::Quality::GOOD, REPORT_MS);
        QVERIFY2(lamp->accessibleDescription().contains(QStringLiteral("Codec: ")),
                 qPrintable(lamp->accessibleDescription()));
        QCOMPARE(desk.window.status_text(), CONNECTED);
        desk.screenshot(QStringLiteral("call-quality-good"));

        peer.set_packet_loss(10, false);
        QTRY_COMPARE_WITH_TIMEOUT(screen->quality(), CallScreen::Quality::FAIR, REPORT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CallQualityWatch::FAR_LOSS_TEXT,
                                  REPORT_MS);
        QCOMPARE(desk.window.status_dot()->state(), QStringLiteral("warning"));
        desk.screenshot(QStringLiteral("call-quality-fair"));

        peer.set_packet_loss(25, false);
        QTRY_COMPARE_WITH_TIMEOUT(screen->quality(), CallScreen::Quality::POOR, REPORT_MS);
        QVERIFY2(lamp->toolTip().contains(QStringLiteral("Perda recebida: ")),
                 qPrintable(lamp->toolTip()));
        desk.screenshot(QStringLiteral("call-quality-poor"));

        peer.set_packet_loss(0, false);
        QTRY_COMPARE_WITH_TIMEOUT(screen->quality(), CallScreen::Quality::GOOD, REPORT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CONNECTED, REPORT_MS);

        // Now the far end loses what we send, and says so in its reports.
        peer.set_packet_loss(25, true);
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CallQualityWatch::OUR_LOSS_TEXT,
                                  2 * REPORT_MS);
        QVERIFY(screen->quality() != CallScreen::Quality::GOOD);
        peer.set_packet_loss(0, true);
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CONNECTED, 2 * REPORT_MS);

        desk.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(!peer.in_call(), WAIT_MS);
        // The next call starts with nothing measured.
        QTRY_COMPARE_WITH_TIMEOUT(screen->quality(), CallScreen::Quality::UNKNOWN, WAIT_MS);
    }

    // The microphone muted while the user talks: "Você está mudo" on the call screen, once.
    // Silence on the same muted microphone says nothing. The microphone is a null sink's
    // monitor (remapped as a source of its own), into which the test plays a tone.
    void talking_on_mute_is_told() {
        test::PulseModule sink(
            test::null_speaker(QStringLiteral("nivo_voice"), QStringLiteral("Voz")));
        QVERIFY(sink.loaded());
        test::PulseModule mic(
            {QStringLiteral("module-remap-source"), QStringLiteral("master=nivo_voice.monitor"),
             QStringLiteral("source_name=nivo_voice_mic"),
             QStringLiteral("source_properties=device.description=Microfone-Voz")});
        QVERIFY(mic.loaded());
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B,
                             test::PeerPhone::Answer::Automatically);
        PabxConfig cfg = registrar_account();
        cfg.audio_input = QStringLiteral("Microfone-Voz");
        save_config(cfg);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.connected() && peer.registered(), WAIT_MS);
        desk.dial(test::USER_B);
        QTRY_VERIFY_WITH_TIMEOUT(desk.in_call(), WAIT_MS);

        QPushButton* mute = nullptr;
        for (auto* b : desk.call_screen()->findChildren<QPushButton*>())
            if (b->isCheckable() && b->text().contains(QStringLiteral("Mudo")))
                mute = b;
        QVERIFY(mute);
        mute->click();
        QVERIFY(mute->isChecked());
        QTest::qWait(4000); // silence, muted
        QVERIFY(desk.muted_notice()->isHidden());

        QTemporaryDir tone_dir;
        const QString tone = tone_dir.filePath(QStringLiteral("voz.wav"));
        QCOMPARE(QProcess::execute(
                     QStringLiteral("sox"),
                     {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                      QStringLiteral("-c"), QStringLiteral("1"), tone, QStringLiteral("synth"),
                      QStringLiteral("8"), QStringLiteral("sine"), QStringLiteral("440"),
                      QStringLiteral("vol"), QStringLiteral("0.5")}),
                 0);
        QProcess voice;
        voice.start(QStringLiteral("paplay"), {QStringLiteral("--device=nivo_voice"), tone});
        QVERIFY(voice.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!desk.muted_notice()->isHidden(), 5000);
        QCOMPARE(desk.muted_notice()->text(), QStringLiteral("Você está mudo"));
        desk.screenshot(QStringLiteral("call-muted-talking"));
        // Once: it goes after its few seconds and does not come back while the talk goes on.
        QTRY_VERIFY_WITH_TIMEOUT(desk.muted_notice()->isHidden(), 8000);
        QTest::qWait(1500);
        QVERIFY(desk.muted_notice()->isHidden());
        voice.kill();
        voice.waitForFinished();

        desk.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(!peer.in_call(), WAIT_MS);
    }

    // The user's headset is not plugged in when the call starts: the call goes to the default
    // and the strip says where. Plugged in during the call, the call screen offers it, and one
    // click moves the call: the far end hears the headset's microphone from then on.
    void a_missing_headset_is_said_and_offered_when_back() {
        QTemporaryDir recordings;
        test::BaresipPeer peer(QString::fromLatin1(test::USER_B),
                               QString::fromLatin1(test::PASSWORD_B), recordings.path());
        PabxConfig cfg = registrar_account();
        cfg.audio_input = QStringLiteral("Fone-2k");
        save_config(cfg);
        test::PulseModule headset(
            test::sine_microphone(QStringLiteral("nivo_fone"), 2000, QStringLiteral("Fone-2k")));
        headset.unload(); // not plugged in yet
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.connected() && peer.registered(), WAIT_MS);
        desk.dial(test::USER_B);
        QTRY_VERIFY_WITH_TIMEOUT(desk.in_call(), WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(
            desk.window.status_text().startsWith(QStringLiteral("Fone-2k ausente: chamada em ")),
            qPrintable(desk.window.status_text()), WAIT_MS);
        QVERIFY(desk.device_offer()->isHidden());
        QTest::qWait(2000); // the system's default microphone: 1 kHz

        QVERIFY(headset.load());
        QTRY_VERIFY_WITH_TIMEOUT(!desk.device_offer()->isHidden(), 5000);
        QCOMPARE(desk.device_offer()->text(), QStringLiteral("Usar Fone-2k"));
        desk.screenshot(QStringLiteral("call-device-offered"));
        QTest::qWait(1500); // not moved by itself: still 1 kHz
        desk.device_offer()->click();
        QVERIFY(desk.device_offer()->isHidden());
        QTest::qWait(3000); // the headset: 2 kHz
        desk.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(peer.closed(), WAIT_MS);

        const QString profile = test::tone_profile(test::received_audio(recordings.path()));
        qInfo("far end, per 100 ms: [%s]", qPrintable(profile));
        static const QRegularExpression shape(
            QStringLiteral("^[ 12]*1{25,}[ 12]{0,20}2{15,}[ 2]*$"));
        QVERIFY2(shape.match(profile).hasMatch(), qPrintable(profile));
        // The notice goes with the call; the strip speaks for the registration again.
        QTRY_COMPARE_WITH_TIMEOUT(desk.window.status_text(), CONNECTED, WAIT_MS);
    }

    // With a ring device chosen, an incoming call rings there too; without, only on the default
    // output. Heard at the device: its monitor records the ringtone.
    void the_ringtone_sounds_on_the_ring_device_too_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("ring device chosen") << true;
        QTest::newRow("none chosen") << false;
    }
    void the_ringtone_sounds_on_the_ring_device_too() {
        QFETCH(bool, chosen);
        test::PulseModule bell(
            test::null_speaker(QStringLiteral("nivo_bell"), QStringLiteral("Caixas")));
        QVERIFY(bell.loaded());
        test::PeerPhone caller(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        PabxConfig cfg = registrar_account();
        if (chosen)
            cfg.ring_device = QStringLiteral("Caixas");
        save_config(cfg);
        Desk desk;
        QTRY_VERIFY_WITH_TIMEOUT(desk.connected() && caller.registered(), WAIT_MS);
        desk.window.prepare_sounds();
        caller.call(QString::fromLatin1(test::USER_A));
        QTRY_VERIFY_WITH_TIMEOUT(desk.window.ringtone().playing(), WAIT_MS);
        QTemporaryDir recordings;
        const test::Wav bell_heard = played_on(QStringLiteral("nivo_bell"), 2.0, recordings.path());
        const test::Wav default_heard =
            played_on(QStringLiteral("nivo_null"), 2.0, recordings.path());
        QVERIFY(bell_heard.ok && default_heard.ok);
        qInfo("ring device %.4f, default output %.4f", rms(bell_heard), rms(default_heard));
        QVERIFY(rms(default_heard) > 0.01);
        if (chosen)
            QVERIFY2(rms(bell_heard) > 0.01, "the ring device stayed silent");
        else
            QVERIFY2(rms(bell_heard) < 0.001, "a ring device nobody chose rang");
        QCOMPARE(desk.window.ringtone().playing_on_second_device(), chosen);
        caller.hangup();
        QTRY_VERIFY_WITH_TIMEOUT(!desk.window.ringtone().playing(), WAIT_MS);
        QVERIFY(!desk.window.ringtone().playing_on_second_device());
    }
};

QTEST_MAIN(TestCallAudio)
#include "test_call_audio.moc"
