// The calls as the window shows them: the call, incoming, transfer, consult and DTMF screens,
// the call timer, and what the call controller (call_controller.h) says to show.
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/shell/call_controller.h"

#include <QGuiApplication>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

namespace nivo {

namespace {

// Both constants are in milliseconds and go to _notify as its last argument, so 8000 keeps a
// notice up for 8 seconds.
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
        connect(_call_screen, &CallScreen::swap_requested, this, [this](int call_id) {
            if (_calls->swap_to(call_id))
                call_screen()->set_hold_checked(false);
        });
        connect(_call_screen, &CallScreen::dtmf_requested, this,
                [this] { _stack->setCurrentWidget(dtmf_screen()); });
        connect(_call_screen, &CallScreen::transfer_requested, this, [this] {
            if (_calls->book().active())
                _stack->setCurrentWidget(transfer_screen());
        });
        connect(_call_screen, &CallScreen::use_device_requested, _calls,
                &CallController::use_wanted_devices);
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
        // Going back changes the page and nothing else: neither the book nor the engine hears of
        // it.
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
    if (!_calls->place_call(number)) {
        _stack->setCurrentWidget(dial_screen());
        dial_screen()->show_error(QStringLiteral("Sem registro SIP. Conecte-se primeiro."));
    }
}

void MainWindow::_on_incoming_accepted() {
    _calls->accept_incoming();
}

void MainWindow::_on_incoming_rejected() {
    _calls->reject_incoming();
}

void MainWindow::_on_hangup_clicked() {
    _calls->hang_up();
}

void MainWindow::_on_hold_toggled(bool held) {
    _calls->set_hold(held);
}

void MainWindow::_on_dtmf_digit_sent(const QString& digit) {
    _calls->send_dtmf(digit);
}

void MainWindow::_on_blind_transfer_requested(const QString& target) {
    _calls->blind_transfer(target);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_assisted_transfer_requested(const QString& target) {
    // The page first: the consultation's first report may come before this returns.
    const std::optional<int> primary = _calls->book().active();
    if (!primary)
        return;
    consult_screen()->set_parties(_calls->book().number_of(primary), target);
    consult_screen()->set_connected(false);
    _stack->setCurrentWidget(consult_screen());
    _calls->start_consult(target);
}

void MainWindow::_on_consult_complete() {
    _calls->finish_consult(true);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_consult_cancel() {
    _calls->finish_consult(false);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_mute_toggled(bool muted) {
    _calls->set_muted(muted);
}

// ---------------------------------------------------------------------------------------------
// What the call controller says

void MainWindow::_wire_calls() {
    CallController* calls = _calls;
    connect(calls, &CallController::call_placed, this, [this](const QString& number) {
        call_screen()->set_call_info(number, QString());
        _stack->setCurrentWidget(call_screen());
    });
    connect(calls, &CallController::incoming_ringing, this,
            [this](const QString& number, const QString& name, bool answered) {
                if (answered) {
                    // Already on the call screen: the window only comes up with it.
                    _set_settings_size(false);
                    _come_forward_without_focus();
                    return;
                }
                show_incoming_call(number, name);
            });
    connect(calls, &CallController::incoming_answered, this, [this] {
        call_screen()->set_hold_checked(false);
        _stack->setCurrentWidget(call_screen());
        _refresh_call_screen();
    });
    connect(calls, &CallController::incoming_refused_by_user, this,
            &MainWindow::_show_call_or_dial);
    connect(calls, &CallController::call_connected, this, [this](bool start_timer, bool consult) {
        if (consult)
            consult_screen()->set_connected(true);
        if (start_timer)
            _call_timer->start();
    });
    connect(calls, &CallController::calls_changed, this, &MainWindow::_refresh_call_screen);
    connect(calls, &CallController::call_ended, this, &MainWindow::_show_call_end);
    connect(calls, &CallController::call_failed, this,
            [this](CallBook::Placed placed, const QString& message) {
                if (placed == CallBook::Placed::CONSULT) {
                    // The engine has taken the first call off hold again; the user hears why
                    // on the page where another target can be tried.
                    _stack->setCurrentWidget(transfer_screen());
                    transfer_screen()->show_error(message);
                    _refresh_call_screen();
                    return;
                }
                call_screen()->reset();
                _stack->setCurrentWidget(dial_screen());
                dial_screen()->show_error(message);
            });
    // A blind transfer the far end could not carry out: the call is still here, and the user
    // is told so where a new target can be keyed.
    connect(calls, &CallController::transfer_failed, this, [this] {
        _stack->setCurrentWidget(transfer_screen());
        transfer_screen()->show_error(QStringLiteral("Transferência não concluída."));
    });
    connect(calls, &CallController::encryption_changed, this,
            [this](bool active) { call_screen()->set_encrypted(active); });
    connect(calls, &CallController::levels_changed, this,
            [this](int sent, int received) { call_screen()->set_audio_levels(sent, received); });
    connect(calls, &CallController::announced, this, &MainWindow::_announce_call);
    connect(calls, &CallController::missed, this, [this](const QString& caller, bool notify) {
        _set_missed_calls(missed_call_count() + 1);
        if (notify)
            _notify(QStringLiteral("Chamada perdida"), caller, MISSED_NOTICE_MS);
    });
    connect(calls, &CallController::tray_notice, this,
            [this](const QString& title, const QString& text) {
                _notify(title, text, INCOMING_NOTICE_MS);
            });
    connect(calls, &CallController::open_requested, this, &MainWindow::_show_from_tray);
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
    if (!was_active || was_hidden)
        _calls->notify_incoming(CallBook::caller_text(number, name), was_hidden);
}

// The window comes up over the others for a ringing call, but the keyboard stays with the
// program the user is typing in: an Enter or a space meant for an e-mail must not answer or
// refuse the call. A window in view is only raised. A hidden or minimised one is made anew,
// marked as one that does not want the keyboard (user time 0, which window managers take as
// "do not focus"): Qt reads that mark only when it makes the native window, and window
// managers give the keyboard to a minimised window mapped again whatever it says.
void MainWindow::_come_forward_without_focus() {
    if (isHidden() || isMinimized()) {
        _remake_native_window(true);
        _made_without_focus = true;
    }
    show();
    raise();
    // Sent now: a raise still in Qt's buffer would wait for the next event from the server.
    QGuiApplication::sync();
}

// ---------------------------------------------------------------------------------------------
// End of a call

void MainWindow::_show_call_end(const CallBook::Ended& ended) {
    using Next = CallBook::Ended::Next;
    switch (ended.next) {
    case Next::INCOMING_GONE:
        _show_call_or_dial();
        return;
    case Next::CONSULT_GONE:
        if (ended.resume) {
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
        call_screen()->set_hold_checked(false);
        _refresh_call_screen();
        return;
    case Next::IDLE:
        _go_to_dial();
        if (!ended.failure.isEmpty())
            dial_screen()->show_error(ended.failure);
        return;
    case Next::REFRESH:
        _refresh_call_screen();
        return;
    }
}

void MainWindow::_go_to_dial() {
    _call_timer->stop();
    call_screen()->reset();
    dial_screen()->clear();
    transfer_screen()->clear();
    // The digits belonged to the calls that are over; the next call starts a fresh display.
    dtmf_screen()->clear();
    _stack->setCurrentWidget(dial_screen());
}

void MainWindow::_show_call_or_dial() {
    _stack->setCurrentWidget(_calls->book().active() ? static_cast<QWidget*>(call_screen())
                                                     : static_cast<QWidget*>(dial_screen()));
}

void MainWindow::_tick_call_timer() {
    const CallBook& book = _calls->book();
    const std::optional<int> call = book.active();
    if (!call)
        return;
    const auto it = book.calls().find(*call);
    if (it == book.calls().end() || !it->second.confirmed_at)
        return;
    const qint64 elapsed = (CallBook::clock_ms() - *it->second.confirmed_at) / 1000;
    call_screen()->set_timer_text(QStringLiteral("%1:%2")
                                      .arg(elapsed / 60, 2, 10, QLatin1Char('0'))
                                      .arg(elapsed % 60, 2, 10, QLatin1Char('0')));
}

void MainWindow::_refresh_call_screen() {
    const CallBook& book = _calls->book();
    const auto& calls = book.calls();
    if (const std::optional<int> call = book.active()) {
        const auto it = calls.find(*call);
        call_screen()->set_call_info(it != calls.end() ? it->second.number : CallBook::NO_NUMBER,
                                     it != calls.end() ? it->second.name : QString());
        call_screen()->set_encrypted(it != calls.end() && it->second.srtp.value_or(false));
    }
    QList<CallScreen::HeldCall> held;
    for (int id : book.held()) {
        const auto it = calls.find(id);
        if (it != calls.end())
            held.append(
                {id, it->second.number.isEmpty() ? CallBook::NO_NUMBER : it->second.number});
    }
    call_screen()->set_other_calls(held);
}

} // namespace nivo
