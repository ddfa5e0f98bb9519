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

SoundPlayer::SoundPlayer(const QString& file_name) : _effect(std::make_unique<QSoundEffect>()) {
    // The caller decides when the ringing ends, however short the file is.
    _effect->setLoopCount(QSoundEffect::Infinite);
    // A missing file gets no source at all; an unreadable one ends in the Error status, in
    // which play() does nothing.
    const QString path = asset_path(file_name);
    if (QFileInfo(path).isFile())
        _effect->setSource(QUrl::fromLocalFile(path));
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::start() {
    // Also from the start of the file when it is already playing.
    _effect->play();
}

void SoundPlayer::stop() {
    _effect->stop();
}

bool SoundPlayer::playing() const {
    return _effect->isPlaying();
}

WaitingBeepPlayer::WaitingBeepPlayer()
    : _effect(std::make_unique<QSoundEffect>()), _timer(std::make_unique<QTimer>()) {
    // The sound-effect player decodes no MP3, hence the WAV file.
    _effect->setSource(QUrl::fromLocalFile(asset_path(WAITING_BEEP_FILE)));
    _timer->setInterval(WAITING_BEEP_INTERVAL_MS);
    _timer->setSingleShot(false);
    QObject::connect(_timer.get(), &QTimer::timeout, _effect.get(), &QSoundEffect::play);
}

WaitingBeepPlayer::~WaitingBeepPlayer() = default;

void WaitingBeepPlayer::start() {
    _effect->play();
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
