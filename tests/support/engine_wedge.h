#pragma once

#include "app/engine/host/sip_worker.h"
#include "support/proc_children.h"

#include <signal.h>
#include <sys/types.h>

namespace nivo::test {

// Holds a real engine process still (SIGSTOP), as a SIP library stuck in a call that never
// returns would hold it, until released (SIGCONT). Released on destruction too.
class EngineWedge {
public:
    EngineWedge() = default;
    ~EngineWedge() { release(); }
    EngineWedge(const EngineWedge&) = delete;
    EngineWedge& operator=(const EngineWedge&) = delete;

    // Stops the worker's engine process where it is; false when it has none.
    bool wedge(const SipWorker& worker) {
        _pid = static_cast<pid_t>(worker.engine_pid());
        return _pid > 0 && ::kill(_pid, SIGSTOP) == 0;
    }

    // The process is stopped now ('T' in /proc/PID/stat).
    bool stuck() const { return _pid > 0 && process_state(_pid) == 'T'; }

    void release() {
        if (_pid > 0)
            ::kill(_pid, SIGCONT);
        _pid = 0;
    }

private:
    pid_t _pid = 0;
};

} // namespace nivo::test
