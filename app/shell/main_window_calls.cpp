// The call flow: joins the engine's call reports to the call, incoming and dial screens, the
// sounds, the call timer and the history.
#include "app/shell/main_window.h"

#include "app/engine/call_stage.h"
#include "app/engine/sip_worker.h"
#include "app/look/sounds.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/store/history.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include <cmath>

namespace nivo {

namespace {

const QString OUTGOING = QStringLiteral("outgoing");
const QString INCOMING = QStringLiteral("incoming");
const QString CONSULT = QStringLiteral("consult");
const QString NO_NUMBER = QStringLiteral("—");
constexpr int INCOMING_NOTICE_MS = 8000;
constexpr int MISSED_NOTICE_MS = 8000;

double wall_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

qint64 monotonic_ms() {
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

// The caller as the incoming screen and the notifications name one.
QString caller_text(const QString& number, const QString& name) {
    return name.isEmpty() ? number : name + QStringLiteral(" (") + number + QLatin1Char(')');
}

} // namespace

QString MainWindow::_extract_number(const QString& remote_uri) {
    static const QRegularExpression user_part(QStringLiteral("sip:([^@;>]+)@"));
    const QRegularExpressionMatch m = user_part.match(remote_uri);
    if (m.hasMatch())
        return m.captured(1);
    return remote_uri.isEmpty() ? NO_NUMBER : remote_uri;
}

QString MainWindow::_failure_text(int sip_code, const QString& reason) {
    switch (sip_code) {
    case 0:
        return QStringLiteral("Falha na conexão com o servidor");
    case 404:
        return QStringLiteral("Número não encontrado");
    case 408:
        return QStringLiteral("Sem resposta");
    case 480:
        return QStringLiteral("Indisponível no momento");
    case 486:
    case 600:
        return QStringLiteral("Ocupado");
    case 487:
        return QStringLiteral("Chamada cancelada");
    case 488:
    case 606:
        return QStringLiteral("Mídia incompatível (criptografia SRTP?)");
    case 503:
        return QStringLiteral("Serviço indisponível");
    case 603:
        return QStringLiteral("Chamada recusada");
    default:
        return reason.isEmpty() ? QString::number(sip_code)
                                : QStringLiteral("%1 %2").arg(sip_code).arg(reason);
    }
}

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
            if (_active_call_id)
                _stack->setCurrentWidget(transfer_screen());
        });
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

bool MainWindow::_is_consult(int call_id) const {
    return _consult_id == call_id;
}

// ---------------------------------------------------------------------------------------------
// User actions

void MainWindow::_on_call_requested(const QString& number) {
    if (!_worker->last_registration().is_active) {
        _stack->setCurrentWidget(dial_screen());
        dial_screen()->show_error(QStringLiteral("Sem registro SIP. Conecte-se primeiro."));
        return;
    }
    _pending_action = OUTGOING;
    call_screen()->set_call_info(number, QString());
    _stack->setCurrentWidget(call_screen());
    _ringback->start();
    _worker->make_call(number);
}

void MainWindow::_on_incoming_accepted() {
    if (!_incoming_call_id)
        return;
    _ringtone->stop();
    _waiting_beep->stop();
    if (_active_call_id) {
        _worker->set_hold(*_active_call_id, true);
        _held_call_ids.insert(*_active_call_id);
    }
    _active_call_id = _incoming_call_id;
    _incoming_call_id.reset();
    call_screen()->set_hold_checked(false);
    _worker->answer_call(*_active_call_id);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_incoming_rejected() {
    _ringtone->stop();
    _waiting_beep->stop();
    if (_incoming_call_id)
        _worker->reject_call(*_incoming_call_id);
    _incoming_call_id.reset();
    _show_call_or_dial();
}

void MainWindow::_on_hangup_clicked() {
    if (!_active_call_id)
        return;
    _hung_up_call_ids.insert(*_active_call_id);
    _worker->hangup_call(*_active_call_id);
}

void MainWindow::_on_hold_toggled(bool held) {
    if (_active_call_id)
        _worker->set_hold(*_active_call_id, held);
}

void MainWindow::_on_dtmf_digit_sent(const QString& digit) {
    if (_active_call_id)
        _worker->send_dtmf(*_active_call_id, digit);
}

void MainWindow::_on_blind_transfer_requested(const QString& target) {
    if (_active_call_id)
        _worker->blind_transfer(*_active_call_id, target);
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_assisted_transfer_requested(const QString& target) {
    if (!_active_call_id)
        return;
    _pending_action = CONSULT;
    _consult_primary_id = _active_call_id;
    const auto it = _calls.find(*_active_call_id);
    consult_screen()->set_parties(it != _calls.end() ? it->second.number : NO_NUMBER, target);
    consult_screen()->set_connected(false);
    _stack->setCurrentWidget(consult_screen());
    _worker->assisted_transfer_start(*_active_call_id, target);
}

void MainWindow::_on_consult_complete() {
    if (_consult_primary_id && _consult_id)
        _worker->assisted_transfer_complete(*_consult_primary_id, *_consult_id);
    _consult_primary_id.reset();
    _consult_id.reset();
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

void MainWindow::_on_consult_cancel() {
    if (_consult_primary_id && _consult_id)
        _worker->assisted_transfer_cancel(*_consult_primary_id, *_consult_id);
    _consult_primary_id.reset();
    _consult_id.reset();
    _stack->setCurrentWidget(call_screen());
    _refresh_call_screen();
}

// A blind transfer the far end could not carry out: the call is still here, and the user is
// told so where a new target can be keyed.
void MainWindow::_on_transfer_status_changed(int call_id, int status_code, const QString&) {
    if (status_code < 300 || _active_call_id != call_id || _calls.find(call_id) == _calls.end())
        return;
    _stack->setCurrentWidget(transfer_screen());
    transfer_screen()->show_error(QStringLiteral("Transferência não concluída."));
}

void MainWindow::_on_mute_toggled(bool muted) {
    _muted = muted;
    _worker->set_muted(muted);
}

void MainWindow::_on_swap_requested(int call_id) {
    if (_calls.find(call_id) == _calls.end() || _active_call_id == call_id)
        return;
    if (_active_call_id) {
        _worker->set_hold(*_active_call_id, true);
        _held_call_ids.insert(*_active_call_id);
    }
    _worker->set_hold(call_id, false);
    _held_call_ids.erase(call_id);
    _active_call_id = call_id;
    call_screen()->set_hold_checked(false);
    _refresh_call_screen();
}

// ---------------------------------------------------------------------------------------------
// Engine reports

void MainWindow::_on_call_state_changed(int call_id, const QString& state,
                                        const QString& remote_uri, const QString& reason) {
    const QString number = _extract_number(remote_uri);
    const bool known = _calls.find(call_id) != _calls.end();
    const CallStage stage = call_stage_from_name(state);
    if (!known && stage == CallStage::Calling) {
        if (_pending_action == OUTGOING)
            _active_call_id = call_id;
        else if (_pending_action == CONSULT)
            _consult_id = call_id;
        _pending_action.clear();
        _announce_call(QStringLiteral("Chamando ") + number);
    }
    if (!known) {
        CallEntry entry;
        entry.direction = OUTGOING;
        entry.started_at = wall_seconds();
        _calls[call_id] = entry;
    }
    CallEntry& entry = _calls[call_id];
    entry.number = number;
    if (_is_consult(call_id))
        entry.is_consult = true;

    if (stage == CallStage::Confirmed) {
        entry.confirmed_at = monotonic_ms();
        entry.answered = true;
        if (_is_consult(call_id))
            consult_screen()->set_connected(true);
        if (_active_call_id == call_id)
            _call_timer->start();
        _announce_call(QStringLiteral("Chamada conectada com ") +
                       caller_text(entry.number, entry.name));
        _refresh_call_screen();
    } else if (stage == CallStage::Disconnected) {
        _handle_call_disconnected(call_id, reason);
    }
}

void MainWindow::_on_incoming_call(int call_id, const QString& remote_uri) {
    const QString number = _extract_number(remote_uri);
    CallEntry entry;
    entry.number = number;
    entry.direction = INCOMING;
    entry.started_at = wall_seconds();
    _calls[call_id] = entry;
    _incoming_call_id = call_id;
    if (_active_call_id)
        _waiting_beep->start();
    else
        _ringtone->start();
    _announce_call(QStringLiteral("Chamada recebida de ") + number);
    show_incoming_call(number);
}

void MainWindow::show_incoming_call(const QString& number, const QString& name) {
    const bool was_hidden = isHidden() || isMinimized();
    _set_settings_size(false);
    incoming_screen()->set_call_info(number, name);
    _stack->setCurrentWidget(incoming_screen());
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    if (was_hidden)
        _notify(QStringLiteral("Chamada recebida"), caller_text(number, name), INCOMING_NOTICE_MS);
}

void MainWindow::_on_call_media_active(int call_id) {
    if (_active_call_id == call_id)
        _ringback->stop();
}

void MainWindow::_on_call_srtp_changed(int call_id, bool active) {
    const auto it = _calls.find(call_id);
    if (it == _calls.end())
        return;
    it->second.srtp = active;
    if (_active_call_id == call_id)
        call_screen()->set_encrypted(active);
}

void MainWindow::_on_audio_levels_changed(int call_id, int sent, int received) {
    if (_active_call_id == call_id)
        call_screen()->set_audio_levels(sent, received);
}

void MainWindow::_on_call_failed(const QString& message) {
    _ringback->stop();
    if (_pending_action == CONSULT) {
        _pending_action.clear();
        _consult_primary_id.reset();
        // The engine has taken the first call off hold again; the user hears why on the
        // page where another target can be tried.
        _stack->setCurrentWidget(transfer_screen());
        transfer_screen()->show_error(message);
        _refresh_call_screen();
        return;
    }
    _pending_action.clear();
    call_screen()->reset();
    _stack->setCurrentWidget(dial_screen());
    dial_screen()->show_error(message);
}

void MainWindow::_on_call_end_reason(int call_id, int sip_code, const QString& reason) {
    const auto it = _calls.find(call_id);
    if (it == _calls.end())
        return;
    it->second.end_code = sip_code;
    it->second.end_reason = reason;
}

// ---------------------------------------------------------------------------------------------
// End of a call

void MainWindow::_handle_call_disconnected(int call_id, const QString& reason) {
    const auto it = _calls.find(call_id);
    // A call the user placed that never connected, and that the user did not end: it failed
    // (busy, no such number, encryption refused...), and the user should hear why.
    const bool failed = it != _calls.end() && it->second.direction == OUTGOING &&
                        !it->second.answered && _active_call_id == call_id &&
                        !_hung_up_call_ids.count(call_id);
    _hung_up_call_ids.erase(call_id);
    QString why = reason;
    if (it != _calls.end() && it->second.end_code)
        why = _failure_text(*it->second.end_code, it->second.end_reason);
    const bool consult_failed = it != _calls.end() && _consult_id == call_id &&
                                !it->second.answered && it->second.end_code.has_value();
    if (it != _calls.end()) {
        const CallEntry entry = it->second;
        _calls.erase(it);
        _record_history(call_id, entry);
    }
    _held_call_ids.erase(call_id);

    if (_incoming_call_id == call_id) {
        _incoming_call_id.reset();
        _ringtone->stop();
        _waiting_beep->stop();
        _show_call_or_dial();
        return;
    }

    if (_consult_id == call_id) {
        _consult_id.reset();
        const std::optional<int> primary = _consult_primary_id;
        _consult_primary_id.reset();
        if (primary && _calls.count(*primary)) {
            _worker->set_hold(*primary, false);
            _held_call_ids.erase(*primary);
            _active_call_id = primary;
            call_screen()->set_hold_checked(false);
            _stack->setCurrentWidget(call_screen());
            // The target was busy, unknown or did not answer: say so where another target
            // can be tried.
            if (consult_failed) {
                _stack->setCurrentWidget(transfer_screen());
                transfer_screen()->show_error(
                    QStringLiteral("Consulta não completada: %1").arg(why));
            }
        }
        _refresh_call_screen();
        return;
    }

    if (_active_call_id == call_id) {
        if (_consult_primary_id == call_id && _consult_id) {
            _active_call_id = _consult_id;
            _consult_id.reset();
            _consult_primary_id.reset();
            call_screen()->set_hold_checked(false);
            _stack->setCurrentWidget(call_screen());
            _refresh_call_screen();
            return;
        }
        _active_call_id.reset();
        if (!_held_call_ids.empty()) {
            _on_swap_requested(*_held_call_ids.begin());
            return;
        }
        _go_to_dial();
        if (failed)
            dial_screen()->show_error(why.isEmpty()
                                          ? QStringLiteral("Chamada não completada.")
                                          : QStringLiteral("Chamada não completada: %1").arg(why));
        // A call still ringing in now has the desk to itself: present it as the only call,
        // with the ringtone instead of the call-waiting beep.
        if (_incoming_call_id) {
            const auto ringing = _calls.find(*_incoming_call_id);
            _waiting_beep->stop();
            _ringtone->start();
            show_incoming_call(ringing != _calls.end() ? ringing->second.number : NO_NUMBER);
        }
        return;
    }
    _refresh_call_screen();
}

void MainWindow::_record_history(int call_id, const CallEntry& entry) {
    if (entry.is_consult.value_or(false) || _consult_id == call_id)
        return;
    QString direction = entry.direction;
    if (direction == INCOMING && !entry.answered)
        direction = QStringLiteral("missed");
    const QString caller = caller_text(entry.number, entry.name);
    if (direction == QLatin1String("missed")) {
        _set_missed_calls(missed_call_count() + 1);
        _notify(QStringLiteral("Chamada perdida"), caller, MISSED_NOTICE_MS);
        _announce_call(QStringLiteral("Chamada perdida de ") + caller);
    } else {
        _announce_call(QStringLiteral("Chamada encerrada com ") + caller);
    }
    const int duration =
        std::max(0, static_cast<int>(std::floor(wall_seconds() - entry.started_at)));
    add_record(entry.number, entry.name, direction, duration,
               static_cast<qint64>(std::floor(entry.started_at)));
}

void MainWindow::_go_to_dial() {
    _active_call_id.reset();
    _held_call_ids.clear();
    _call_timer->stop();
    _ringback->stop();
    call_screen()->reset();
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
    _stack->setCurrentWidget(_active_call_id ? static_cast<QWidget*>(call_screen())
                                             : static_cast<QWidget*>(dial_screen()));
}

void MainWindow::_tick_call_timer() {
    if (!_active_call_id)
        return;
    const auto it = _calls.find(*_active_call_id);
    if (it == _calls.end() || !it->second.confirmed_at)
        return;
    const qint64 elapsed = (monotonic_ms() - *it->second.confirmed_at) / 1000;
    call_screen()->set_timer_text(QStringLiteral("%1:%2")
                                      .arg(elapsed / 60, 2, 10, QLatin1Char('0'))
                                      .arg(elapsed % 60, 2, 10, QLatin1Char('0')));
}

void MainWindow::_refresh_call_screen() {
    if (_active_call_id) {
        const auto it = _calls.find(*_active_call_id);
        call_screen()->set_call_info(it != _calls.end() ? it->second.number : NO_NUMBER,
                                     it != _calls.end() ? it->second.name : QString());
        call_screen()->set_encrypted(it != _calls.end() && it->second.srtp.value_or(false));
    }
    QList<CallScreen::HeldCall> held;
    for (int id : _held_call_ids) {
        const auto it = _calls.find(id);
        if (it != _calls.end())
            held.append({id, it->second.number.isEmpty() ? NO_NUMBER : it->second.number});
    }
    call_screen()->set_other_calls(held);
}

} // namespace nivo
