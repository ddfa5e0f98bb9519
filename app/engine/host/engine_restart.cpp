/*
 * Counts engine deaths since the last healthy run and turns the count into a wait.
 */
#include "app/engine/host/engine_restart.h"

namespace nivo {

qint64 RestartBackoff::after_death(qint64 ran_ms) {
    if (ran_ms >= HEALTHY_AFTER_MS)
        _deaths = 0;
    // Taken before the increment: with the default waits the first death gets step 0, 1000 ms, and
    // the fourth gets step 3, past the list, so the last wait.
    const int step = _deaths++;
    return step < _steps_ms.size() ? _steps_ms.at(step) : _last_step_ms;
}

} // namespace nivo
