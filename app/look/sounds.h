#pragma once

#include <QString>

#include <memory>

class QSoundEffect;
class QTimer;

namespace nivo {

class SoundOutput;

// Plays one WAV file of the assets folder in an endless loop until it is stopped: the ringtone
// and the ringback. The audio back end and the file are loaded on first use or by prepare(),
// never by the constructor: a window that builds its players must not wait for them. It goes to
// the system's default output, whatever device the calls use. A missing or unreadable file
// leaves it silent; nothing is reported. A sound module that cannot be loaded
// (app/look/sound_output.h) leaves it silent too, and is reported once on the error output. The
// sound-effect player is used rather than the media player, whose GStreamer pipeline in Qt 6.4
// can deadlock the thread that gives it a file.
class SoundPlayer {
public:
    explicit SoundPlayer(const QString& file_name);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Loads the file now, so that the first start() sounds without a delay.
    void prepare() const;
    // Plays from the start of the file, also when it is already playing.
    void start();
    // Silences it and rewinds, so that the next start() begins at the start of the file.
    void stop();

    // Whether the sound is playing (a file it cannot play is never started).
    bool playing() const;

    // From the next start() on, the sound also plays on the output device of this name (as
    // the device lists name it), beside the default output: the ringtone on the speakers of a
    // user whose calls go to a headset. Not when that device is absent or is the default output
    // itself (which already plays it). Empty: the default output alone.
    void also_play_on(const QString& device_name);
    // Whether the sound is playing on that second device now.
    bool playing_on_second_device() const;
    // Null when the sound module could not be loaded.
    const QSoundEffect* effect() const;

private:
    SoundOutput* _loaded() const;

    QString _file_name;
    mutable std::unique_ptr<SoundOutput> _output;
    QString _second_device;
    std::unique_ptr<SoundOutput> _second;
};

// Announces a second incoming call during a conversation: one short beep at once, then one
// every 5 s until stopped. Loaded lazily, as SoundPlayer is.
class WaitingBeepPlayer {
public:
    WaitingBeepPlayer();
    ~WaitingBeepPlayer();
    WaitingBeepPlayer(const WaitingBeepPlayer&) = delete;
    WaitingBeepPlayer& operator=(const WaitingBeepPlayer&) = delete;

    void prepare() const;
    // Beeps now and starts the 5 s period over, also when it is already running.
    void start();
    // No further beep; one that is sounding now plays to its end.
    void stop();

    // True from start() until stop().
    bool running() const;
    // Null when the sound module could not be loaded.
    const QSoundEffect* effect() const;
    const QTimer& timer() const { return *_timer; }

private:
    SoundOutput* _loaded() const;
    void _beep();

    mutable std::unique_ptr<SoundOutput> _output;
    std::unique_ptr<QTimer> _timer;
};

} // namespace nivo
