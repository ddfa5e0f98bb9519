// The engine under the window: its reports, and a new engine process when one dies or the
// watchdog finds it wedged. The window, its screens, the history and the calls' records
// outlive any engine process.
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/desktop/network_watch.h"
#include "app/engine/host/engine_watchdog.h"
#include "app/engine/host/sip_worker.h"
#include "app/screens/dial_screen.h"
#include "app/screens/settings_screen.h"

#include <QStackedWidget>
#include <QTimer>

#include <cstdio>

namespace nivo {

namespace {

const QString STALLED_TEXT = QStringLiteral("Motor SIP sem resposta — reiniciando...");
const QString CALLS_LOST_TEXT =
    QStringLiteral("Chamada encerrada: o motor SIP parou de responder.");
// A killed process is gone at once; its thread only has to read the end of its channel.
constexpr int ENGINE_KILL_WAIT_MS = 2000;

} // namespace

// Once, for the window's life: every engine process the worker starts reports through it. A
// lost process's reports all come before its loss (engine_lost), which ends its calls, so
// nothing it said reaches the calls of the next one, whose call numbers start over.
void MainWindow::_wire_engine() {
    QObject* link = this;
    SipWorker* engine = _worker;
    connect(engine, &SipWorker::registration_state_changed, link,
            [this](const Registration& reg) { _on_registration_state_changed(reg); });
    connect(engine, &SipWorker::error_occurred, link, [](const QString& message) {
        std::printf("[SipWorker] erro: %s\n", message.toUtf8().constData());
        std::fflush(stdout);
    });
    connect(engine, &SipWorker::call_state_changed, link,
            [this](int call_id, CallStage stage, const QString& remote_uri, const QString& reason,
                   int request_id) {
                _on_call_state_changed(call_id, stage, remote_uri, reason, request_id);
            });
    connect(
        engine, &SipWorker::incoming_call, link,
        [this](int call_id, const QString& remote_uri) { _on_incoming_call(call_id, remote_uri); });
    connect(engine, &SipWorker::call_media_active, link,
            [this](int call_id) { _on_call_media_active(call_id); });
    connect(engine, &SipWorker::call_srtp_changed, link,
            [this](int call_id, bool active) { _on_call_srtp_changed(call_id, active); });
    connect(engine, &SipWorker::audio_levels_changed, link,
            [this](int call_id, int sent, int received) {
                _on_audio_levels_changed(call_id, sent, received);
            });
    connect(engine, &SipWorker::call_failed, link, [this](int request_id, const QString& message) {
        _on_call_failed(request_id, message);
    });
    connect(engine, &SipWorker::call_end_reason, link,
            [this](int call_id, int sip_code, const QString& reason) {
                _on_call_end_reason(call_id, sip_code, reason);
            });
    connect(engine, &SipWorker::transfer_status_changed, link,
            [this](int call_id, int status_code, const QString& reason) {
                _on_transfer_status_changed(call_id, status_code, reason);
            });
    connect(engine, &SipWorker::engine_lost, link,
            [this](const QString& how) { _on_engine_lost(how); });
    _engine_clock.start();
    _watchdog->watch(engine);
    _watch_network();
}

// One watch for the window's life, whichever engine is in use when it speaks. It subscribes
// once the event loop runs, so the system bus is never in the way of the first frame.
void MainWindow::_watch_network() {
    if (_network_watch)
        return;
    _network_watch = new NetworkWatch(this);
    connect(_network_watch, &NetworkWatch::refresh_needed, this, [this] {
        if (!_engine_stopping)
            _worker->refresh_registration();
    });
    QTimer::singleShot(0, _network_watch, &NetworkWatch::start);
}

// A wedged engine (a library call that never returns, a process stopped) is killed; its
// loss, reported once its thread has reaped it, does the rest.
void MainWindow::_on_engine_stalled() {
    std::printf("[SipWorker] sem resposta há %lld ms; reiniciando o motor SIP\n",
                static_cast<long long>(_worker->ms_since_last_turn()));
    std::fflush(stdout);
    // Never "Conectado" over an engine that answers nothing.
    _show_status(QStringLiteral("error"), STALLED_TEXT);
    _update_tray_tooltip();
    _worker->kill_engine();
}

// The engine process is gone, by a fault of its own or killed as wedged: its calls end here,
// the strip says so, and a new one starts after the back-off's wait.
void MainWindow::_on_engine_lost(const QString& how) {
    if (_engine_stopping)
        return;
    std::printf("[SipWorker] motor SIP perdido (%s)\n", how.toUtf8().constData());
    std::fflush(stdout);
    _watchdog->watch(nullptr);
    _end_calls_of_lost_engine();
    const qint64 wait_ms = _restart_backoff.after_death(_engine_clock.elapsed());
    _restart_due.setRemainingTime(wait_ms);
    _restart_timer->start(static_cast<int>(wait_ms));
    _show_restart_countdown();
}

// What the strip says until the new engine reports: when it starts, if that is a while off.
void MainWindow::_show_restart_countdown() {
    const qint64 left_s = (_restart_due.remainingTime() + 999) / 1000;
    QString text = STALLED_TEXT;
    if (_restart_timer->isActive() && left_s >= 2) {
        const QString when = left_s < 60 ? QStringLiteral("%1 s").arg(left_s)
                                         : QStringLiteral("%1 min").arg((left_s + 59) / 60);
        text = QStringLiteral("Motor SIP sem resposta — reiniciando em %1...").arg(when);
        QTimer::singleShot(static_cast<int>(_restart_due.remainingTime() % 1000) + 1, this,
                           &MainWindow::_show_restart_countdown);
    }
    _show_status(QStringLiteral("error"), text);
    _update_tray_tooltip();
}

void MainWindow::_restart_engine() {
    if (_engine_stopping)
        return;
    _worker->restart();
    _engine_clock.restart();
    _watchdog->watch(_worker);
    _show_restart_countdown();
    // Muting is the window's, and outlives an engine as it outlives a call.
    if (_muted)
        _worker->set_muted(true);
    _connect_after_restart();
    emit engine_restarted();
}

// The calls of a lost engine end in the window as any call ends: each into the history, the
// call screens closed, the sounds stopped. Nothing can tell the far ends any more (the dialogs
// died with the process): an answered call ends there when its media stops coming (the far
// phone's own RTP time-out), one ringing in when the PBX's INVITE timer runs out.
void MainWindow::_end_calls_of_lost_engine() {
    // A new engine numbers its calls anew.
    _refused_calls.clear();
    _intercom_calls.clear();
    const bool had_calls = _book.busy();
    _book.hang_up_all();
    // Each end removes its call; ending one may promote another (a held call, the consultation)
    // to the active one, which the next turn ends in its turn.
    while (!_book.calls().empty())
        _apply_call_end(_book.on_disconnected(_book.calls().begin()->first, QString()));
    _book.forget_all();
    if (!had_calls)
        return;
    _go_to_dial();
    dial_screen()->show_error(CALLS_LOST_TEXT);
}

// As at start: the saved account connects again, unless the user had disconnected it. The
// strip keeps saying why until the new engine reports.
void MainWindow::_connect_after_restart() {
    const bool user_disconnected = _last_registration_state == RegistrationState::DISCONNECTED;
    if (_config_unreadable())
        return;
    if (_store->configured() && !user_disconnected) {
        _connect_saved_account();
        return;
    }
    _show_status(QStringLiteral("unregistered"), QStringLiteral("Desconectado"));
    _update_tray_tooltip();
}

bool MainWindow::_stop_engine(QDeadlineTimer deadline) {
    _engine_stopping = true;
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
