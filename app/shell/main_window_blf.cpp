#include "app/look/style.h"
#include "app/screens/blf_panel.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/server/blf_worker.h"
#include "app/shell/main_window.h"

#include "app/shell/call_controller.h"
#include "app/store/config_store.h"

#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

namespace nivo {

namespace {

constexpr int PANEL_OPEN_WIDTH = 620;
constexpr int COLUMN_WIDTH = 300;
constexpr int STOP_WAIT_MS = 2000;

} // namespace

// ---------------------------------------------------------------------------------------------
// The presence feed: one client while the configuration allows it, restarted when what it was
// started with changes, and the extension panel beside the softphone.

void MainWindow::_start_blf_if_enabled() {
    _refresh_blf(false);
}

void MainWindow::_refresh_blf(bool restart_if_changed) {
    if (_config_unreadable())
        return;
    const PabxConfig& file = _store->config();
    // The token is stored under the account's user name: without one there is no token.
    if (file.server.isEmpty() || !file.blf_enabled || file.username.isEmpty()) {
        _apply_blf(file, restart_if_changed);
        return;
    }
    // The record as it is when the token is known; an unreachable credential store is said in
    // the status strip by the store's problem.
    _store->with_secrets(this, [this, restart_if_changed](const std::optional<PabxConfig>& cfg) {
        if (cfg)
            _apply_blf(*cfg, restart_if_changed);
    });
}

void MainWindow::_apply_blf(const PabxConfig& cfg, bool restart_if_changed) {
    const BlfParams params{cfg.server, cfg.nivo_token, cfg.tls_fingerprint, cfg.web_port};
    if (restart_if_changed && _blf_worker && !(_blf_params && *_blf_params == params))
        _stop_blf();
    const bool available = !cfg.nivo_token.isEmpty() && cfg.blf_enabled && !cfg.server.isEmpty();
    if (!available) {
        _blf_available = false;
        _update_header_buttons();
        if (_blf_panel && _blf_panel->isVisible())
            _toggle_blf_panel();
        _stop_blf();
        return;
    }
    blf_panel()->set_own_exten(cfg.sip_exten);
    _blf_available = true;
    _update_header_buttons();
    if (_blf_worker)
        return;
    _blf_params = params;
    _blf_worker = std::make_unique<BlfWorker>(params.server, params.token, params.fingerprint,
                                              params.web_port);
    BlfWorker* worker = _blf_worker.get();
    connect(worker, &BlfWorker::connected_changed, blf_panel(), &BlfPanel::set_connected);
    connect(worker, &BlfWorker::blf_updated, blf_panel(), &BlfPanel::set_ramais);
    connect(worker, &BlfWorker::cert_untrusted, this, &MainWindow::_on_blf_cert_untrusted);
    worker->start();
}

void MainWindow::_stop_blf() {
    if (!_blf_worker)
        return;
    BlfWorker* worker = _blf_worker.release();
    worker->stop();
    worker->disconnect(this);
    if (_blf_panel)
        worker->disconnect(_blf_panel);
    if (worker->wait(STOP_WAIT_MS)) {
        delete worker;
        return;
    }
    // Still inside a blocking step: forgotten, and deleted once its thread has ended, never
    // while it runs.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished())
        worker->deleteLater();
}

void MainWindow::_on_blf_cert_untrusted(const QString& fingerprint) {
    // Refused: the client keeps failing at its own pace and does not ask again.
    if (!_ask_trust_certificate(fingerprint))
        return;
    if (!_save_tls_fingerprint(fingerprint))
        return;
    _stop_blf();
    _start_blf_if_enabled();
}

void MainWindow::_toggle_blf_panel() {
    if (_settings_sized)
        return;
    const bool open = !blf_panel()->isVisible();
    blf_panel()->setVisible(open);
    const int h = height();
    if (open) {
        // The panel takes whatever width the user adds; the softphone column keeps its own.
        setMinimumWidth(scaled(PANEL_OPEN_WIDTH));
        setMaximumWidth(QWIDGETSIZE_MAX);
        setFixedHeight(h);
        resize(scaled(PANEL_OPEN_WIDTH), h);
    } else {
        setFixedSize(scaled(COLUMN_WIDTH), h);
    }
}

void MainWindow::_on_blf_ramal_clicked(const QString& extension) {
    // An item the feed sent without a number has nothing to dial.
    if (extension.trimmed().isEmpty())
        return;
    QWidget* current = _stack->currentWidget();
    if (_calls->book().active()) {
        if (current == _call_screen)
            _on_assisted_transfer_requested(extension);
        else if (current == _transfer_screen)
            transfer_screen()->set_target(extension);
        return;
    }
    if (current == _dial_screen || current == _history_screen)
        _on_call_requested(extension);
}

// "Capturar": the PBX's pickup code and the ringing extension, dialled as any number is, from
// a desk with no call of its own going on.
void MainWindow::_on_blf_pickup(const QString& extension) {
    if (extension.trimmed().isEmpty() || _calls->book().busy())
        return;
    _on_call_requested(_store->config().pickup_code + extension.trimmed());
}

} // namespace nivo
