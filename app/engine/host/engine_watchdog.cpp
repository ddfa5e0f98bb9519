/*
 * Polls the watched worker's heartbeat age with a timer and emits engine_stalled() the first time
 * it reaches the threshold. The report is then held back until watch() is called again, even for
 * the same worker after a restart.
 */
#include "app/engine/host/engine_watchdog.h"

#include "app/engine/host/sip_worker.h"

#include <QTimer>

#include <algorithm>

namespace nivo {

EngineWatchdog::EngineWatchdog(QObject* parent) : QObject(parent), _timer(new QTimer(this)) {
    connect(_timer, &QTimer::timeout, this, &EngineWatchdog::_check);
    set_threshold_ms(DEFAULT_THRESHOLD_MS);
}

void EngineWatchdog::watch(SipWorker* worker) {
    _worker = worker;
    _reported = false;
    if (_worker)
        _timer->start();
    else
        _timer->stop();
}

void EngineWatchdog::set_threshold_ms(int ms) {
    _threshold_ms = std::max(ms, 1);
    // A quarter of the threshold, kept within 1 to 500 ms: 3500 gives 875, cut to 500, and 100
    // gives 25.
    _timer->setInterval(std::clamp(_threshold_ms / 4, 1, CHECK_PERIOD_MS));
}

bool EngineWatchdog::stalled() const {
    return _worker && _worker->ms_since_last_turn() >= _threshold_ms;
}

void EngineWatchdog::_check() {
    if (_reported || !stalled())
        return;
    _reported = true;
    emit engine_stalled();
}

} // namespace nivo
