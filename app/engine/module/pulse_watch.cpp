/*
 * Runs a PulseAudio client on its own thread and turns its device events into calls of `_changed`.
 * The constructor prepares the context and starts the loop; once the context is ready, on_state
 * subscribes, and the callback it installs filters the events. If a setup step fails, the object
 * stays inert and watching() returns false.
 */
#include "app/engine/module/pulse_watch.h"

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <utility>

namespace nivo {

PulseWatch::PulseWatch(std::function<void()> changed) : _changed(std::move(changed)) {
    _loop = pa_threaded_mainloop_new();
    if (!_loop)
        return;
    _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), "NIVO DEZUD devices");
    if (!_context)
        return;
    // Set before connecting, so no state change is missed; the loop's thread does not run yet, so
    // no lock is needed.
    pa_context_set_state_callback(_context, &PulseWatch::on_state, this);
    // No autospawn: a session without a sound server gets none started by this.
    if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return;
    pa_threaded_mainloop_start(_loop);
}

PulseWatch::~PulseWatch() {
    // Stopping joins the thread, so it must be called without the lock; afterwards no callback can
    // run and the teardown needs no locking. The loop is freed last because the context uses its
    // API.
    if (_loop)
        pa_threaded_mainloop_stop(_loop);
    if (_context) {
        pa_context_set_state_callback(_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(_context, nullptr, nullptr);
        pa_context_disconnect(_context);
        pa_context_unref(_context);
    }
    if (_loop)
        pa_threaded_mainloop_free(_loop);
}

bool PulseWatch::watching() const {
    if (!_loop)
        return false;
    // on_state writes `_subscribed` on the loop's thread under this same lock.
    pa_threaded_mainloop_lock(_loop);
    const bool on = _subscribed;
    pa_threaded_mainloop_unlock(_loop);
    return on;
}

// On the client's thread, with its lock held.
void PulseWatch::on_state(pa_context* context, void* self) {
    auto* watch = static_cast<PulseWatch*>(self);
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        return;
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
            // One value packs both parts: a source removed is 0x21, facility 1 and kind 0x20, and
            // is passed on; a sink changed is 0x10 and is dropped.
            const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // A device's own changes (its volume, say) come many a second and change no list;
            // the server's change is a new default device.
            const bool device_came_or_went = (facility == PA_SUBSCRIPTION_EVENT_SINK ||
                                              facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                                             kind != PA_SUBSCRIPTION_EVENT_CHANGE;
            if (device_came_or_went || facility == PA_SUBSCRIPTION_EVENT_SERVER)
                static_cast<PulseWatch*>(data)->_changed();
        },
        watch);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
        // Drops only this reference; the request itself goes on.
        pa_operation_unref(op);
        watch->_subscribed = true;
    }
}

} // namespace nivo
