#pragma once

#include "app/engine/sip_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nivo::test {

// Holds a real engine's thread inside one turn of its loop, as a SIP library stuck in
// iterate() would, until released. Released on destruction too; the engine's hook may outlive
// this object, so what it shares with the hook lives as long as either.
class EngineWedge {
public:
    EngineWedge() : _state(std::make_shared<State>()) {}
    ~EngineWedge() { release(); }
    EngineWedge(const EngineWedge&) = delete;
    EngineWedge& operator=(const EngineWedge&) = delete;

    // From now on, the engine's next turn does not return until release().
    void wedge(SipWorker& worker) {
        {
            std::lock_guard<std::mutex> guard(_state->lock);
            _state->held = true;
        }
        worker.set_turn_hook([state = _state] {
            std::unique_lock<std::mutex> guard(state->lock);
            if (!state->held)
                return;
            state->stuck = true;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return !state->held; });
            state->stuck = false;
        });
    }

    // The engine's thread is held inside its turn now.
    bool stuck() const {
        std::lock_guard<std::mutex> guard(_state->lock);
        return _state->stuck;
    }

    void release() {
        std::lock_guard<std::mutex> guard(_state->lock);
        _state->held = false;
        _state->changed.notify_all();
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        bool stuck = false;
    };
    std::shared_ptr<State> _state;
};

} // namespace nivo::test
