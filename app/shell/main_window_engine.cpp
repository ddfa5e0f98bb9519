// The engine under the window: its reports, and a new engine process when one dies or the
// watchdog finds it wedged. The window, its screens, the history and the calls' records
// outlive any engine process.
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"
#include "app/screens/dial_screen.h"
#include "app/screens/settings_screen.h"
#include "app/shell/call_controller.h"
#include "app/shell/engine_supervisor.h"

#include <QStackedWidget>
#include <QTimer>

#include <cstdio>

namespace nivo {

namespace {

const QString CALLS_LOST_TEXT =
    QStringLiteral("Chamada encerrada: o motor SIP parou de responder.");

} // namespace

// Once, for the window's life: every engine process the worker starts reports through it. A
// lost process's reports all come before its loss (engine_lost), which ends its calls, so
// nothing it said reaches the calls of the next one, whose call numbers start over. The calls'
// own reports go to the call controller.
void MainWindow::_wire_engine() {
    QObject* link = this;
    SipWorker* engine = _worker;
    connect(engine, &SipWorker::registration_state_changed, link,
            [this](const Registration& reg) { _on_registration_state_changed(reg); });
    connect(engine, &SipWorker::error_occurred, link, [](const QString& message) {
        std::printf("[SipWorker] erro: %s\n", message.toUtf8().constData());
        std::fflush(stdout);
    });
    // The engine's keeper: the window ends a lost engine's calls and shows what it says.
    connect(_supervisor, &EngineSupervisor::lost, this, &MainWindow::_end_calls_of_lost_engine);
    connect(_supervisor, &EngineSupervisor::status_changed, this, [this](const QString& text) {
        _show_status(QStringLiteral("error"), text);
        _update_tray_tooltip();
    });
    connect(_supervisor, &EngineSupervisor::left_disconnected, this, [this] {
        _show_status(QStringLiteral("unregistered"), QStringLiteral("Desconectado"));
        _update_tray_tooltip();
    });
    connect(_supervisor, &EngineSupervisor::restarted, this, [this] {
        // Muting is the window's, and outlives an engine as it outlives a call.
        if (_calls->muted())
            _worker->set_muted(true);
        emit engine_restarted();
    });
    _supervisor->start_watching();
}

// The calls of a lost engine end in the window as any call ends: each into the history, the
// call screens closed, the sounds stopped. Nothing can tell the far ends any more (the dialogs
// died with the process): an answered call ends there when its media stops coming (the far
// phone's own RTP time-out), one ringing in when the PBX's INVITE timer runs out.
void MainWindow::_end_calls_of_lost_engine() {
    if (!_calls->end_all_calls())
        return;
    _go_to_dial();
    dial_screen()->show_error(CALLS_LOST_TEXT);
}

bool MainWindow::_stop_engine(QDeadlineTimer deadline) {
    return _supervisor->stop(deadline);
}

void MainWindow::set_restart_backoff(const RestartBackoff& backoff) {
    _supervisor->set_restart_backoff(backoff);
}

EngineWatchdog* MainWindow::engine_watchdog() const {
    return _supervisor->watchdog();
}

NetworkWatch* MainWindow::network_watch() const {
    return _supervisor->network_watch();
}

} // namespace nivo
