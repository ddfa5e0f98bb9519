#include "app/base/assets.h"
#include "app/look/sounds.h"
#include "support/audio_check.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using nivo::SoundPlayer;
using nivo::WaitingBeepPlayer;

namespace {

// GStreamer loads and starts files in the background; a loaded, busy machine may be slow.
constexpr int LOAD_TIMEOUT_MS = 15000;
constexpr int BEEP_PERIOD_MS = 5000;

// A beep that has been asked to play reports the end of its playback only where a sound
// server consumes it (PulseAudio; a null sink will do). Without one, Qt's sound effect stays
// "playing" for ever, so the checks that listen for one beep ending and the next one starting
// need a server. The harness sets NIVO_TEST_AUDIO=1 when it started one.
bool sound_server() {
    return !QMediaDevices::defaultAudioOutput().isNull();
}

#define REQUIRE_SOUND_SERVER()                                                                     \
    do {                                                                                           \
        if (!sound_server()) {                                                                     \
            if (qEnvironmentVariableIntValue("NIVO_TEST_AUDIO"))                                   \
                QFAIL("NIVO_TEST_AUDIO is set but Qt finds no audio output");                      \
            QSKIP("needs a sound server (PulseAudio) to tell when a beep ends; none answers");     \
        }                                                                                          \
    } while (0)

// The first channel of a decoded file, as samples in [-1, 1].
struct Pcm {
    int sample_rate = 0;
    std::vector<float> samples;
    QString error;

    double seconds() const { return sample_rate ? double(samples.size()) / sample_rate : 0.0; }

    // Samples from `from` to `to` seconds.
    std::vector<float> slice(double from, double to) const {
        const auto first = std::min(samples.size(), size_t(from * sample_rate));
        const auto last = std::min(samples.size(), size_t(to * sample_rate));
        return {samples.begin() + qsizetype(first), samples.begin() + qsizetype(last)};
    }
};

Pcm decode(const QString& path) {
    Pcm pcm;
    QAudioDecoder decoder;
    bool done = false;
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, [&] {
        const QAudioBuffer buffer = decoder.read();
        const QAudioFormat format = buffer.format();
        pcm.sample_rate = format.sampleRate();
        const char* data = buffer.constData<char>();
        for (qsizetype frame = 0; frame < buffer.frameCount(); ++frame)
            pcm.samples.push_back(
                format.normalizedSampleValue(data + frame * format.bytesPerFrame()));
    });
    QObject::connect(&decoder, &QAudioDecoder::finished, [&] { done = true; });
    QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), [&] {
        pcm.error = decoder.errorString();
        done = true;
    });
    decoder.setSource(QUrl::fromLocalFile(path));
    decoder.start();
    if (!QTest::qWaitFor([&] { return done; }, LOAD_TIMEOUT_MS))
        pcm.error = QStringLiteral("decoding did not finish");
    return pcm;
}

float peak(const std::vector<float>& samples) {
    float result = 0;
    for (float s : samples)
        result = std::max(result, std::abs(s));
    return result;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

// Pitch of a steady tone from its rising zero crossings.
double tone_frequency(const std::vector<float>& samples, int sample_rate) {
    int rising = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++rising;
    }
    return rising * double(sample_rate) / double(samples.size());
}

// Where an MPEG audio stream begins: after an ID3v2 tag, if there is one.
struct WavInfo {
    quint16 format = 0; // 1: integer PCM
    quint16 channels = 0;
    quint32 sample_rate = 0;
    quint16 bits = 0;
    quint32 data_bytes = 0;
    bool ok = false;
};

WavInfo read_wav_header(const QByteArray& bytes) {
    WavInfo info;
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return info;
    const auto* raw = reinterpret_cast<const uchar*>(bytes.constData());
    bool have_format = false;
    bool have_data = false;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(raw + at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
            info.format = qFromLittleEndian<quint16>(raw + body);
            info.channels = qFromLittleEndian<quint16>(raw + body + 2);
            info.sample_rate = qFromLittleEndian<quint32>(raw + body + 4);
            info.bits = qFromLittleEndian<quint16>(raw + body + 14);
            have_format = true;
        } else if (id == "data") {
            info.data_bytes = size;
            have_data = true;
        }
        at = body + size + (size & 1);
    }
    info.ok = have_format && have_data;
    return info;
}

QByteArray read_asset(const QString& name) {
    QFile file(nivo::asset_path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The length of one round of a looped WAV file, from its header.
qint64 wav_ms(const QString& name) {
    QFile file(nivo::asset_path(name));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const WavInfo wav = read_wav_header(file.read(4096));
    if (!wav.ok || wav.sample_rate == 0 || wav.channels == 0 || wav.bits == 0)
        return 0;
    return qint64(wav.data_bytes) * 1000 /
           (qint64(wav.sample_rate) * wav.channels * (wav.bits / 8));
}

} // namespace

class TestSounds : public QObject {
    Q_OBJECT

private slots:
    // The files the build ships.
    void files_are_in_the_assets_folder_data();
    void files_are_in_the_assets_folder();
    void loop_files_are_16_bit_pcm_mono_data();
    void loop_files_are_16_bit_pcm_mono();
    void waiting_beep_is_16_bit_pcm_of_half_a_second();
    void waiting_beep_is_soft_and_starts_and_ends_quietly();
    void ringback_is_425_hz_one_second_on_four_off();
    void ringtone_rings_then_rests();

    // SoundPlayer
    void player_loads_its_file_to_loop_on_the_default_output_data();
    void player_loads_its_file_to_loop_on_the_default_output();
    void start_plays_data();
    void start_plays();
    void playback_loops_past_the_end_of_the_file_data();
    void playback_loops_past_the_end_of_the_file();
    void start_while_playing_plays_on();
    void stop_silences_and_rewinds_data();
    void stop_silences_and_rewinds();
    void stop_when_not_playing_is_harmless();
    void ringback_reaches_the_sound_server_until_stopped();
    void unplayable_file_stays_silent_data();
    void unplayable_file_stays_silent();

    // WaitingBeepPlayer
    void beep_is_loaded_with_a_repeating_5_s_timer();
    void start_beeps_at_once();
    void start_while_running_starts_the_period_over();
    void stop_ends_the_period_but_not_the_sounding_beep();
    void no_beep_follows_stop_data();
    void no_beep_follows_stop();
    void each_period_beeps_again();
    void start_while_running_beeps_again_at_once();
};

void TestSounds::files_are_in_the_assets_folder_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("ringtone") << "ringtone.wav";
    QTest::newRow("ringback") << "ringback.wav";
    QTest::newRow("waiting beep") << "waiting_beep.wav";
}

void TestSounds::files_are_in_the_assets_folder() {
    QFETCH(QString, name);
    const QFileInfo info(nivo::asset_path(name));
    QCOMPARE(info.dir().dirName(), QStringLiteral("assets"));
    QVERIFY2(info.isFile(), qPrintable(info.filePath()));
    QVERIFY(info.size() > 1000);
}

void TestSounds::loop_files_are_16_bit_pcm_mono_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("ringtone") << "ringtone.wav";
    QTest::newRow("ringback") << "ringback.wav";
}

// The sound-effect player reads plain integer PCM only.
void TestSounds::loop_files_are_16_bit_pcm_mono() {
    QFETCH(QString, name);
    const WavInfo wav = read_wav_header(read_asset(name));
    QVERIFY(wav.ok);
    QCOMPARE(wav.format, quint16(1));
    QCOMPARE(wav.bits, quint16(16));
    QCOMPARE(wav.channels, quint16(1));
    QVERIFY(wav.sample_rate >= 8000);
    QVERIFY(wav_ms(name) > 1000);
}

void TestSounds::waiting_beep_is_16_bit_pcm_of_half_a_second() {
    const WavInfo wav = read_wav_header(read_asset(QStringLiteral("waiting_beep.wav")));
    QVERIFY(wav.ok);
    QCOMPARE(wav.format, quint16(1));
    QCOMPARE(wav.bits, quint16(16));
    QCOMPARE(wav.channels, quint16(1));
    QVERIFY(wav.sample_rate >= 8000);
    const double seconds = double(wav.data_bytes) / (wav.sample_rate * 2.0);
    QVERIFY2(seconds >= 0.4 && seconds <= 0.6, qPrintable(QString::number(seconds)));
}

void TestSounds::waiting_beep_is_soft_and_starts_and_ends_quietly() {
    const Pcm pcm = decode(nivo::asset_path(QStringLiteral("waiting_beep.wav")));
    QVERIFY2(pcm.error.isEmpty(), qPrintable(pcm.error));
    // Heard over a conversation, but well below full scale.
    const float loudest = peak(pcm.samples);
    QVERIFY2(loudest > 0.1f && loudest < 0.5f, qPrintable(QString::number(loudest)));
    // Ramps at both ends: no click when it starts or stops.
    QVERIFY(peak(pcm.slice(0, 0.002)) < 0.02f);
    QVERIFY(peak(pcm.slice(pcm.seconds() - 0.002, pcm.seconds())) < 0.02f);
}

void TestSounds::ringback_is_425_hz_one_second_on_four_off() {
    const Pcm pcm = decode(nivo::asset_path(QStringLiteral("ringback.wav")));
    QVERIFY2(pcm.error.isEmpty(), qPrintable(pcm.error));
    // One cadence per loop.
    QVERIFY2(std::abs(pcm.seconds() - 5.0) < 0.1, qPrintable(QString::number(pcm.seconds())));
    // The tone: steady, clearly audible, at 425 Hz, within its first second.
    const auto tone = pcm.slice(0.05, 0.95);
    QVERIFY2(rms(tone) > 0.1, qPrintable(QString::number(rms(tone))));
    const double frequency = tone_frequency(tone, pcm.sample_rate);
    QVERIFY2(std::abs(frequency - 425) < 5, qPrintable(QString::number(frequency)));
    // The pause: the other four seconds.
    const auto pause = pcm.slice(1.05, pcm.seconds());
    QVERIFY2(peak(pause) < 0.01f, qPrintable(QString::number(peak(pause))));
}

void TestSounds::ringtone_rings_then_rests() {
    const Pcm pcm = decode(nivo::asset_path(QStringLiteral("ringtone.wav")));
    QVERIFY2(pcm.error.isEmpty(), qPrintable(pcm.error));
    QVERIFY2(pcm.seconds() >= 2.5 && pcm.seconds() <= 6.0,
             qPrintable(QString::number(pcm.seconds())));
    // Loud without clipping.
    const float loudest = peak(pcm.samples);
    QVERIFY2(loudest > 0.3f && loudest < 0.99f, qPrintable(QString::number(loudest)));
    QVERIFY(rms(pcm.slice(0, 1)) > 0.05);
    // Looped, the rest at the end separates one ring from the next.
    const auto rest = pcm.slice(pcm.seconds() - 0.5, pcm.seconds());
    QVERIFY2(peak(rest) < 0.01f, qPrintable(QString::number(peak(rest))));
}

void TestSounds::player_loads_its_file_to_loop_on_the_default_output_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("ringtone") << "ringtone.wav";
    QTest::newRow("ringback") << "ringback.wav";
}

void TestSounds::player_loads_its_file_to_loop_on_the_default_output() {
    QFETCH(QString, name);
    const SoundPlayer sound(name);
    const QSoundEffect* played = sound.effect();
    QVERIFY(played);
    const QSoundEffect& effect = *played;
    QCOMPARE(effect.source(), QUrl::fromLocalFile(nivo::asset_path(name)));
    QCOMPARE(effect.loopCount(), int(QSoundEffect::Infinite));
    // Qt's accessor is not const; the effect is only read here.
    const QAudioDevice device = const_cast<QSoundEffect&>(effect).audioDevice();
    QVERIFY(device.isNull() || device == QMediaDevices::defaultAudioOutput());
    QCOMPARE(effect.volume(), 1.0f);
    QVERIFY(!effect.isMuted());
    // Nothing plays yet, but the file is read.
    QVERIFY(!sound.playing());
    QTRY_COMPARE_WITH_TIMEOUT(effect.status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QVERIFY(!sound.playing());
}

void TestSounds::start_plays_data() {
    player_loads_its_file_to_loop_on_the_default_output_data();
}

void TestSounds::start_plays() {
    QFETCH(QString, name);
    SoundPlayer sound(name);
    sound.start();
    QVERIFY(sound.playing());
    QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QTest::qWait(300);
    QVERIFY(sound.playing());
}

void TestSounds::playback_loops_past_the_end_of_the_file_data() {
    player_loads_its_file_to_loop_on_the_default_output_data();
}

// Where a sound server consumes the sound, a finite loop ends and says so; this one plays on
// past the end of its file, with every round still to come.
void TestSounds::playback_loops_past_the_end_of_the_file() {
    REQUIRE_SOUND_SERVER();
    QFETCH(QString, name);
    const qint64 round = wav_ms(name);
    QVERIFY(round > 0);
    SoundPlayer sound(name);
    QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QSignalSpy changes(sound.effect(), &QSoundEffect::playingChanged);
    sound.start();
    QTest::qWait(int(round) + 1000);
    QVERIFY(sound.playing());
    QCOMPARE(sound.effect()->loopsRemaining(), int(QSoundEffect::Infinite));
    QCOMPARE(changes.size(), 1);
}

// Starting again while it plays (a second ring for the same call) begins the file over and
// leaves it playing.
void TestSounds::start_while_playing_plays_on() {
    SoundPlayer sound(QStringLiteral("ringtone.wav"));
    QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    sound.start();
    QTest::qWait(500);
    sound.start();
    QVERIFY(sound.playing());
    QCOMPARE(sound.effect()->loopsRemaining(), int(QSoundEffect::Infinite));
    QTest::qWait(300);
    QVERIFY(sound.playing());
}

void TestSounds::stop_silences_and_rewinds_data() {
    player_loads_its_file_to_loop_on_the_default_output_data();
}

void TestSounds::stop_silences_and_rewinds() {
    QFETCH(QString, name);
    SoundPlayer sound(name);
    QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    sound.start();
    QTest::qWait(500);
    sound.stop();
    QVERIFY(!sound.playing());
    QVERIFY(!sound.effect()->isPlaying());
    // It starts again afterwards.
    sound.start();
    QVERIFY(sound.playing());
    QTest::qWait(300);
    QVERIFY(sound.playing());
}

void TestSounds::stop_when_not_playing_is_harmless() {
    SoundPlayer sound(QStringLiteral("ringback.wav"));
    QSignalSpy changes(sound.effect(), &QSoundEffect::playingChanged);
    sound.stop();
    QVERIFY(!sound.playing());
    QVERIFY(changes.isEmpty());

    // It still plays afterwards, and a second stop in a row changes nothing either.
    sound.start();
    QVERIFY(sound.playing());
    sound.stop();
    sound.stop();
    QVERIFY(!sound.playing());
    QCOMPARE(changes.size(), 2);
    sound.start();
    QVERIFY(sound.playing());
}

// What the sound server's default sink carries, recorded from its monitor: the ringback's
// 425 Hz while it plays (its tone second comes round every 5 s), nothing once stopped.
void TestSounds::ringback_reaches_the_sound_server_until_stopped() {
    REQUIRE_SOUND_SERVER();
    constexpr int RATE = 16000;
    SoundPlayer sound(QStringLiteral("ringback.wav"));
    QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);

    // One recording across the whole ring: two seconds of it, then the stop, then long enough
    // for the next cadence (every 5 s) to sound if the stop had not silenced it.
    QProcess parec;
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("--device=nivo_null.monitor"), QStringLiteral("--raw"),
                 QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                 QStringLiteral("--latency-msec=20"), QStringLiteral("--rate=%1").arg(RATE)});
    QVERIFY(parec.waitForStarted(5000));
    QTest::qWait(500);
    sound.start();
    QTest::qWait(2000);
    sound.stop();
    QTest::qWait(6000);
    parec.terminate();
    QVERIFY(parec.waitForFinished(5000));
    const QByteArray raw = parec.readAllStandardOutput();
    nivo::test::Wav wav;
    wav.ok = true;
    wav.rate = RATE;
    for (qsizetype i = 0; i + 1 < raw.size(); i += 2)
        wav.samples.push_back(float(qFromLittleEndian<qint16>(raw.constData() + i)) / 32768.0f);

    // 100 ms blocks that carry the 425 Hz tone: the first second of the cadence, once.
    int tone_blocks = 0;
    for (const double amplitude : nivo::test::tone_amplitudes(wav, 425, 100))
        if (amplitude > 0.1)
            ++tone_blocks;
    QVERIFY2(tone_blocks >= 3 && tone_blocks <= 12,
             qPrintable(
                 QStringLiteral("%1 blocks of tone in %2 s").arg(tone_blocks).arg(wav.seconds())));
}

void TestSounds::unplayable_file_stays_silent_data() {
    QTest::addColumn<QByteArray>("content"); // null: no such file
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("not audio") << QByteArray("this is not a WAV file\n").repeated(64);
}

void TestSounds::unplayable_file_stays_silent() {
    QFETCH(QByteArray, content);
    QString name = QStringLiteral("missing.wav");
    QTemporaryDir dir;
    if (content.isNull()) {
        QVERIFY(!QFileInfo::exists(nivo::asset_path(name)));
    } else {
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sound.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        // The player takes names inside the assets folder; this one leads out of it.
        name = QDir(nivo::assets_dir()).relativeFilePath(path);
        QCOMPARE(QFileInfo(nivo::asset_path(name)).absoluteFilePath(), path);
    }

    SoundPlayer sound(name);
    if (!content.isNull()) {
        // The file is read in the background.
        QTRY_COMPARE_WITH_TIMEOUT(sound.effect()->status(), QSoundEffect::Error, LOAD_TIMEOUT_MS);
    }
    QSignalSpy changes(sound.effect(), &QSoundEffect::playingChanged);
    sound.start();
    QVERIFY(!sound.playing());
    sound.stop();
    sound.start();
    QVERIFY(!sound.playing());
    QVERIFY(changes.isEmpty());
}

void TestSounds::beep_is_loaded_with_a_repeating_5_s_timer() {
    const WaitingBeepPlayer beep;
    QCOMPARE(beep.effect()->source(),
             QUrl::fromLocalFile(nivo::asset_path(QStringLiteral("waiting_beep.wav"))));
    // The sound-effect player reads the file (it rejects anything but plain PCM WAV).
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QCOMPARE(beep.effect()->loopCount(), 1);
    QCOMPARE(beep.timer().interval(), BEEP_PERIOD_MS);
    QVERIFY(!beep.timer().isSingleShot());
    // Idle until started.
    QVERIFY(!beep.running());
    QVERIFY(!beep.timer().isActive());
    QVERIFY(!beep.effect()->isPlaying());
}

void TestSounds::start_beeps_at_once() {
    WaitingBeepPlayer beep;
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QSignalSpy timeouts(&beep.timer(), &QTimer::timeout);
    beep.start();
    // Sounding now, before any period has passed.
    QVERIFY(beep.effect()->isPlaying());
    QVERIFY(timeouts.isEmpty());
    QVERIFY(beep.running());
    QVERIFY(beep.timer().isActive());
}

void TestSounds::start_while_running_starts_the_period_over() {
    WaitingBeepPlayer beep;
    beep.start();
    QTRY_VERIFY_WITH_TIMEOUT(beep.timer().remainingTime() <= BEEP_PERIOD_MS - 1000, BEEP_PERIOD_MS);
    beep.start();
    QVERIFY(beep.running());
    QVERIFY2(beep.timer().remainingTime() > BEEP_PERIOD_MS - 1000,
             qPrintable(QString::number(beep.timer().remainingTime())));
}

void TestSounds::stop_ends_the_period_but_not_the_sounding_beep() {
    WaitingBeepPlayer beep;
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    beep.start();
    QVERIFY(beep.effect()->isPlaying());
    beep.stop();
    QVERIFY(!beep.running());
    QVERIFY(!beep.timer().isActive());
    QVERIFY(beep.effect()->isPlaying());
    // Stopping again is harmless.
    beep.stop();
    QVERIFY(!beep.running());
}

void TestSounds::no_beep_follows_stop_data() {
    QTest::addColumn<int>("periods"); // how many periods pass before stop()
    QTest::newRow("stopped within the first period") << 0;
    QTest::newRow("stopped after the first period") << 1;
}

void TestSounds::no_beep_follows_stop() {
    QFETCH(int, periods);
    WaitingBeepPlayer beep;
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QSignalSpy timeouts(&beep.timer(), &QTimer::timeout);
    QSignalSpy playing(beep.effect(), &QSoundEffect::playingChanged);
    beep.start();
    while (timeouts.count() < periods)
        QVERIFY(timeouts.wait(BEEP_PERIOD_MS * 2));
    // The timer repeats on its own.
    QVERIFY(beep.running());
    beep.stop();

    // Longer than a period: no timeout...
    QTest::qWait(BEEP_PERIOD_MS + 1000);
    QCOMPARE(timeouts.count(), periods);
    QVERIFY(!beep.running());
    // ...and, where a server plays the beeps to their end, every beep so far has been one
    // change to playing and one back, none after the last.
    if (sound_server()) {
        QVERIFY(!beep.effect()->isPlaying());
        QCOMPARE(playing.count(), 2 * (periods + 1));
    }
}

void TestSounds::each_period_beeps_again() {
    REQUIRE_SOUND_SERVER();
    WaitingBeepPlayer beep;
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QSignalSpy timeouts(&beep.timer(), &QTimer::timeout);
    beep.start();
    QVERIFY(beep.effect()->isPlaying());
    // The first beep ends within the period...
    QTRY_VERIFY_WITH_TIMEOUT(!beep.effect()->isPlaying(), BEEP_PERIOD_MS);
    QVERIFY(timeouts.isEmpty());
    // ...and the end of the period sounds the next one, twice in a row.
    for (int period = 1; period <= 2; ++period) {
        QVERIFY(timeouts.wait(BEEP_PERIOD_MS * 2));
        QVERIFY(beep.effect()->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(!beep.effect()->isPlaying(), BEEP_PERIOD_MS);
    }
    beep.stop();
}

void TestSounds::start_while_running_beeps_again_at_once() {
    REQUIRE_SOUND_SERVER();
    WaitingBeepPlayer beep;
    QTRY_COMPARE_WITH_TIMEOUT(beep.effect()->status(), QSoundEffect::Ready, LOAD_TIMEOUT_MS);
    QSignalSpy timeouts(&beep.timer(), &QTimer::timeout);
    beep.start();
    QTRY_VERIFY_WITH_TIMEOUT(!beep.effect()->isPlaying(), BEEP_PERIOD_MS);
    QVERIFY(timeouts.isEmpty());
    beep.start();
    QVERIFY(beep.effect()->isPlaying());
    QVERIFY(timeouts.isEmpty());
}

// QTEST_GUILESS_MAIN, and then what the program does before it returns from main(): the sound
// effects' outputs, which Qt Multimedia deletes later, go while the sound server's connection is
// still up. Left to the exit handlers, PulseAudio's main loop thread could abort the process on
// the way out ('pd' or 'pa_atomic_load(&(pd)->_ref) >= 1' in pdispatch.c) after every test had
// passed.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    int code = 0;
    {
        TestSounds tc;
        QTEST_SET_MAIN_SOURCE_PATH
        code = QTest::qExec(&tc, argc, argv);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The last test ends with a sound still playing: the server's answers to its stream's end
    // are let in before the exit handlers take the connection down under them.
    QTest::qWait(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}
#include "test_sounds.moc"
