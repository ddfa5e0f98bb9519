/*
 * Decodes WAV recordings to mono floats and measures single tones in them, block by block.
 * read_wav() walks the RIFF chunks and fills a Wav; the tone functions cut its samples into whole
 * blocks, drop an incomplete last one, and run the same Goertzel filter, amplitude(), over them.
 * dtmf_digits() compares eight such amplitudes per block through dominant(), while
 * tone_amplitudes() returns its single one unjudged. A Wav whose ok is false gives an empty result
 * from both, since it lacks either samples or a positive rate.
 */
#include "support/audio_check.h"

#include <QFile>
#include <QtEndian>

#include <cmath>

namespace nivo::test {

Wav read_wav(const QString& path) {
    Wav wav;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return wav;
    const QByteArray data = f.readAll();
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE")
        return wav;
    int channels = 0;
    int bits = 0;
    qsizetype pos = 12;
    // A chunk header takes 8 bytes, so a shorter rest ends the walk; a file without a data chunk
    // leaves ok false.
    while (pos + 8 <= data.size()) {
        const QByteArray id = data.mid(pos, 4);
        auto size = static_cast<qsizetype>(
            qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(data.constData() + pos + 4)));
        const qsizetype body = pos + 8;
        // A recorder killed before it closed the file leaves the data size at 0 or too large.
        if (id == "data" && (size == 0 || body + size > data.size()))
            size = data.size() - body;
        if (id == "fmt " && size >= 16) {
            const auto* p = reinterpret_cast<const uchar*>(data.constData() + body);
            if (qFromLittleEndian<quint16>(p) != 1) // PCM only
                return wav;
            channels = qFromLittleEndian<quint16>(p + 2);
            wav.rate = static_cast<int>(qFromLittleEndian<quint32>(p + 4));
            bits = qFromLittleEndian<quint16>(p + 14);
        } else if (id == "data") {
            // Both are still 0 if no format chunk came first, so data ahead of its format is
            // refused.
            if (channels <= 0 || bits != 16)
                return wav;
            const auto* p = reinterpret_cast<const uchar*>(data.constData() + body);
            // An incomplete last frame is dropped: 10 bytes of stereo make 10 / 4 = 2 frames.
            const qsizetype frames = size / (2 * channels);
            wav.samples.reserve(frames);
            for (qsizetype i = 0; i < frames; ++i) {
                float sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += qFromLittleEndian<qint16>(p + 2 * (i * channels + c)) / 32768.0f;
                wav.samples.append(sum / channels);
            }
            wav.ok = wav.rate > 0;
            return wav;
        }
        // Chunks are padded to an even length: a 5-byte body at 20 puts the next header at 26.
        pos = body + size + (size & 1);
    }
    return wav;
}

namespace {

// The caller keeps start + n within the samples and n above 0. A steady sine of amplitude A gives
// a magnitude near A * n / 2, which the final 2 / n turns back into A.
double amplitude(const Wav& wav, qsizetype start, int n, double hz) {
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / wav.rate);
    double s1 = 0;
    double s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double s0 = wav.samples.at(start + i) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / n;
}

// The strongest of four tones, if it stands out from the other three.
int dominant(const double (&amps)[4]) {
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (amps[i] > amps[best])
            best = i;
    constexpr double PRESENT = 0.01;
    // With a best of 0.30, a rival of 0.05 passes (0.15) but one of 0.12 does not (0.36), and the
    // block counts as having no clear tone.
    for (int i = 0; i < 4; ++i)
        if (i != best && amps[i] * 3 > amps[best])
            return -1;
    return amps[best] > PRESENT ? best : -1;
}

} // namespace

QString dtmf_digits(const Wav& wav) {
    static const double LOW[4] = {697, 770, 852, 941};
    static const double HIGH[4] = {1209, 1336, 1477, 1633};
    static const char KEYS[4][5] = {"123A", "456B", "789C", "*0#D"};
    // 30 ms: long enough to tell neighbouring tones apart, short enough for 80 ms pauses.
    const int n = wav.rate * 30 / 1000;
    QString digits;
    QChar previous;
    for (qsizetype start = 0; n > 0 && start + n <= wav.samples.size(); start += n) {
        double low[4];
        double high[4];
        for (int i = 0; i < 4; ++i) {
            low[i] = amplitude(wav, start, n, LOW[i]);
            high[i] = amplitude(wav, start, n, HIGH[i]);
        }
        const int row = dominant(low);
        const int col = dominant(high);
        const QChar digit = row >= 0 && col >= 0 ? QChar(KEYS[row][col]) : QChar();
        if (!digit.isNull() && digit != previous)
            digits += digit;
        // Blocks without a digit are remembered too: 5, 5, none, 5 reads as "55", the held key
        // counting once.
        previous = digit;
    }
    return digits;
}

QVector<double> tone_amplitudes(const Wav& wav, double hz, int block_ms) {
    QVector<double> out;
    const int n = wav.rate * block_ms / 1000;
    for (qsizetype start = 0; n > 0 && start + n <= wav.samples.size(); start += n)
        out.append(amplitude(wav, start, n, hz));
    return out;
}

} // namespace nivo::test
