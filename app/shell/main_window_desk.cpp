// What a desk phone did that the window does too: "Não perturbe", intercom calls answered by
// themselves, picking up a colleague's ringing call, and being driven from the rest of the
// desktop (the command line and the session bus).
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"
#include "app/screens/call_screen.h"
#include "app/shell/tray.h"
#include "app/store/history.h"

#include "app/look/sounds.h"

#include <QDateTime>
#include <QPushButton>
#include <QTimer>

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
    _send_incoming_policy();
}

void MainWindow::_send_incoming_policy() {
    IncomingPolicy policy;
    policy.do_not_disturb = do_not_disturb();
    policy.auto_answer_intercom = _store->config().auto_answer_intercom;
    _worker->set_incoming_policy(policy);
}

bool MainWindow::do_not_disturb() const {
    return _dnd_btn->isChecked();
}

// The user's switch, from the header or the tray: kept in the file, so it outlives a restart.
void MainWindow::_set_do_not_disturb(bool on) {
    if (const std::optional<ConfigError> refused =
            _store->update([on](PabxConfig& cfg) { cfg.do_not_disturb = on; })) {
        // The switch shows what the file holds: back as it was, and the strip says why.
        std::printf("[Config] erro: %s\n", refused->message().toUtf8().constData());
        std::fflush(stdout);
        _show_status(QStringLiteral("error"), QStringLiteral("Erro: ") + refused->message());
        on = !on;
    }
    _show_do_not_disturb(on);
    _send_incoming_policy();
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

// While the user does not want calls, one that comes is refused at once (486 Busy Here): no
// ringtone, no screen. It is kept among the missed calls with the reason, and counted on the
// tray's badge, without a notification of its own. The engine refuses it before anything
// rings (incoming_refused); this is for a call that came in the moment the switch was turned
// on, before the engine heard of it.
bool MainWindow::_refused_by_do_not_disturb(int call_id, const QString& number) {
    // The switch shows what the file holds (a switch the file refused went back), so a call
    // reads no file to know.
    if (!do_not_disturb())
        return false;
    _worker->reject_call(call_id);
    _refused_calls.insert(call_id);
    _on_incoming_refused(number);
    return true;
}

void MainWindow::_on_incoming_refused(const QString& number) {
    add_record(number, QString(), QStringLiteral("missed"), 0, QDateTime::currentSecsSinceEpoch(),
               DND_TEXT);
    _set_missed_calls(missed_call_count() + 1);
    _announce_call(QStringLiteral("Chamada recusada (não perturbe) de ") + number);
}

// ---------------------------------------------------------------------------------------------
// Intercom

void MainWindow::_wire_intercom() {
    connect(_worker, &SipWorker::intercom_call, this,
            [this](int call_id, int after_s, bool answered) {
                _intercom_calls[call_id] = Intercom{after_s, answered};
            });
    connect(_worker, &SipWorker::incoming_refused, this, [this](int, const QString& remote_uri) {
        _on_incoming_refused(CallBook::extract_number(remote_uri));
    });
}

// An intercom call ringing in is answered by itself after the PBX's delay, with a short beep,
// when the user wants that, nothing else is going on and "Não perturbe" is off (which refused
// the call already): the seconds to wait, or nothing for a call that rings as any other. One
// the engine answered at once, without ringing, is answered here at once too.
std::optional<int> MainWindow::_intercom_answer_delay(int call_id) {
    const auto marked = _intercom_calls.find(call_id);
    if (marked == _intercom_calls.end())
        return std::nullopt;
    const Intercom intercom = marked->second;
    _intercom_calls.erase(marked);
    if (intercom.answered)
        return 0;
    if (!_store->config().auto_answer_intercom || _book.busy())
        return std::nullopt;
    return intercom.after_s;
}

// Answered or refused by hand before the delay, the call is the user's.
void MainWindow::_answer_intercom_after(int call_id, int after_s) {
    const auto answer = [this, call_id] {
        if (_book.incoming() != call_id || _book.active())
            return;
        _waiting_beep->start();
        _waiting_beep->stop(); // one beep, not the call-waiting's every five seconds
        _on_incoming_accepted();
    };
    if (after_s <= 0)
        answer();
    else
        QTimer::singleShot(after_s * 1000, this, answer);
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
        if (_book.incoming())
            _on_incoming_accepted();
        return;
    case Action::REJECT:
        if (_book.incoming())
            _on_incoming_rejected();
        return;
    case Action::HANG_UP:
        if (_book.active())
            _on_hangup_clicked();
        return;
    case Action::MUTE:
        if (_book.active()) {
            call_screen()->set_mute_checked(!_muted);
            _on_mute_toggled(!_muted);
        }
        return;
    }
}

void MainWindow::handle_remote_line(const QString& line) {
    if (const std::optional<Request> request = read_remote_line(line))
        handle_request(*request);
}

} // namespace nivo
