// The call flow: joins the engine's call reports to the call, incoming and dial screens, the
// sounds, the call timer and the history.
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/desktop/call_notification.h"
#include "app/engine/host/sip_worker.h"
#include "app/engine/wire/call_stage.h"
#include "app/look/sounds.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/store/history.h"

#include <QGuiApplication>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

namespace nivo {

namespace {

constexpr int INCOMING_NOTICE_MS = 8000;
constexpr int MISSED_NOTICE_MS = 8000;

} // namespace

// The call screens, each wired to the call flow when first built; the engine's reports are
// wired with the engine (_wire_engine).
CallScreen* MainWindow::call_screen() {
    if (!_call_screen) {
        _call_screen = new CallScreen;
        _add_screen(_call_screen);
        connect(_call_screen, &CallScreen::hangup_requested, this, &MainWindow::_on_hangup_clicked);
        connect(_call_screen, &CallScreen::mute_toggled, this, &MainWindow::_on_mute_toggled);
        connect(_call_screen, &CallScreen::hold_toggled, this, &MainWindow::_on_hold_toggled);
        connect(_call_screen, &CallScreen::swap_requested, this, &MainWindow::_on_swap_requested);
        connect(_call_screen, &CallScreen::dtmf_requested, this,
                [this] { _stack->setCurrentWidget(dtmf_screen()); });
        connect(_call_screen, &CallScreen::transfer_requested, this, [this] {
            if (_book.active())
                _stack->setCurrentWidget(transfer_screen());
        });
        connect(_call_screen, &CallScreen::use_device_requested, this,
                &MainWindow::_use_wanted_devices);
    }
    return _call_screen;
}

IncomingScreen* MainWindow::incoming_screen() {
    if (!_incoming_screen) {
        _incoming_screen = new IncomingScreen;
        _add_screen(_incoming_screen);
        connect(_incoming_screen, &IncomingScreen::accepted, this,
                &MainWindow::_on_incoming_accepted);
        connect(_incoming_screen, &IncomingScreen::rejected, this,
                &MainWindow::_on_incoming_rejected);
    }
    return _incoming_screen;
}

DtmfScreen* MainWindow::dtmf_screen() {
    if (!_dtmf_screen) {
        _dtmf_screen = new DtmfScreen;
        _add_screen(_dtmf_screen);
        connect(_dtmf_screen, &DtmfScreen::digit_sent, this, &MainWindow::_on_dtmf_digit_sent);
        connect(_dtmf_screen, &DtmfScreen::back_requested, this,
                [this] { _stack->setCurrentWidget(call_screen()); });
    }
    return _dtmf_screen;
}

TransferScreen* MainWindow::transfer_screen() {
    if (!_transfer_screen) {
        _transfer_screen = new TransferScreen;
        _add_screen(_transfer_screen);
        connect(_transfer_screen, &TransferScreen::back_requested, this,
                [this] { _stack->setCurrentWidget(call_screen()); });
        connect(_transfer_screen, &TransferScreen::blind_requested, this,
                &MainWindow::_on_blind_transfer_requested);
        connect(_transfer_screen, &TransferScreen::assisted_requested, this,
                &MainWindow::_on_assisted_transfer_requested);
    }
    return _transfer_screen;
}

ConsultScreen* MainWindow::consult_screen() {
    if (!_consult_screen) {
        _consult_screen = new ConsultScreen;
        _add_screen(_consult_screen);
        connect(_consult_screen, &ConsultScreen::complete_requested, this,
                &MainWindow::_on_consult_complete);
        connect(_consult_screen, &ConsultScreen::cancel_requested, this,
                &MainWindow::_on_consult_cancel);
    }
    return _consult_screen;
}

// ---------------------------------------------------------------------------------------------
// User actions

void MainWindow::_on_call_requested(const QString& number) {
    if (!_worker->last_registration().is_active()) {
        _stack->setCurrentWidget(dial_screen());
        dial_screen()->show_error(QStringLiteral("Sem registro SIP. Conecte-se primeiro."));
        return;
    }
    call_screen()->set_call_info(number, QString());
    _stack->setCurrentWidget(call_screen());
    _ringback->start();
    _book.expect_outgoing(_worker->make_call(number));
}

void MainWindow::_on_incoming_accepted() {
    const std::optional<CallBook::Answer> answer = _book.accept_incoming();
    if (!answer)
        return;
    _ringtone->stop();
    _waiting_beep->stop();
    if (answer->hold)
        _worker->set_hold(*answer->hold, true);
    call_screen()->set_hold_checked(false);
    _worker->answer_call(answer->answer);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
    _sync_call_notification();
}

void MainWindow::_on_incoming_rejected() {
    _ringtone->stop();
    _waiting_beep->stop();
    if (const std::optional<int> rejected = _book.reject_incoming())
        _worker->reject_call(*rejected);
    _show_call_or_dial();
    _sync_call_notification();
}

void MainWindow::_on_hangup_clicked() {
    if (const std::optional<int> call = _book.hang_up())
        _worker->hangup_call(*call);
}

void MainWindow::_on_hold_toggled(bool held) {
    if (const std::optional<int> call = _book.active())
        _worker->set_hold(*call, held);
}

void MainWindow::_on_dtmf_digit_sent(const QString& digit) {
    if (const std::optional<int> call = _book.active())
        _worker->send_dtmf(*call, digit);
}

void MainWindow::_on_blind_transfer_requested(const QString& target) {
    if (const std::optional<int> call = _book.active())
        _worker->blind_transfer(*call, target);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_assisted_transfer_requested(const QString& target) {
    const std::optional<int> primary = _book.start_consult();
    if (!primary)
        return;
    consult_screen()->set_parties(_book.number_of(primary), target);
    consult_screen()->set_connected(false);
    _stack->setCurrentWidget(consult_screen());
    _book.expect_consult(_worker->assisted_transfer_start(*primary, target));
}

void MainWindow::_on_consult_complete() {
    if (const std::optional<CallBook::Consultation> c = _book.finish_consult())
        _worker->assisted_transfer_complete(c->primary, c->consult);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_consult_cancel() {
    if (const std::optional<CallBook::Consultation> c = _book.finish_consult())
        _worker->assisted_transfer_cancel(c->primary, c->consult);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

// A blind transfer the far end could not carry out: the call is still here, and the user is
// told so where a new target can be keyed.
void MainWindow::_on_transfer_status_changed(int call_id, int status_code, const QString&) {
    if (status_code < 300 || _book.active() != call_id ||
        _book.calls().find(call_id) == _book.calls().end())
        return;
    _stack->setCurrentWidget(transfer_screen());
    transfer_screen()->show_error(QStringLiteral("Transferência não concluída."));
}

void MainWindow::_on_mute_toggled(bool muted) {
    _muted = muted;
    _worker->set_muted(muted);
}

void MainWindow::_on_swap_requested(int call_id) {
    const std::optional<CallBook::Swap> swap = _book.swap_to(call_id);
    if (!swap)
        return;
    if (swap->hold)
        _worker->set_hold(*swap->hold, true);
    _worker->set_hold(swap->resume, false);
    call_screen()->set_hold_checked(false);
    _refresh_call_screen();
}

// ---------------------------------------------------------------------------------------------
// Engine reports

void MainWindow::_on_call_state_changed(int call_id, CallStage stage, const QString& remote_uri,
                                        const QString& reason, int request_id) {
    const QString number = CallBook::extract_number(remote_uri);
    // A call refused for "Não perturbe" was kept in the history already; its reports go by.
    if (_refused_calls.count(call_id)) {
        if (stage == CallStage::Disconnected)
            _refused_calls.erase(call_id);
        return;
    }
    const CallBook::Progress progress = _book.on_state(call_id, stage, number, request_id);
    if (progress.placed)
        _announce_call(QStringLiteral("Chamando ") + number);
    if (stage == CallStage::Disconnected) {
        _apply_call_end(_book.on_disconnected(call_id, reason));
        return;
    }
    if (progress.confirmed) {
        if (progress.consult_connected)
            consult_screen()->set_connected(true);
        if (progress.start_timer)
            _call_timer->start();
        const CallBook::Entry& entry = _book.calls().at(call_id);
        _announce_call(QStringLiteral("Chamada conectada com ") +
                       CallBook::caller_text(entry.number, entry.name));
        _refresh_call_screen();
    }
}

void MainWindow::_on_incoming_call(int call_id, const QString& remote_uri) {
    const QString number = CallBook::extract_number(remote_uri);
    if (_refused_by_do_not_disturb(call_id, number)) {
        _intercom_calls.erase(call_id);
        return;
    }
    // Asked before the call counts as ringing: only a call with nothing else going on is.
    const std::optional<int> answer_after = _intercom_answer_delay(call_id);
    if (_book.on_incoming(call_id, number))
        _waiting_beep->start();
    else if (!answer_after)
        _start_ringtone();
    _announce_call(QStringLiteral("Chamada recebida de ") + number);
    if (answer_after == 0) {
        // Answered at once: straight to the call screen, before anything else of the call (its
        // answer) is handled; showing the incoming screen can turn the event loop.
        _set_settings_size(false);
        _answer_intercom_after(call_id, 0);
        _come_forward_without_focus();
        return;
    }
    show_incoming_call(number);
    if (answer_after)
        _answer_intercom_after(call_id, *answer_after);
}

// The ringtone sounds on the default output and, where the user chose one, on the ring
// device too. The call-waiting beep does not: it is for the ear already in the call.
void MainWindow::_start_ringtone() {
    _ringtone->also_play_on(_store->config().ring_device);
    _ringtone->start();
}

void MainWindow::show_incoming_call(const QString& number, const QString& name) {
    const bool was_hidden = isHidden() || isMinimized();
    _set_settings_size(false);
    incoming_screen()->set_call_info(number, name);
    _stack->setCurrentWidget(incoming_screen());
    const bool was_active = isActiveWindow();
    _come_forward_without_focus();
    // Not where the user is typing: the desktop's notification carries the call's two buttons.
    // Where no notification server takes actions, a hidden window still says so from the tray.
    // A window minimised a moment ago may still count as the active one: Qt takes its loss of
    // the keyboard for final a tenth of a second later.
    const QString caller = CallBook::caller_text(number, name);
    if (!was_active || was_hidden) {
        _notified_call = _book.incoming();
        _tray_notice_if_unavailable = was_hidden ? std::optional<QString>(caller) : std::nullopt;
        _call_notification->show(QStringLiteral("Chamada recebida"), caller);
    }
}

// The window comes up over the others for a ringing call, but the keyboard stays with the
// program the user is typing in: an Enter or a space meant for an e-mail must not answer or
// refuse the call. A window in view is only raised. A hidden or minimised one is made anew,
// marked as one that does not want the keyboard (user time 0, which window managers take as
// "do not focus"): Qt reads that mark only when it makes the native window, and window
// managers give the keyboard to a minimised window mapped again whatever it says.
void MainWindow::_come_forward_without_focus() {
    if (isHidden() || isMinimized()) {
        hide();
        destroy(true, true);
        setWindowState(windowState() & ~Qt::WindowMinimized);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        // Qt hands the attribute to its window only when it makes that window; the one a
        // widget keeps across destroy() is told here.
        if (QWindow* window = windowHandle())
            window->setProperty("_q_showWithoutActivating", true);
        _made_without_focus = true;
    }
    show();
    raise();
    // Sent now: a raise still in Qt's buffer would wait for the next event from the server.
    QGuiApplication::sync();
}

// The notification of a call no longer ringing goes.
void MainWindow::_sync_call_notification() {
    if (!_notified_call || _book.incoming() == _notified_call)
        return;
    _notified_call.reset();
    _tray_notice_if_unavailable.reset();
    _call_notification->close();
}

void MainWindow::_wire_call_notification() {
    connect(_call_notification, &CallNotification::answer_requested, this, [this] {
        if (_notified_call && _book.incoming() == _notified_call)
            _on_incoming_accepted();
    });
    connect(_call_notification, &CallNotification::reject_requested, this, [this] {
        if (_notified_call && _book.incoming() == _notified_call)
            _on_incoming_rejected();
    });
    connect(_call_notification, &CallNotification::open_requested, this,
            &MainWindow::_show_from_tray);
    connect(_call_notification, &CallNotification::unavailable, this, [this] {
        if (_tray_notice_if_unavailable && _notified_call && _book.incoming() == _notified_call)
            _notify(QStringLiteral("Chamada recebida"), *_tray_notice_if_unavailable,
                    INCOMING_NOTICE_MS);
        _tray_notice_if_unavailable.reset();
    });
}

void MainWindow::_on_call_media_active(int call_id) {
    if (_book.active() == call_id)
        _ringback->stop();
}

void MainWindow::_on_call_srtp_changed(int call_id, bool active) {
    if (_book.on_srtp(call_id, active))
        call_screen()->set_encrypted(active);
}

void MainWindow::_on_audio_levels_changed(int call_id, int sent, int received) {
    if (_book.active() == call_id)
        call_screen()->set_audio_levels(sent, received);
}

void MainWindow::_on_call_failed(int request_id, const QString& message) {
    const std::optional<CallBook::Placed> failed = _book.on_call_failed(request_id);
    if (!failed)
        return; // not a call this window placed, or one already given up
    _ringback->stop();
    if (*failed == CallBook::Placed::CONSULT) {
        // The engine has taken the first call off hold again; the user hears why on the
        // page where another target can be tried.
        _stack->setCurrentWidget(transfer_screen());
        transfer_screen()->show_error(message);
        _refresh_call_screen();
        return;
    }
    call_screen()->reset();
    _stack->setCurrentWidget(dial_screen());
    dial_screen()->show_error(message);
}

void MainWindow::_on_call_end_reason(int call_id, int sip_code, const QString& reason) {
    _book.on_end_reason(call_id, sip_code, reason);
}

// ---------------------------------------------------------------------------------------------
// End of a call

void MainWindow::_apply_call_end(const CallBook::Ended& ended) {
    if (ended.history)
        _record_history(*ended.history);
    _sync_call_notification();
    using Next = CallBook::Ended::Next;
    switch (ended.next) {
    case Next::INCOMING_GONE:
        _ringtone->stop();
        _waiting_beep->stop();
        _show_call_or_dial();
        return;
    case Next::CONSULT_GONE:
        if (ended.resume) {
            _worker->set_hold(*ended.resume, false);
            call_screen()->set_hold_checked(false);
            _stack->setCurrentWidget(call_screen());
            // Said where another target can be tried.
            if (!ended.failure.isEmpty()) {
                _stack->setCurrentWidget(transfer_screen());
                transfer_screen()->show_error(ended.failure);
            }
        }
        _refresh_call_screen();
        return;
    case Next::CONSULT_TAKES_OVER:
        call_screen()->set_hold_checked(false);
        _stack->setCurrentWidget(call_screen());
        _refresh_call_screen();
        return;
    case Next::SWAP_TO_HELD:
        _worker->set_hold(*ended.resume, false);
        call_screen()->set_hold_checked(false);
        _refresh_call_screen();
        return;
    case Next::IDLE:
        _go_to_dial();
        if (!ended.failure.isEmpty())
            dial_screen()->show_error(ended.failure);
        // A call still ringing in now has the desk to itself: present it as the only call,
        // with the ringtone instead of the call-waiting beep.
        if (ended.ringing) {
            _waiting_beep->stop();
            _start_ringtone();
            show_incoming_call(_book.number_of(ended.ringing));
        }
        return;
    case Next::REFRESH:
        _refresh_call_screen();
        return;
    }
}

void MainWindow::_record_history(const CallBook::HistoryRow& row) {
    const QString caller = CallBook::caller_text(row.number, row.name);
    if (row.direction == QLatin1String("missed")) {
        _set_missed_calls(missed_call_count() + 1);
        _notify(QStringLiteral("Chamada perdida"), caller, MISSED_NOTICE_MS);
        _announce_call(QStringLiteral("Chamada perdida de ") + caller);
    } else {
        _announce_call(QStringLiteral("Chamada encerrada com ") + caller);
    }
    add_record(row.number, row.name, row.direction, row.duration, row.timestamp);
}

void MainWindow::_go_to_dial() {
    _book.go_idle();
    _call_timer->stop();
    _ringback->stop();
    call_screen()->reset();
    _reset_call_audio();
    // The call screen shows the microphone open again after reset(); the engine's mute is
    // global and would silently carry into the next call, so release it too.
    if (_muted) {
        _muted = false;
        _worker->set_muted(false);
    }
    dial_screen()->clear();
    transfer_screen()->clear();
    // The digits belonged to the calls that are over; the next call starts a fresh display.
    dtmf_screen()->clear();
    _stack->setCurrentWidget(dial_screen());
}

void MainWindow::_show_call_or_dial() {
    _stack->setCurrentWidget(_book.active() ? static_cast<QWidget*>(call_screen())
                                            : static_cast<QWidget*>(dial_screen()));
}

void MainWindow::_tick_call_timer() {
    const std::optional<int> call = _book.active();
    if (!call)
        return;
    const auto it = _book.calls().find(*call);
    if (it == _book.calls().end() || !it->second.confirmed_at)
        return;
    const qint64 elapsed = (CallBook::clock_ms() - *it->second.confirmed_at) / 1000;
    call_screen()->set_timer_text(QStringLiteral("%1:%2")
                                      .arg(elapsed / 60, 2, 10, QLatin1Char('0'))
                                      .arg(elapsed % 60, 2, 10, QLatin1Char('0')));
}

void MainWindow::_refresh_call_screen() {
    const auto& calls = _book.calls();
    if (const std::optional<int> call = _book.active()) {
        const auto it = calls.find(*call);
        call_screen()->set_call_info(it != calls.end() ? it->second.number : CallBook::NO_NUMBER,
                                     it != calls.end() ? it->second.name : QString());
        call_screen()->set_encrypted(it != calls.end() && it->second.srtp.value_or(false));
    }
    QList<CallScreen::HeldCall> held;
    for (int id : _book.held()) {
        const auto it = calls.find(id);
        if (it != calls.end())
            held.append(
                {id, it->second.number.isEmpty() ? CallBook::NO_NUMBER : it->second.number});
    }
    call_screen()->set_other_calls(held);
}

} // namespace nivo
