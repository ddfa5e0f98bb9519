#include "app/ui/sounds.h"

#include "app/assets.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

namespace nivo {

namespace {

const QString WAITING_BEEP_FILE = QStringLiteral("waiting_beep.wav");
constexpr int WAITING_BEEP_INTERVAL_MS = 5000;

} // namespace

SoundPlayer::SoundPlayer(const QString& file_name)
    : _output(std::make_unique<QAudioOutput>()), _player(std::make_unique<QMediaPlayer>()) {
    _player->setAudioOutput(_output.get());
    // The caller decides when the ringing ends, however short the file is.
    _player->setLoops(QMediaPlayer::Infinite);

    // Asked to play a file it cannot read, the GStreamer player claims to be playing, and the
    // next stop() then blocks the caller for a second. Such a file is never played: a missing
    // one is known now and gets no source at all, an undecodable one once the player has said
    // so (which it does soon after the source is set, long before a call rings).
    const QString path = asset_path(file_name);
    _playable = QFileInfo(path).isFile();
    if (!_playable)
        return;
    QObject::connect(_player.get(), &QMediaPlayer::mediaStatusChanged, _player.get(),
                     [this](QMediaPlayer::MediaStatus status) {
                         if (status == QMediaPlayer::InvalidMedia)
                             _playable = false;
                     });
    _player->setSource(QUrl::fromLocalFile(path));
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::start() {
    if (!_playable)
        return;
    _player->setPosition(0);
    _player->play();
}

void SoundPlayer::stop() {
    _player->stop();
    _player->setPosition(0);
}

bool SoundPlayer::playing() const {
    return _player->playbackState() == QMediaPlayer::PlayingState;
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
