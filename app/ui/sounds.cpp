#include "app/ui/sounds.h"

#include "app/assets.h"

#include <QFileInfo>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

namespace nivo {

namespace {

const QString WAITING_BEEP_FILE = QStringLiteral("waiting_beep.wav");
constexpr int WAITING_BEEP_INTERVAL_MS = 5000;

} // namespace

SoundPlayer::SoundPlayer(const QString& file_name) : _file_name(file_name) {}

QSoundEffect& SoundPlayer::_loaded() const {
    if (_effect)
        return *_effect;
    _effect = std::make_unique<QSoundEffect>();
    // The caller decides when the ringing ends, however short the file is.
    _effect->setLoopCount(QSoundEffect::Infinite);
    // A missing file gets no source at all; an unreadable one ends in the Error status, in
    // which play() does nothing.
    const QString path = asset_path(_file_name);
    if (QFileInfo(path).isFile())
        _effect->setSource(QUrl::fromLocalFile(path));
    return *_effect;
}

void SoundPlayer::prepare() const {
    _loaded();
}

const QSoundEffect& SoundPlayer::effect() const {
    return _loaded();
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::start() {
    // Also from the start of the file when it is already playing.
    _loaded().play();
}

void SoundPlayer::stop() {
    // Never loaded, never sounded.
    if (_effect)
        _effect->stop();
}

bool SoundPlayer::playing() const {
    return _effect && _effect->isPlaying();
}

WaitingBeepPlayer::WaitingBeepPlayer() : _timer(std::make_unique<QTimer>()) {
    _timer->setInterval(WAITING_BEEP_INTERVAL_MS);
    _timer->setSingleShot(false);
    QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] { _loaded().play(); });
}

QSoundEffect& WaitingBeepPlayer::_loaded() const {
    if (!_effect) {
        _effect = std::make_unique<QSoundEffect>();
        // The sound-effect player decodes no MP3, hence the WAV file.
        _effect->setSource(QUrl::fromLocalFile(asset_path(WAITING_BEEP_FILE)));
    }
    return *_effect;
}

void WaitingBeepPlayer::prepare() const {
    _loaded();
}

const QSoundEffect& WaitingBeepPlayer::effect() const {
    return _loaded();
}

WaitingBeepPlayer::~WaitingBeepPlayer() = default;

void WaitingBeepPlayer::start() {
    _loaded().play();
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
