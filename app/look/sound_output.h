#pragma once

#include <QString>

class QSoundEffect;

namespace nivo {

// One sound of the sound module (libnivo_sounds.so), which holds the program's only use of Qt
// Multimedia. That library and the sound server's client it brings are loaded when the first
// sound is prepared, after the first frame, not at every start before it.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // From the start of the file, also when it is already playing.
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual bool playing() const = 0;
    virtual const QSoundEffect& effect() const = 0;

    // Where the next play() sounds: on the output device the sound system names `name` (its
    // description, as the device lists show it), or on the default output when no device bears
    // that name now or the name is empty. Asked again at every play, so a device plugged in
    // since is found.
    enum class Route { DEVICE, DEFAULT_OUTPUT };
    virtual Route route_to(const QString& name) = 0;
    // Whether the device of that name is the system's default output itself.
    virtual bool is_default_output(const QString& name) const = 0;
};

// The module's entry, nivo_sound_output: the file at `path` (nothing to play when it is empty)
// on the system's default output, played once or, `endless`, until stopped. The caller owns it.
using MakeSoundOutput = SoundOutput* (*)(const QString& path, bool endless);

} // namespace nivo
