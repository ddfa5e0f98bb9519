/*
 * Loops a ringing sound on one or two output devices and repeats a short beep on a timer, both
 * through outputs made by the sound module. Loading waits for the first prepare(), start() or
 * effect(), which go through _loaded(); it keeps the output in _output for later calls. Without
 * the module that pointer stays null and nothing sounds. SoundPlayer's output for the second
 * device is made and routed in start() alone.
 */
#include "app/look/sounds.h"

#include "app/base/logging.h"

#include "app/base/assets.h"
#include "app/base/modules.h"
#include "app/look/sound_output.h"

#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace nivo {

namespace {

const QString WAITING_BEEP_FILE = QStringLiteral("waiting_beep.wav");
constexpr int WAITING_BEEP_INTERVAL_MS = 5000;

// Null when the module cannot be loaded: the program then rings silently, and says why once
// (asked again later, it answers null again at once).
std::unique_ptr<SoundOutput> make_output(const QString& path, bool endless) {
    // A function-local static, so the lookup runs once for both players and a failure is
    // remembered as null.
    static const MakeSoundOutput make = [] {
        QString error;
        const auto entry = reinterpret_cast<MakeSoundOutput>(
            module_entry(QStringLiteral("libnivo_sounds.so"), "nivo_sound_output", &error));
        if (!entry)
            qCWarning(log_sounds, "módulo de som indisponível: %s", qUtf8Printable(error));
        return entry;
    }();
    return std::unique_ptr<SoundOutput>(make ? make(path, endless) : nullptr);
}

} // namespace

SoundPlayer::SoundPlayer(const QString& file_name) : _file_name(file_name) {}

SoundOutput* SoundPlayer::_loaded() const {
    if (!_output) {
        // The caller decides when the ringing ends, however short the file is.
        const QString path = asset_path(_file_name);
        // A missing file still gives an output, one without a source, so the file is not looked
        // for again.
        _output = make_output(QFileInfo(path).isFile() ? path : QString(), true);
    }
    return _output.get();
}

void SoundPlayer::prepare() const {
    _loaded();
}

const QSoundEffect* SoundPlayer::effect() const {
    const SoundOutput* output = _loaded();
    return output ? &output->effect() : nullptr;
}

// Defined here, where SoundOutput is a complete type, as the unique_ptr members need to delete it.
SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::start() {
    SoundOutput* output = _loaded();
    if (!output)
        return;
    output->play();
    if (_second_device.isEmpty() || output->is_default_output(_second_device))
        return;
    if (!_second) {
        const QString path = asset_path(_file_name);
        _second = make_output(QFileInfo(path).isFile() ? path : QString(), true);
    }
    // Routed again at each start, since the device may have come or gone. On DEFAULT_OUTPUT it
    // stays silent, or the default output would sound twice.
    if (_second && _second->route_to(_second_device) == SoundOutput::Route::DEVICE)
        _second->play();
}

void SoundPlayer::stop() {
    // Never loaded, never sounded.
    if (_output)
        _output->stop();
    if (_second)
        _second->stop();
}

bool SoundPlayer::playing() const {
    return _output && _output->playing();
}

void SoundPlayer::also_play_on(const QString& device_name) {
    if (device_name == _second_device)
        return;
    _second_device = device_name;
    // Silences the former device at once; the output is kept, and the next start() routes it to
    // the new name.
    if (_second)
        _second->stop();
}

bool SoundPlayer::playing_on_second_device() const {
    return _second && _second->playing();
}

WaitingBeepPlayer::WaitingBeepPlayer() : _timer(std::make_unique<QTimer>()) {
    _timer->setInterval(WAITING_BEEP_INTERVAL_MS);
    _timer->setSingleShot(false);
    QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] { _beep(); });
}

SoundOutput* WaitingBeepPlayer::_loaded() const {
    // The sound-effect player decodes no MP3, hence the WAV file.
    if (!_output)
        _output = make_output(asset_path(WAITING_BEEP_FILE), false);
    return _output.get();
}

void WaitingBeepPlayer::_beep() {
    if (SoundOutput* output = _loaded())
        output->play();
}

void WaitingBeepPlayer::prepare() const {
    _loaded();
}

const QSoundEffect* WaitingBeepPlayer::effect() const {
    const SoundOutput* output = _loaded();
    return output ? &output->effect() : nullptr;
}

WaitingBeepPlayer::~WaitingBeepPlayer() = default;

void WaitingBeepPlayer::start() {
    // The timer first fires after a whole interval, so this gives the beep at 0 s, before those at
    // 5 s and 10 s.
    _beep();
    // QTimer::start() on a running timer starts the period over.
    _timer->start();
}

void WaitingBeepPlayer::stop() {
    _timer->stop();
}

bool WaitingBeepPlayer::running() const {
    return _timer->isActive();
}

} // namespace nivo
