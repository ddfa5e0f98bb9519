#pragma once

#include <QList>
#include <QtGlobal>

namespace nivo {

// When an engine process that died (or was killed as wedged) is started again. The first
// deaths in a row are retried after 1, 5 and 30 s, and then every 2 minutes for as long as it
// keeps dying; a process that ran for 10 minutes was healthy, and the next death starts the
// sequence over.
class RestartBackoff {
public:
    static constexpr qint64 HEALTHY_AFTER_MS = 10 * 60 * 1000;
    static constexpr qint64 LAST_STEP_MS = 2 * 60 * 1000;

    RestartBackoff() : RestartBackoff({1000, 5000, 30000}, LAST_STEP_MS) {}
    // Other waits, same rule (the window's tests, which cannot wait minutes).
    RestartBackoff(QList<qint64> steps_ms, qint64 last_step_ms)
        : _steps_ms(std::move(steps_ms)), _last_step_ms(last_step_ms) {}

    // The process had run for `ran_ms` when it died: how long to wait before the next start.
    qint64 after_death(qint64 ran_ms);
    // Deaths counted since the last healthy run.
    int deaths() const { return _deaths; }

private:
    QList<qint64> _steps_ms;
    qint64 _last_step_ms;
    int _deaths = 0;
};

} // namespace nivo
