#pragma once

#include <functional>

struct pa_context;
struct pa_threaded_mainloop;

namespace nivo {

// Tells when a sound device is plugged in or out, or the sound server's default device changes.
// The SIP library reads the device list once, when it starts or is told to read it again, and
// never hears of a headset that comes or goes: this asks the sound server (PulseAudio, or
// PipeWire's PulseAudio service) to say so. `changed` runs on the sound server client's own
// thread; it must only take note and wake whoever acts on it. Without a sound server it stays
// silent.
class PulseWatch {
public:
    explicit PulseWatch(std::function<void()> changed);
    ~PulseWatch();
    PulseWatch(const PulseWatch&) = delete;
    PulseWatch& operator=(const PulseWatch&) = delete;

    // Whether it is connected and subscribed, for the tests.
    bool watching() const;

private:
    static void on_state(pa_context* context, void* self);

    std::function<void()> _changed;
    pa_threaded_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
    bool _subscribed = false;
};

} // namespace nivo
