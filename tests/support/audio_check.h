#pragma once

#include <QString>
#include <QVector>

namespace nivo::test {

// A PCM WAV file as mono samples in -1..1 (channels averaged).
struct Wav {
    bool ok = false;
    int rate = 0;
    QVector<float> samples;
    double seconds() const { return rate > 0 ? double(samples.size()) / rate : 0.0; }
};

// Reads a 16-bit PCM WAV file; `ok` is false when it is not one.
Wav read_wav(const QString& path);

// The amplitude (0..1 of full scale) of the tone at `hz` in each successive block of `block_ms`,
// by the Goertzel algorithm: what an ear tuned to that one tone would hear, block by block.
QVector<double> tone_amplitudes(const Wav& wav, double hz, int block_ms);

// The DTMF digits heard in the audio, in order: a digit counts when both of its tones stand
// clearly above the other tones of their group for at least one block; a digit repeated after
// a pause counts again.
QString dtmf_digits(const Wav& wav);

} // namespace nivo::test
