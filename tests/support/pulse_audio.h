#pragma once

#include "support/audio_check.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace nivo::test {

// Loads a PulseAudio module of the harness's sound server for as long as it lives, or until
// unload(): what a headset plugged in looks like to the sound server, and unplugged after.
class PulseModule {
public:
    explicit PulseModule(const QStringList& args) : _args(args) { load(); }
    ~PulseModule() { unload(); }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;

    bool loaded() const { return !_index.isEmpty(); }
    // Plugged in (again).
    bool load() {
        if (loaded())
            return true;
        QProcess p;
        p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + _args);
        if (p.waitForFinished(5000) && p.exitCode() == 0)
            _index = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return loaded();
    }
    void unload() {
        if (_index.isEmpty())
            return;
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), _index});
        _index.clear();
    }

private:
    QStringList _args;
    QString _index;
};

// A microphone of its own (a sine source) at `hz`, named `description` in the device lists.
inline QStringList sine_microphone(const QString& name, int hz, const QString& description) {
    return {QStringLiteral("module-sine-source"), QStringLiteral("source_name=") + name,
            QStringLiteral("frequency=%1").arg(hz),
            QStringLiteral("source_properties=device.description=") + description};
}

// An output device of its own (a null sink), named `description` in the device lists.
inline QStringList null_speaker(const QString& name, const QString& description) {
    return {QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + name,
            QStringLiteral("sink_properties=device.description=") + description};
}

// The 1 kHz and the 2 kHz share of each 100 ms block of what the far end received, as one
// character each: '1', '2', or ' ' for neither.
inline QString tone_profile(const Wav& wav) {
    const QVector<double> one = tone_amplitudes(wav, 1000.0, 100);
    const QVector<double> two = tone_amplitudes(wav, 2000.0, 100);
    QString out;
    for (qsizetype i = 0; i < one.size() && i < two.size(); ++i)
        out += one.at(i) > 0.01 && one.at(i) > 3 * two.at(i)   ? QLatin1Char('1')
               : two.at(i) > 0.01 && two.at(i) > 3 * one.at(i) ? QLatin1Char('2')
                                                               : QLatin1Char(' ');
    return out;
}

// What baresip recorded of the last call it received into `dir`, once its recorder has
// finished the file.
inline Wav received_audio(const QString& dir) {
    const QStringList files =
        QDir(dir).entryList({QStringLiteral("*-dec.wav")}, QDir::Files, QDir::Time);
    if (files.isEmpty())
        return {};
    const QString path = QDir(dir).filePath(files.first()); // the newest
    qint64 size = -1;
    while (QFileInfo(path).size() != size) {
        size = QFileInfo(path).size();
        QTest::qWait(300);
    }
    return read_wav(path);
}

} // namespace nivo::test
