// What a desk phone did that the window does too: "Não perturbe" (its switch; the engine and
// the call controller refuse the calls) and being driven from the rest of the desktop (the
// command line and the session bus).
#include "app/shell/main_window.h"

#include "app/base/logging.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"
#include "app/screens/call_screen.h"
#include "app/shell/call_controller.h"
#include "app/shell/tray.h"

#include <QPushButton>

namespace nivo {

namespace {

const QString DND_TEXT = QStringLiteral("Não perturbe");
const QString DND_OFF_ICON = QStringLiteral("🔔");
const QString DND_ON_ICON = QStringLiteral("🔕");

} // namespace

// ---------------------------------------------------------------------------------------------
// Não perturbe

void MainWindow::_wire_do_not_disturb() {
    connect(_dnd_btn, &QPushButton::toggled, this, &MainWindow::_set_do_not_disturb);
    connect(_tray, &Tray::do_not_disturb_toggled, this, &MainWindow::_set_do_not_disturb);
    _show_do_not_disturb(_store->config().do_not_disturb);
}

bool MainWindow::do_not_disturb() const {
    return _dnd_btn->isChecked();
}

// The user's switch, from the header or the tray: kept in the file, so it outlives a restart.
void MainWindow::_set_do_not_disturb(bool on) {
    if (const std::optional<ConfigError> refused =
            _store->update([on](PabxConfig& cfg) { cfg.do_not_disturb = on; })) {
        // The switch shows what the file holds: back as it was, and the strip says why.
        _show_refused_save(*refused);
        on = !on;
    }
    _show_do_not_disturb(on);
}

void MainWindow::_show_do_not_disturb(bool on) {
    {
        const QSignalBlocker blocker(_dnd_btn);
        _dnd_btn->setChecked(on);
    }
    _dnd_btn->setText(on ? DND_ON_ICON : DND_OFF_ICON);
    _dnd_btn->setToolTip(on ? QStringLiteral("Não perturbe: ativado")
                            : QStringLiteral("Não perturbe: desativado"));
    _tray->set_do_not_disturb(on);
    _calls->set_do_not_disturb(on);
    // The strip and the tray's tool tip say it while registered (and the registration's reports
    // keep saying it, _on_registration_state_changed).
    if (_worker->last_registration().is_active() && _config_problem.isEmpty()) {
        if (on)
            _show_status(QStringLiteral("dnd"), DND_TEXT);
        else
            _show_status(QStringLiteral("registered"), QStringLiteral("Conectado"));
        _update_tray_tooltip();
    }
}

// ---------------------------------------------------------------------------------------------
// Control from the desktop

// What a later start of the program, a desktop shortcut or a script on the session bus asks.
// Each request does what its button does, and only when that button would do something: no
// call ringing, nothing answered; a request that fits nothing changes nothing, and only
// "--desligar" ends a call.
void MainWindow::handle_request(const Request& request) {
    using Action = Request::Action;
    switch (request.action) {
    case Action::OPEN:
    case Action::SHOW:
        _show_from_tray();
        return;
    case Action::IN_TRAY:
        return; // already running: where it is
    case Action::LINK:
        open_link(request.argument);
        return;
    case Action::DIAL:
        open_link(QStringLiteral("tel:") + request.argument);
        return;
    case Action::ANSWER:
        if (_calls->book().incoming())
            _on_incoming_accepted();
        return;
    case Action::REJECT:
        if (_calls->book().incoming())
            _on_incoming_rejected();
        return;
    case Action::HANG_UP:
        if (_calls->book().active())
            _on_hangup_clicked();
        return;
    case Action::MUTE:
        if (_calls->book().active()) {
            const bool muted = !_calls->muted();
            call_screen()->set_mute_checked(muted);
            _on_mute_toggled(muted);
        }
        return;
    }
}

void MainWindow::handle_remote_line(const QString& line) {
    if (const std::optional<Request> request = read_remote_line(line))
        handle_request(*request);
}

} // namespace nivo
