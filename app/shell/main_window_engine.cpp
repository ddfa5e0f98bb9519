// The engine under the window: its reports, and its replacement when the watchdog finds it
// wedged. The window, its screens, the history and the calls' records outlive any engine.
#include "app/shell/main_window.h"

#include "app/desktop/network_watch.h"
#include "app/engine/engine_watchdog.h"
#include "app/engine/sip_worker.h"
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

} // namespace

// Every report of an engine reaches the window through one receiver of the engine's own:
// deleting it drops, along with the connections, any report already queued for the window,
// so nothing a given-up engine said can ever reach the calls of the next one, whose call
// numbers start over.
void MainWindow::_wire_engine() {
    _engine_link = new QObject(this);
    QObject* link = _engine_link;
    SipWorker* engine = _worker;
    connect(engine, &SipWorker::registration_state_changed, link,
            [this](int code, const QString& reason, bool is_active) {
                _on_registration_state_changed(code, reason, is_active);
            });
    connect(engine, &SipWorker::error_occurred, link, [](const QString& message) {
        std::printf("[SipWorker] erro: %s\n", message.toUtf8().constData());
        std::fflush(stdout);
    });
    connect(engine, &SipWorker::call_state_changed, link,
            [this](int call_id, const QString& state, const QString& remote_uri,
                   const QString& reason) {
                _on_call_state_changed(call_id, state, remote_uri, reason);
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
    connect(engine, &SipWorker::call_failed, link,
            [this](const QString& message) { _on_call_failed(message); });
    connect(engine, &SipWorker::call_end_reason, link,
            [this](int call_id, int sip_code, const QString& reason) {
                _on_call_end_reason(call_id, sip_code, reason);
            });
    connect(engine, &SipWorker::transfer_status_changed, link,
            [this](int call_id, int status_code, const QString& reason) {
                _on_transfer_status_changed(call_id, status_code, reason);
            });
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

// A library stuck inside a call cannot be stopped, joined or deleted from outside its thread:
// the engine is left behind, and a new one takes its place with the saved account.
void MainWindow::_on_engine_stalled() {
    std::printf("[SipWorker] sem resposta há %lld ms; reiniciando o motor SIP\n",
                static_cast<long long>(_worker->ms_since_last_turn()));
    std::fflush(stdout);
    // Never "Conectado" over an engine that answers nothing.
    _show_status(QStringLiteral("error"), STALLED_TEXT);
    _update_tray_tooltip();

    _give_up_engine();
    _own_worker = std::make_unique<SipWorker>();
    _worker = _own_worker.get();
    _worker->start();
    _wire_engine();
    _replace_settings_screen();
    _connect_after_restart();
    emit engine_restarted();
}

void MainWindow::_give_up_engine() {
    SipWorker* lost = _worker;
    _watchdog->watch(nullptr);
    delete _engine_link;
    _engine_link = nullptr;
    if (_settings_screen)
        disconnect(lost, nullptr, _settings_screen, nullptr);
    // Ended while the lost engine is still the one addressed: what the call flow sends it on
    // the way (resume, unmute) waits in its queue, harmless.
    _end_calls_of_lost_engine();
    // Should it ever come back, it hangs up what it still has, unregisters and stops.
    lost->shutdown();
    _lost_workers.emplace_back(lost);
    if (_own_worker.get() == lost) {
        SipWorker* orphan = _own_worker.release();
        connect(orphan, &QThread::finished, orphan, &QObject::deleteLater);
        if (orphan->isFinished())
            orphan->deleteLater();
    }
}

// The calls of a lost engine end in the window as any call ends: each into the history, the
// call screens closed, the sounds stopped. The far ends are not told; their PBX or their own
// media time-outs end the calls there.
void MainWindow::_end_calls_of_lost_engine() {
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

// The settings page talks to the engine it was built with; a fresh page on the new engine
// takes its place (an open page reloads the saved configuration, as on every opening).
void MainWindow::_replace_settings_screen() {
    // One not built yet is built on the new engine when first asked for.
    SettingsScreen* old = _settings_screen;
    if (!old)
        return;
    const bool shown = _stack->currentWidget() == old;
    _settings_screen = new SettingsScreen(_worker);
    _stack->insertWidget(_stack->indexOf(old), _settings_screen);
    _wire_settings_screen();
    if (shown) {
        _stack->setCurrentWidget(_settings_screen);
        QTimer::singleShot(0, this, &MainWindow::_fit_settings_height);
    }
    _stack->removeWidget(old);
    // Later: it may be running a dialog of its own right now.
    old->deleteLater();
}

// As at start: the saved account connects again, unless the user had disconnected it. The
// strip keeps saying why until the new engine reports.
void MainWindow::_connect_after_restart() {
    const bool user_disconnected = _last_registration_code == -1;
    const std::optional<PabxConfig> cfg = _load_config();
    if (!cfg)
        return;
    if (!cfg->server.isEmpty() && !cfg->username.isEmpty() && !user_disconnected) {
        _connect_with_secrets(*cfg);
        return;
    }
    _show_status(QStringLiteral("unregistered"), QStringLiteral("Desconectado"));
    _update_tray_tooltip();
}

bool MainWindow::_stop_engine(QDeadlineTimer deadline) {
    _engine_stopping = true;
    // No restart in the middle of quitting: stopping takes the engine a moment.
    _watchdog->watch(nullptr);
    _worker->shutdown();
    return _worker->wait(deadline);
}

bool MainWindow::_engines_stopped() const {
    if (_worker->isRunning())
        return false;
    for (const QPointer<SipWorker>& lost : _lost_workers)
        if (lost && lost->isRunning())
            return false;
    return true;
}

} // namespace nivo
