// Calls: placing, answering, rejecting, ending, hold and mute; call states, active media,
// media encryption and audio levels.
#include "app/engine/module/sip_engine.h"

#include "app/engine/wire/call_stage.h"

#include <linphone++/linphone.hh>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace nivo {

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// How far a call has got, in the order an invite session passes through the stages. Each is
// reported at most once per call: hold, resume and re-INVITEs must not report "CONFIRMED"
// again, or the window would restart the call timer.
enum Stage { NONE = 0, STARTED = 1, EARLY = 2, CONNECTING = 3, CONFIRMED = 4, DISCONNECTED = 5 };

CallStage call_stage_at(int stage, bool incoming) {
    switch (stage) {
    case STARTED:
        return incoming ? CallStage::Incoming : CallStage::Calling;
    case EARLY:
        return CallStage::Early;
    case CONNECTING:
        return CallStage::Connecting;
    case CONFIRMED:
        return CallStage::Confirmed;
    case DISCONNECTED:
        return CallStage::Disconnected;
    default:
        return CallStage::None;
    }
}

// The stage a library state stands for; NONE when it moves nothing forward.
int stage_of(linphone::Call::State state) {
    using S = linphone::Call::State;
    switch (state) {
    case S::OutgoingInit:
    case S::OutgoingProgress:
    case S::IncomingReceived:
        return STARTED;
    case S::OutgoingRinging:
    case S::OutgoingEarlyMedia:
    case S::IncomingEarlyMedia:
        return EARLY;
    case S::Connected:
        return CONNECTING;
    case S::StreamsRunning:
    case S::Pausing:
    case S::Paused:
    case S::Resuming:
    case S::PausedByRemote:
    case S::Updating:
    case S::UpdatedByRemote:
        return CONFIRMED;
    case S::End:
    case S::Error:
        return DISCONNECTED;
    default:
        return NONE;
    }
}

// The library measures levels in dBm0: about -120 for digital silence, -20 to 0 for speech.
// The meters want 0..100. A 60 dB window maps linearly onto it: anything quieter than -60 dBm0
// (line noise) reads 0, ordinary speech around -20 dBm0 reads about 67, full scale reads 100.
constexpr float LEVEL_FLOOR_DBM0 = -60.0f;

int meter_level(float dbm0) {
    if (!std::isfinite(dbm0))
        return 0;
    const float scaled = (dbm0 - LEVEL_FLOOR_DBM0) / -LEVEL_FLOOR_DBM0 * 100.0f;
    return static_cast<int>(std::lround(std::clamp(scaled, 0.0f, 100.0f)));
}

constexpr qint64 LEVEL_EMIT_INTERVAL_MS = 150;

const char* NO_ACCOUNT = "Sem registro SIP. Conecte-se primeiro.";

// The longest wait an intercom call may ask for; beyond it, a PBX's value is taken as this.
constexpr int MAX_INTERCOM_DELAY_S = 60;

// Whether the PBX marks the INVITE as intercom (paging), and after how many seconds to answer:
// "Call-Info: <...>;answer-after=N" (Asterisk, FreeSWITCH and most PBXs), or an Alert-Info
// asking for an answer at once ("...;info=alert-autoanswer", "...auto-answer", as Polycom's,
// Yealink's and Snom's paging have it, also with an answer-after of its own).
std::optional<int> intercom_delay(const std::shared_ptr<linphone::Call>& call) {
    const auto params = call->getRemoteParams();
    if (!params)
        return std::nullopt;
    static const QRegularExpression answer_after(
        QStringLiteral("(?:^|;)\\s*answer-after\\s*=\\s*(\\d{1,6})"),
        QRegularExpression::CaseInsensitiveOption);
    for (const char* name : {"Call-Info", "Alert-Info"}) {
        const QString value = q(params->getCustomHeader(name));
        const QRegularExpressionMatch after = answer_after.match(value);
        if (after.hasMatch())
            return std::min(after.captured(1).toInt(), MAX_INTERCOM_DELAY_S);
    }
    const QString alert = q(params->getCustomHeader("Alert-Info")).toLower();
    if (alert.contains(QLatin1String("auto-answer")) || alert.contains(QLatin1String("autoanswer")))
        return 0;
    return std::nullopt;
}

QString last_reason(const std::shared_ptr<linphone::Call>& call, const std::string& message) {
    auto info = call->getErrorInfo();
    const QString phrase = info ? q(info->getPhrase()) : QString();
    return phrase.isEmpty() ? q(message) : phrase;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Commands

std::shared_ptr<linphone::Call> SipEngine::_find_call(int call_id) const {
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = _calls.find(call_id);
    return it == _calls.end() ? nullptr : it->second.call;
}

void SipEngine::_handle_make_call(const QString& number, int request_id) {
    if (!_has_account()) {
        _host.report(report::CallFailed{request_id, QString::fromUtf8(NO_ACCOUNT)});
        return;
    }
    const QString uri = _uri(number);
    auto address = linphone::Factory::get()->createAddress(s(uri));
    if (!address) {
        _host.report(report::CallFailed{
            request_id, QStringLiteral("Falha ao ligar: endereço inválido: %1").arg(uri)});
        return;
    }
    if (!_invite(address, request_id))
        _host.report(report::CallFailed{
            request_id, QStringLiteral("Falha ao ligar: a chamada para %1 foi recusada").arg(uri)});
}

std::shared_ptr<linphone::Call> SipEngine::_invite(const std::shared_ptr<linphone::Address>& to,
                                                   int request_id) {
    // The library announces the new call (and so its id) from inside this call: its first
    // report takes the request's id from here.
    {
        std::lock_guard<std::mutex> guard(_lock);
        _placing_request = request_id;
    }
    auto call = _ep->inviteAddressWithParams(to, _ep->createCallParams(nullptr));
    std::lock_guard<std::mutex> guard(_lock);
    _placing_request = 0;
    return call;
}

void SipEngine::_handle_answer(int call_id) {
    auto call = _find_call(call_id);
    if (!call)
        return;
    // Answered already (an intercom call the engine took itself): nothing left to answer.
    const auto state = call->getState();
    if (state != linphone::Call::State::IncomingReceived &&
        state != linphone::Call::State::IncomingEarlyMedia)
        return;
    if (call->accept() != 0)
        throw std::runtime_error("Falha ao atender a chamada");
}

void SipEngine::_handle_reject(int call_id) {
    if (auto call = _find_call(call_id))
        if (call->decline(linphone::Reason::Busy) != 0) // 486 Busy Here
            throw std::runtime_error("Falha ao recusar a chamada");
}

void SipEngine::_handle_hangup(int call_id) {
    if (auto call = _find_call(call_id)) {
        try {
            call->terminate();
        } catch (const std::exception&) {
            // The call ends one way or another; its end is reported as DISCONNECTED.
        }
    }
}

void SipEngine::_handle_hold(int call_id, bool hold) {
    auto call = _find_call(call_id);
    if (!call)
        return;
    // A re-INVITE is still under way (the user pressed hold and resume in quick succession):
    // the library refuses a second one now, so the wish waits for the first to finish.
    const auto state = call->getState();
    if (state == linphone::Call::State::Pausing || state == linphone::Call::State::Resuming ||
        state == linphone::Call::State::Updating) {
        _set_pending_hold(call_id, hold);
        return;
    }
    if (hold) {
        if (call->pause() != 0)
            throw std::runtime_error("Falha ao colocar a chamada em espera");
    } else if (call->resume() != 0) {
        throw std::runtime_error("Falha ao retomar a chamada");
    }
}

void SipEngine::_handle_mute(bool muted) {
    // The whole microphone, for every call now and later, until the next mute command.
    if (muted != _muted) {
        _muted_speech_since.reset();
        _muted_speech_reported = false;
    }
    _muted = muted;
    if (_ep)
        _ep->enableMic(!_muted);
}

void SipEngine::_handle_set_incoming_policy(const IncomingPolicy& policy) {
    std::lock_guard<std::mutex> guard(_lock);
    _incoming_policy = policy;
}

SipEngine::Meeting SipEngine::_meet_incoming_call(int call_id,
                                                  const std::shared_ptr<linphone::Call>& call,
                                                  const QString& remote) {
    IncomingPolicy policy;
    bool other_calls = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        policy = _incoming_policy;
        other_calls = _calls.size() > 1;
    }
    if (policy.do_not_disturb) {
        // Forgotten first: what the library reports of it from here on is not the window's.
        _forget_call(call_id);
        _host.report(report::Refused{call_id, remote});
        if (call->decline(linphone::Reason::Busy) != 0) // 486 Busy Here
            throw std::runtime_error("Falha ao recusar a chamada");
        return Meeting::REFUSED;
    }
    const std::optional<int> after = intercom_delay(call);
    // An intercom call to be answered at once is answered without ringing first; one answered
    // later, and every other call, rings.
    const bool answer_now = after && *after == 0 && policy.auto_answer_intercom && !other_calls;
    if (after)
        _host.report(report::Intercom{call_id, *after, answer_now});
    if (!answer_now)
        call->notifyRinging();
    _host.report(report::Incoming{call_id, remote});
    return answer_now ? Meeting::ANSWER : Meeting::RING;
}

// ---------------------------------------------------------------------------------------------
// Library reports

void SipEngine::_on_call_state(const std::shared_ptr<linphone::Call>& call, int state_value,
                               const std::string& message) {
    const auto state = static_cast<linphone::Call::State>(state_value);
    const void* key = call->cPtr();
    // Read before the lock: the lock is never held across a library call.
    const bool incoming = call->getDir() == linphone::Call::Dir::Incoming;
    int call_id = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (state == linphone::Call::State::Released) {
            _call_ids.erase(key);
            _call_logs_due = true;
            return;
        }
        const auto it = _call_ids.find(key);
        if (it != _call_ids.end()) {
            call_id = it->second;
        } else {
            call_id = _next_call_id++;
            _call_ids[key] = call_id;
            Call entry;
            entry.call = call;
            entry.incoming = incoming;
            entry.request_id = incoming ? 0 : _placing_request;
            _calls[call_id] = entry;
        }
        if (_calls.find(call_id) == _calls.end())
            return; // already reported DISCONNECTED; only its release is still to come
    }

    auto remote_address = call->getRemoteAddress();
    const QString remote = remote_address ? q(remote_address->asString()) : QString();
    const QString reason = last_reason(call, message);

    Meeting meeting = Meeting::RING;
    if (state == linphone::Call::State::IncomingReceived) {
        meeting = _meet_incoming_call(call_id, call, remote);
        if (meeting == Meeting::REFUSED)
            return;
    }

    const int stage = stage_of(state);
    if (stage == DISCONNECTED) {
        auto info = call->getErrorInfo();
        const int code = info ? info->getProtocolCode() : 0;
        if (state == linphone::Call::State::Error || code >= 300)
            _host.report(report::EndReason{call_id, code, reason});
    }
    if (stage == CONFIRMED)
        _report_state(call_id, CONNECTING, remote, reason); // the library may skip it
    if (stage != NONE)
        _report_state(call_id, stage, remote, reason);

    if (state == linphone::Call::State::StreamsRunning ||
        state == linphone::Call::State::OutgoingEarlyMedia)
        _on_media_active(call_id, call);
    if (state == linphone::Call::State::StreamsRunning || state == linphone::Call::State::Paused)
        _apply_pending_hold(call_id, call);
    if (stage == DISCONNECTED)
        _forget_call(call_id);
    // Once the window has heard of it as ringing: the answer's own reports come after.
    if (meeting == Meeting::ANSWER && call->accept() != 0)
        throw std::runtime_error("Falha ao atender a chamada");
}

void SipEngine::_report_state(int call_id, int stage, const QString& remote,
                              const QString& reason) {
    bool incoming = false;
    int request_id = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = _calls.find(call_id);
        if (it == _calls.end() || it->second.reported >= stage)
            return;
        it->second.reported = stage;
        incoming = it->second.incoming;
        // Only on the first report.
        std::swap(request_id, it->second.request_id);
    }
    _host.report(
        report::CallState{call_id, call_stage_at(stage, incoming), remote, reason, request_id});
}

void SipEngine::_on_media_active(int call_id, const std::shared_ptr<linphone::Call>& call) {
    auto params = call->getCurrentParams();
    if (!params || !params->audioEnabled() ||
        params->getAudioDirection() == linphone::MediaDirection::Inactive)
        return;
    // The media was (re)negotiated: the encryption in force now is the answer's.
    const bool encrypted = params->getMediaEncryption() != linphone::MediaEncryption::None;
    bool srtp_changed = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = _calls.find(call_id);
        if (it == _calls.end())
            return;
        _active_media.insert(call_id);
        if (it->second.srtp_active != encrypted) {
            it->second.srtp_active = encrypted;
            srtp_changed = true;
        }
    }
    _host.report(report::MediaActive{call_id});
    if (srtp_changed)
        _host.report(report::Srtp{call_id, encrypted});
    _report_route(call_id, call);
}

void SipEngine::_apply_pending_hold(int call_id, const std::shared_ptr<linphone::Call>& call) {
    std::optional<bool> hold;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = _calls.find(call_id);
        if (it == _calls.end())
            return;
        hold.swap(it->second.pending_hold);
    }
    if (!hold)
        return;
    const bool paused = call->getState() == linphone::Call::State::Paused;
    if (*hold != paused && (*hold ? call->pause() : call->resume()) != 0)
        _report_error(*hold ? QStringLiteral("Falha ao colocar a chamada em espera")
                            : QStringLiteral("Falha ao retomar a chamada"));
}

void SipEngine::_forget_call(int call_id) {
    std::lock_guard<std::mutex> guard(_lock);
    _calls.erase(call_id);
    _active_media.remove(call_id);
    // Ids are never reused here, but a pair whose primary is gone would only pile up.
    _pending_transfer_hangup.erase(call_id);
    _reported_routes.erase(call_id);
}

void SipEngine::_maybe_emit_audio_levels() {
    std::vector<std::pair<int, std::shared_ptr<linphone::Call>>> snapshot;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_active_media.isEmpty())
            return;
        const qint64 now = _clock.elapsed();
        if (now - _last_level_emit < LEVEL_EMIT_INTERVAL_MS)
            return;
        _last_level_emit = now;
        for (int call_id : std::as_const(_active_media)) {
            const auto it = _calls.find(call_id);
            if (it != _calls.end())
                snapshot.emplace_back(call_id, it->second.call);
        }
    }
    std::sort(snapshot.begin(), snapshot.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [call_id, call] : snapshot) {
        // First what is sent, then what the far end says. The library measures the microphone
        // before its mute, so a muted microphone would still move the meter: it sends silence.
        const float record = call->getRecordVolume();
        const int sent = _muted ? 0 : meter_level(record);
        _host.report(report::AudioLevels{call_id, sent, meter_level(call->getPlayVolume())});
        _watch_muted_speech(call_id, record);
    }
}

} // namespace nivo
