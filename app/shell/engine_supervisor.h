#pragma once

#include "app/engine/host/engine_restart.h"
#include "app/engine/host/registration.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <optional>

class QTimer;

namespace nivo {

class ConfigStore;
class EngineWatchdog;
class NetworkWatch;
class SipWorker;

// Keeps an engine process running under the window, with no widget of its own: it watches the
// engine's heartbeat and kills a wedged process, starts a new one after a lost one (the
// back-off's wait, said as a countdown), connects the saved account again unless the user had
// disconnected it, registers again when the network comes back or the machine wakes, and
// stops the engine when the program quits. The window ends the lost engine's calls and shows
// what it is told.
class EngineSupervisor : public QObject {
    Q_OBJECT
public:
    // The worker and the store stay their owners'.
    EngineSupervisor(SipWorker* worker, ConfigStore* store, QObject* parent = nullptr);
    ~EngineSupervisor() override;

    // Watches the engine's heartbeat, and the network and sleep events (their watch
    // subscribes once the event loop runs, so the system bus is never in the way of a start).
    void start_watching();
    // How long a dead engine process waits to be started again (tests: shorter waits).
    void set_restart_backoff(const RestartBackoff& backoff) { _backoff = backoff; }
    EngineWatchdog* watchdog() const { return _watchdog; }
    // Tells when the registration needs making again (network back, machine awake).
    NetworkWatch* network_watch() const { return _network_watch; }

    // Connects the saved account, once its secrets are known, if one is set up and readable.
    void connect_saved_account();

    // The quit sequence: no restart from now on; the engine hangs up, unregisters and stops
    // before the deadline, or is killed. False when even that did not end it.
    bool stop(QDeadlineTimer deadline);
    bool stopping() const { return _stopping; }

signals:
    // The strip's word for the engine while it is wedged, lost or about to start again, with
    // the countdown to the next start when that is a while off.
    void status_changed(const QString& text);
    // The engine process is gone (dead, or killed as wedged): its calls are over.
    void lost();
    // A new engine process was started in place of the lost one, and asked to connect the
    // saved account (when the user had not disconnected it).
    void restarted();
    // The user had disconnected, or nothing is set up: the new engine stays without account.
    void left_disconnected();

private:
    void _on_stalled();
    void _on_lost(const QString& how);
    void _show_countdown();
    void _restart();

    SipWorker* _worker;
    ConfigStore* _store;
    EngineWatchdog* _watchdog = nullptr;
    NetworkWatch* _network_watch = nullptr;
    // Since the engine process in use was started; when the next one starts after a loss.
    QElapsedTimer _clock;
    RestartBackoff _backoff;
    QTimer* _restart_timer = nullptr;
    QDeadlineTimer _restart_due;
    // The last registration the engine reported, if any; a disconnect by the user outlives a
    // restart of the engine.
    std::optional<RegistrationState> _last_registration;
    bool _stopping = false;
};

} // namespace nivo
