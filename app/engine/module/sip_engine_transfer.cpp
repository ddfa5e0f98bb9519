// Transfers: blind (REFER) and assisted (hold, consultation call, REFER with Replaces).
#include "app/engine/module/sip_engine.h"

#include <linphone++/linphone.hh>

namespace nivo {

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

// How long a consultation waits for its first call to go on hold.
constexpr qint64 HOLD_WAIT_MS = 10000;

bool ended(linphone::Call::State state) {
    using S = linphone::Call::State;
    return state == S::End || state == S::Error || state == S::Released;
}

void hang_up(const std::shared_ptr<linphone::Call>& call) {
    if (!call || ended(call->getState()))
        return; // the library may have ended it already
    try {
        call->terminate();
    } catch (const std::exception&) {
    }
}

} // namespace

void SipEngine::_handle_blind_transfer(int call_id, const QString& target_number) {
    auto call = _find_call(call_id);
    if (!call)
        return;
    auto target = linphone::Factory::get()->createAddress(s(_uri(target_number)));
    if (!target || call->transferTo(target) != 0)
        throw std::runtime_error("Falha ao transferir a chamada");
}

void SipEngine::_handle_assisted_start(int primary_id, const QString& target, int request_id) {
    auto primary = _find_call(primary_id);
    if (!primary || !_has_account()) {
        _host.report(
            report::CallFailed{request_id, QStringLiteral("Chamada original não encontrada.")});
        return;
    }
    // Already on hold (the window held it for another call) is as good as held now. A call
    // in the middle of a media update (the far end's own re-INVITE just after answering, as
    // some phones send) is held once that update is done.
    using S = linphone::Call::State;
    const auto state = primary->getState();
    if (state != S::Paused && state != S::Pausing && primary->pause() != 0) {
        if (state == S::StreamsRunning || state == S::PausedByRemote)
            throw std::runtime_error("Falha ao colocar a chamada em espera");
        _set_pending_hold(primary_id, true);
    }

    _consultations_waiting.push_back(
        {primary_id, target, request_id, _clock.elapsed() + HOLD_WAIT_MS});
    _place_consultations_when_ready();
}

void SipEngine::_place_consultations_when_ready() {
    for (auto it = _consultations_waiting.begin(); it != _consultations_waiting.end();) {
        const ConsultationWaiting waiting = *it;
        auto primary = _find_call(waiting.primary_id);
        if (!primary) {
            it = _consultations_waiting.erase(it);
            _host.report(report::CallFailed{waiting.request_id,
                                            QStringLiteral("Chamada original não encontrada.")});
            continue;
        }
        const auto state = primary->getState();
        const bool held =
            state == linphone::Call::State::Paused || state == linphone::Call::State::Pausing;
        if (!held && _clock.elapsed() < waiting.deadline) {
            ++it;
            continue;
        }
        it = _consultations_waiting.erase(it);
        if (!held) {
            _host.report(report::CallFailed{
                waiting.request_id,
                QStringLiteral("Falha na consulta: a chamada original não entrou em espera")});
            continue;
        }
        _place_consultation(waiting.primary_id, waiting.target, waiting.request_id);
    }
}

void SipEngine::_place_consultation(int primary_id, const QString& target, int request_id) {
    auto primary = _find_call(primary_id);
    const QString uri = _uri(target);
    auto address = linphone::Factory::get()->createAddress(s(uri));
    std::shared_ptr<linphone::Call> consult;
    if (address)
        consult = _invite(address, request_id);
    if (consult)
        return; // entered in the call table by its first state report
    // Back to the first call; if it is still going on hold, once that is done.
    if (primary && primary->getState() == linphone::Call::State::Pausing) {
        _set_pending_hold(primary_id, false);
    } else if (primary && primary->resume() != 0) {
        _report_error(QStringLiteral("Falha ao retomar a chamada"));
        return;
    }
    _host.report(report::CallFailed{
        request_id, QStringLiteral("Falha na consulta: %1")
                        .arg(address ? QStringLiteral("a chamada para %1 foi recusada").arg(uri)
                                     : QStringLiteral("endereço inválido: %1").arg(uri))});
}

void SipEngine::_handle_assisted_complete(int primary_id, int consult_id) {
    // A call is never transferred to itself.
    if (primary_id == consult_id || !_find_call(primary_id) || !_find_call(consult_id))
        return;
    _completions_waiting.emplace_back(primary_id, consult_id);
    _complete_transfers_when_ready();
}

void SipEngine::_complete_transfers_when_ready() {
    for (auto it = _completions_waiting.begin(); it != _completions_waiting.end();) {
        const auto [primary_id, consult_id] = *it;
        auto primary = _find_call(primary_id);
        auto consult = _find_call(consult_id);
        if (!primary || !consult) {
            it = _completions_waiting.erase(it);
            continue;
        }
        if (primary->getState() == linphone::Call::State::Pausing) {
            ++it; // the hold's re-INVITE is still under way
            continue;
        }
        it = _completions_waiting.erase(it);
        {
            // Before the REFER: its report may come back before transferToAnother returns.
            std::lock_guard<std::mutex> guard(_lock);
            _pending_transfer_hangup[primary_id] = consult_id;
        }
        // The library's REFER carries the Replaces with both tags in the Refer-To and adds no
        // Require: replaces of its own, so the transferee is not forced to support it.
        if (primary->transferToAnother(consult) != 0) {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _pending_transfer_hangup.erase(primary_id);
            }
            _report_error(QStringLiteral("Falha ao completar transferência: %1")
                              .arg(QStringLiteral("a biblioteca SIP recusou o pedido")));
            hang_up(primary);
            hang_up(consult);
        }
    }
}

void SipEngine::_handle_assisted_cancel(int primary_id, int consult_id) {
    hang_up(_find_call(consult_id));
    auto primary = _find_call(primary_id);
    if (!primary)
        return;
    const auto state = primary->getState();
    if (state == linphone::Call::State::Pausing) {
        _set_pending_hold(primary_id, false);
        return;
    }
    if (state == linphone::Call::State::Paused && primary->resume() != 0)
        throw std::runtime_error("Falha ao retomar a chamada");
}

// The library reports a transfer by the state of the call the far end makes (from the NOTIFYs
// of the REFER), not by the SIP code: progress as 100, success as 200 and failure as 500, the
// code itself being lost inside the library.
void SipEngine::_on_transfer_state(const std::shared_ptr<linphone::Call>& call, int state_value) {
    int call_id = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = _call_ids.find(call->cPtr());
        if (it == _call_ids.end())
            return;
        call_id = it->second;
    }
    using S = linphone::Call::State;
    int code = 0;
    QString reason;
    bool final = false;
    switch (static_cast<S>(state_value)) {
    case S::OutgoingProgress:
        code = 100;
        reason = QStringLiteral("Trying");
        break;
    case S::OutgoingRinging:
    case S::OutgoingEarlyMedia:
        code = 180;
        reason = QStringLiteral("Ringing");
        break;
    case S::Connected:
        code = 200;
        reason = QStringLiteral("OK");
        final = true;
        break;
    case S::Error:
        code = 500;
        reason = QStringLiteral("Transfer failed");
        final = true;
        break;
    default:
        return; // the REFER was only sent
    }
    _host.report(report::TransferStatus{call_id, code, reason});
    if (final)
        _finish_transfer(call_id, code);
}

void SipEngine::_finish_transfer(int call_id, int status_code) {
    std::optional<int> consult_id;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = _pending_transfer_hangup.find(call_id);
        if (it != _pending_transfer_hangup.end()) {
            consult_id = it->second;
            _pending_transfer_hangup.erase(it);
        }
    }
    if (consult_id) {
        // Assisted: both legs end, whatever the outcome.
        hang_up(_find_call(call_id));
        hang_up(_find_call(*consult_id));
    } else if (status_code >= 200 && status_code <= 299) {
        hang_up(_find_call(call_id));
    }
}

} // namespace nivo
