// The sound module: Qt Multimedia's sound effect behind SoundOutput (app/look/sound_output.h).
#include "app/look/sound_output.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace {

class EffectOutput final : public nivo::SoundOutput {
public:
    EffectOutput(const QString& path, bool endless) {
        if (endless)
            _effect.setLoopCount(QSoundEffect::Infinite);
        // No source at all for a missing file; an unreadable one ends in the Error status, in
        // which play() does nothing.
        if (!path.isEmpty())
            _effect.setSource(QUrl::fromLocalFile(path));
    }

    void play() override { _effect.play(); }
    void stop() override { _effect.stop(); }
    bool playing() const override { return _effect.isPlaying(); }
    const QSoundEffect& effect() const override { return _effect; }

    Route route_to(const QString& name) override {
        const QAudioDevice device = named(name);
        if (device.isNull()) {
            _effect.setAudioDevice(QMediaDevices::defaultAudioOutput());
            return Route::DEFAULT_OUTPUT;
        }
        if (device != _effect.audioDevice())
            _effect.setAudioDevice(device);
        return Route::DEVICE;
    }

    bool is_default_output(const QString& name) const override {
        const QAudioDevice device = named(name);
        return !device.isNull() && device == QMediaDevices::defaultAudioOutput();
    }

private:
    static QAudioDevice named(const QString& name) {
        if (name.isEmpty())
            return {};
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        for (const QAudioDevice& device : outputs)
            if (device.description() == name)
                return device;
        return {};
    }

    QSoundEffect _effect;
};

} // namespace

extern "C" Q_DECL_EXPORT nivo::SoundOutput* nivo_sound_output(const QString& path, bool endless) {
    return new EffectOutput(path, endless);
}
