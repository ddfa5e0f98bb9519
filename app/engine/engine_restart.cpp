/*
 * Steps through a table of growing waits by a count that one long run resets.
 */
#include "app/engine/engine_restart.h"

#include <iterator>

namespace nivo {

qint64 RestartBackoff::after_death(qint64 ran_ms) {
    if (ran_ms >= HEALTHY_AFTER_MS)
        _deaths = 0;
    // The count before this death is the index: the first reads 1000, the fourth gets
    // LAST_STEP_MS.
    const int step = _deaths++;
    return step < static_cast<int>(std::size(STEPS_MS)) ? STEPS_MS[step] : LAST_STEP_MS;
}

} // namespace nivo
