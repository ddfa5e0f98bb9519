#pragma once

#include <QtGlobal>

namespace nivo {

// When an engine process that died (or was killed as wedged) is started again. The first
// deaths in a row are retried after 1, 5 and 30 s, and then every 2 minutes for as long as it
// keeps dying; a process that ran for 10 minutes was healthy, and the next death starts the
// sequence over.
class RestartBackoff {
public:
    static constexpr qint64 HEALTHY_AFTER_MS = 10 * 60 * 1000;
    static constexpr qint64 STEPS_MS[] = {1000, 5000, 30000};
    static constexpr qint64 LAST_STEP_MS = 2 * 60 * 1000;

    // The process had run for `ran_ms` when it died: how long to wait before the next start.
    qint64 after_death(qint64 ran_ms);
    // Deaths counted since the last healthy run.
    int deaths() const { return _deaths; }

private:
    int _deaths = 0;
};

} // namespace nivo
