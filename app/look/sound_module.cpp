// The sound module: Qt Multimedia's sound effect behind SoundOutput (app/look/sound_output.h).
#include "app/look/sound_output.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

#include <memory>

namespace {

class EffectOutput final : public nivo::SoundOutput {
public:
    EffectOutput(const QString& path, bool endless) : _path(path), _endless(endless) {
        _make(QAudioDevice());
    }

    void play() override { _effect->play(); }
    void stop() override { _effect->stop(); }
    bool playing() const override { return _effect->isPlaying(); }
    const QSoundEffect& effect() const override { return *_effect; }

    Route route_to(const QString& name) override {
        const QAudioDevice device = named(name);
        // An effect keeps the device it was made for: Qt 6.4's sound effect plays nothing on
        // a device set once its sample is loaded.
        if (device != _device) {
            _effect->stop();
            _make(device);
        }
        return device.isNull() ? Route::DEFAULT_OUTPUT : Route::DEVICE;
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

    // A null device: the system's default output, whichever it is when the sound plays.
    void _make(const QAudioDevice& device) {
        _device = device;
        _effect = device.isNull() ? std::make_unique<QSoundEffect>()
                                  : std::make_unique<QSoundEffect>(device);
        if (_endless)
            _effect->setLoopCount(QSoundEffect::Infinite);
        // No source at all for a missing file; an unreadable one ends in the Error status, in
        // which play() does nothing.
        if (!_path.isEmpty())
            _effect->setSource(QUrl::fromLocalFile(_path));
    }

    QString _path;
    bool _endless;
    QAudioDevice _device;
    std::unique_ptr<QSoundEffect> _effect;
};

} // namespace

extern "C" Q_DECL_EXPORT nivo::SoundOutput* nivo_sound_output(const QString& path, bool endless) {
    return new EffectOutput(path, endless);
}
