#include "app/shell/engine_supervisor.h"

#include "app/base/logging.h"

#include "app/desktop/network_watch.h"
#include "app/engine/host/engine_watchdog.h"
#include "app/engine/host/sip_worker.h"
#include "app/store/config_store.h"

#include <QTimer>

namespace nivo {

namespace {

const QString STALLED_TEXT = QStringLiteral("Motor SIP sem resposta — reiniciando...");
// A killed process is gone at once; its thread only has to read the end of its channel.
constexpr int ENGINE_KILL_WAIT_MS = 2000;

} // namespace

EngineSupervisor::EngineSupervisor(SipWorker* worker, ConfigStore* store, QObject* parent)
    : QObject(parent), _worker(worker), _store(store) {
    _watchdog = new EngineWatchdog(this);
    connect(_watchdog, &EngineWatchdog::engine_stalled, this, &EngineSupervisor::_on_stalled);
    _restart_timer = new QTimer(this);
    _restart_timer->setSingleShot(true);
    connect(_restart_timer, &QTimer::timeout, this, &EngineSupervisor::_restart);
    // Once, for the supervisor's life: every engine process the worker starts reports through
    // it. A lost process's reports all come before its loss.
    connect(_worker, &SipWorker::engine_lost, this, &EngineSupervisor::_on_lost);
    connect(_worker, &SipWorker::registration_state_changed, this,
            [this](const Registration& reg) { _last_registration = reg.state; });
}

EngineSupervisor::~EngineSupervisor() = default;

void EngineSupervisor::start_watching() {
    _clock.start();
    _watchdog->watch(_worker);
    if (_network_watch)
        return;
    _network_watch = new NetworkWatch(this);
    connect(_network_watch, &NetworkWatch::refresh_needed, this, [this] {
        if (!_stopping)
            _worker->refresh_registration();
    });
    QTimer::singleShot(0, _network_watch, &NetworkWatch::start);
}

// The secrets may still be on their way from the credential store: the account connects once
// they are there, as it is then. An unreachable store is said by the store's own problem.
void EngineSupervisor::connect_saved_account() {
    if (_store->problem() && _store->problem()->source() == ConfigError::Source::File)
        return;
    if (!_store->configured())
        return;
    _store->with_secrets(this, [this](const std::optional<PabxConfig>& cfg) {
        if (cfg && !cfg->server.isEmpty() && !cfg->username.isEmpty())
            _worker->connect_account(*cfg);
    });
}

// A wedged engine (a library call that never returns, a process stopped) is killed; its
// loss, reported once its thread has reaped it, does the rest.
void EngineSupervisor::_on_stalled() {
    qCWarning(log_engine, "sem resposta há %lld ms; reiniciando o motor SIP",
              static_cast<long long>(_worker->ms_since_last_turn()));
    // Never "Conectado" over an engine that answers nothing.
    emit status_changed(STALLED_TEXT);
    _worker->kill_engine();
}

// The engine process is gone, by a fault of its own or killed as wedged: its calls end in the
// window, and a new one starts after the back-off's wait.
void EngineSupervisor::_on_lost(const QString& how) {
    if (_stopping)
        return;
    qCWarning(log_engine, "motor SIP perdido (%s)", qUtf8Printable(how));
    _watchdog->watch(nullptr);
    emit lost();
    const qint64 wait_ms = _backoff.after_death(_clock.elapsed());
    _restart_due.setRemainingTime(wait_ms);
    _restart_timer->start(static_cast<int>(wait_ms));
    _show_countdown();
}

// What the strip says until the new engine reports: when it starts, if that is a while off.
void EngineSupervisor::_show_countdown() {
    const qint64 left_s = (_restart_due.remainingTime() + 999) / 1000;
    QString text = STALLED_TEXT;
    if (_restart_timer->isActive() && left_s >= 2) {
        const QString when = left_s < 60 ? QStringLiteral("%1 s").arg(left_s)
                                         : QStringLiteral("%1 min").arg((left_s + 59) / 60);
        text = QStringLiteral("Motor SIP sem resposta — reiniciando em %1...").arg(when);
        QTimer::singleShot(static_cast<int>(_restart_due.remainingTime() % 1000) + 1, this,
                           &EngineSupervisor::_show_countdown);
    }
    emit status_changed(text);
}

void EngineSupervisor::_restart() {
    if (_stopping)
        return;
    _worker->restart();
    _clock.restart();
    _watchdog->watch(_worker);
    _show_countdown();
    // As at start: the saved account connects again, unless the user had disconnected it. The
    // strip keeps saying why until the new engine reports.
    const bool user_disconnected = _last_registration == RegistrationState::DISCONNECTED;
    const bool readable =
        !(_store->problem() && _store->problem()->source() == ConfigError::Source::File);
    if (readable) {
        if (_store->configured() && !user_disconnected)
            connect_saved_account();
        else
            emit left_disconnected();
    }
    emit restarted();
}

bool EngineSupervisor::stop(QDeadlineTimer deadline) {
    _stopping = true;
    // No restart in the middle of quitting.
    _restart_timer->stop();
    _watchdog->watch(nullptr);
    _worker->shutdown();
    if (_worker->wait(deadline))
        return true;
    // Wedged, or slow to say goodbye to the registrar: killed, and reaped by its thread.
    _worker->kill_engine();
    return _worker->wait(QDeadlineTimer(ENGINE_KILL_WAIT_MS));
}

} // namespace nivo
