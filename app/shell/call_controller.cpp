#include "app/shell/call_controller.h"

#include "app/desktop/call_notification.h"
#include "app/engine/host/sip_worker.h"
#include "app/look/sounds.h"
#include "app/store/config_store.h"
#include "app/store/history.h"

#include <QDateTime>
#include <QTimer>

namespace nivo {

namespace {

const QString DND_TEXT = QStringLiteral("Não perturbe");
// A device the call could not use is said for this long.
constexpr int DEVICE_NOTICE_MS = 10000;

} // namespace

CallController::CallController(SipWorker* worker, ConfigStore* store, QObject* parent)
    : QObject(parent), _worker(worker), _store(store) {
    _ringtone = std::make_unique<SoundPlayer>(QStringLiteral("ringtone.wav"));
    _ringback = std::make_unique<SoundPlayer>(QStringLiteral("ringback.wav"));
    _waiting_beep = std::make_unique<WaitingBeepPlayer>();
    _notification = new CallNotification(this);
    _quality_clock.start();

    connect(_worker, &SipWorker::call_state_changed, this, &CallController::_on_call_state);
    connect(_worker, &SipWorker::incoming_call, this, &CallController::_on_incoming);
    connect(_worker, &SipWorker::incoming_refused, this, [this](int, const QString& remote_uri) {
        _record_refused(CallBook::extract_number(remote_uri));
    });
    connect(_worker, &SipWorker::intercom_call, this,
            [this](int call_id, int after_s, bool answered) {
                _intercom_calls[call_id] = Intercom{after_s, answered};
            });
    connect(_worker, &SipWorker::call_media_active, this, [this](int call_id) {
        if (_book.active() == call_id)
            _ringback->stop();
    });
    connect(_worker, &SipWorker::call_srtp_changed, this, [this](int call_id, bool active) {
        if (_book.on_srtp(call_id, active))
            emit encryption_changed(active);
    });
    connect(_worker, &SipWorker::audio_levels_changed, this,
            [this](int call_id, int sent, int received) {
                if (_book.active() == call_id)
                    emit levels_changed(sent, received);
            });
    connect(_worker, &SipWorker::call_failed, this, [this](int request_id, const QString& message) {
        const std::optional<CallBook::Placed> failed = _book.on_call_failed(request_id);
        if (!failed)
            return; // not a call this window placed, or one already given up
        _ringback->stop();
        emit call_failed(*failed, message);
    });
    connect(_worker, &SipWorker::call_end_reason, this,
            [this](int call_id, int sip_code, const QString& reason) {
                _book.on_end_reason(call_id, sip_code, reason);
            });
    connect(_worker, &SipWorker::transfer_status_changed, this,
            [this](int call_id, int status_code, const QString&) {
                if (status_code >= 300 && _book.active() == call_id &&
                    _book.calls().find(call_id) != _book.calls().end())
                    emit transfer_failed();
            });
    connect(_worker, &SipWorker::audio_devices_ready, this,
            [this](const QStringList& capture, const QStringList& playback) {
                _capture_devices = capture;
                _playback_devices = playback;
                _offer_wanted_devices();
            });
    connect(_worker, &SipWorker::audio_route_changed, this, &CallController::_on_route);
    connect(_worker, &SipWorker::call_quality_changed, this, &CallController::_on_quality);
    connect(_worker, &SipWorker::muted_speech, this, [this](int call_id) {
        if (_book.active() == call_id && _muted)
            emit muted_speech_heard();
    });

    connect(_notification, &CallNotification::answer_requested, this, [this] {
        if (_notified_call && _book.incoming() == _notified_call)
            accept_incoming();
    });
    connect(_notification, &CallNotification::reject_requested, this, [this] {
        if (_notified_call && _book.incoming() == _notified_call)
            reject_incoming();
    });
    connect(_notification, &CallNotification::open_requested, this,
            &CallController::open_requested);
    connect(_notification, &CallNotification::unavailable, this, [this] {
        if (_tray_if_unavailable && _notified_call && _book.incoming() == _notified_call)
            emit tray_notice(QStringLiteral("Chamada recebida"), _notified_caller);
        _tray_if_unavailable = false;
    });
}

CallController::~CallController() = default;

void CallController::prepare_sounds() {
    _ringtone->prepare();
    _ringback->prepare();
    _waiting_beep->prepare();
}

void CallController::set_do_not_disturb(bool on) {
    _do_not_disturb = on;
    send_incoming_policy();
}

void CallController::send_incoming_policy() {
    IncomingPolicy policy;
    policy.do_not_disturb = _do_not_disturb;
    policy.auto_answer_intercom = _store->config().auto_answer_intercom;
    _worker->set_incoming_policy(policy);
}

// ---------------------------------------------------------------------------------------------
// What the user asked

bool CallController::place_call(const QString& number) {
    if (!_worker->last_registration().is_active())
        return false;
    emit call_placed(number);
    _ringback->start();
    _book.expect_outgoing(_worker->make_call(number));
    return true;
}

void CallController::accept_incoming() {
    const std::optional<CallBook::Answer> answer = _book.accept_incoming();
    if (!answer)
        return;
    _ringtone->stop();
    _waiting_beep->stop();
    if (answer->hold)
        _worker->set_hold(*answer->hold, true);
    _worker->answer_call(answer->answer);
    emit incoming_answered();
    _sync_notification();
}

void CallController::reject_incoming() {
    _ringtone->stop();
    _waiting_beep->stop();
    if (const std::optional<int> rejected = _book.reject_incoming())
        _worker->reject_call(*rejected);
    emit incoming_refused_by_user();
    _sync_notification();
}

void CallController::hang_up() {
    if (const std::optional<int> call = _book.hang_up())
        _worker->hangup_call(*call);
}

void CallController::set_hold(bool held) {
    if (const std::optional<int> call = _book.active())
        _worker->set_hold(*call, held);
}

void CallController::send_dtmf(const QString& digit) {
    if (const std::optional<int> call = _book.active())
        _worker->send_dtmf(*call, digit);
}

void CallController::blind_transfer(const QString& target) {
    if (const std::optional<int> call = _book.active())
        _worker->blind_transfer(*call, target);
}

std::optional<QString> CallController::start_consult(const QString& target) {
    const std::optional<int> primary = _book.start_consult();
    if (!primary)
        return std::nullopt;
    const QString number = _book.number_of(primary);
    _book.expect_consult(_worker->assisted_transfer_start(*primary, target));
    return number;
}

void CallController::finish_consult(bool complete) {
    if (const std::optional<CallBook::Consultation> c = _book.finish_consult()) {
        if (complete)
            _worker->assisted_transfer_complete(c->primary, c->consult);
        else
            _worker->assisted_transfer_cancel(c->primary, c->consult);
    }
}

void CallController::set_muted(bool muted) {
    _muted = muted;
    _worker->set_muted(muted);
}

bool CallController::swap_to(int call_id) {
    const std::optional<CallBook::Swap> swap = _book.swap_to(call_id);
    if (!swap)
        return false;
    if (swap->hold)
        _worker->set_hold(*swap->hold, true);
    _worker->set_hold(swap->resume, false);
    emit calls_changed();
    return true;
}

void CallController::use_wanted_devices() {
    const PabxConfig& cfg = _store->config();
    _worker->set_audio_devices(cfg.audio_input, cfg.audio_output);
    emit device_offered(QString());
}

void CallController::notify_incoming(const QString& caller, bool or_tray) {
    _notified_call = _book.incoming();
    _notified_caller = caller;
    _tray_if_unavailable = or_tray;
    _notification->show(QStringLiteral("Chamada recebida"), caller);
}

// The calls of a lost engine end here as any call ends: each into the history, the sounds
// stopped. Nothing can tell the far ends any more (the dialogs died with the process).
bool CallController::end_all_calls() {
    // A new engine numbers its calls anew.
    _refused_calls.clear();
    _intercom_calls.clear();
    const bool had_calls = _book.busy();
    _book.hang_up_all();
    // Each end removes its call; ending one may promote another (a held call, the consultation)
    // to the active one, which the next turn ends in its turn.
    while (!_book.calls().empty())
        _apply_end(_book.on_disconnected(_book.calls().begin()->first, QString()));
    _book.forget_all();
    return had_calls;
}

// ---------------------------------------------------------------------------------------------
// What the engine reported

void CallController::_on_call_state(int call_id, CallStage stage, const QString& remote_uri,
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
        emit announced(QStringLiteral("Chamando ") + number);
    if (stage == CallStage::Disconnected) {
        _apply_end(_book.on_disconnected(call_id, reason));
        return;
    }
    if (progress.confirmed) {
        const CallBook::Entry& entry = _book.calls().at(call_id);
        emit call_connected(progress.start_timer, progress.consult_connected);
        emit announced(QStringLiteral("Chamada conectada com ") +
                       CallBook::caller_text(entry.number, entry.name));
        emit calls_changed();
    }
}

void CallController::_on_incoming(int call_id, const QString& remote_uri) {
    const QString number = CallBook::extract_number(remote_uri);
    // The engine refuses before anything rings; this is for a call that came in the moment
    // the switch was turned on, before the engine heard of it.
    if (_do_not_disturb) {
        _intercom_calls.erase(call_id);
        _refuse_for_do_not_disturb(call_id, number);
        return;
    }
    // Asked before the call counts as ringing: only a call with nothing else going on is.
    const std::optional<int> answer_after = _intercom_answer_delay(call_id);
    if (_book.on_incoming(call_id, number))
        _waiting_beep->start();
    else if (!answer_after)
        _start_ringtone();
    emit announced(QStringLiteral("Chamada recebida de ") + number);
    if (answer_after == 0) {
        // Answered at once: before anything else of the call (its answer) is handled.
        _answer_intercom_after(call_id, 0);
        emit incoming_ringing(number, QString(), true);
        return;
    }
    emit incoming_ringing(number, QString(), false);
    if (answer_after)
        _answer_intercom_after(call_id, *answer_after);
}

// While the user does not want calls, one that comes is refused at once (486 Busy Here): no
// ringtone, no screen. It is kept among the missed calls with the reason, and counted on the
// tray's badge, without a notification of its own.
void CallController::_refuse_for_do_not_disturb(int call_id, const QString& number) {
    _worker->reject_call(call_id);
    _refused_calls.insert(call_id);
    _record_refused(number);
}

void CallController::_record_refused(const QString& number) {
    add_record(number, QString(), QStringLiteral("missed"), 0, QDateTime::currentSecsSinceEpoch(),
               DND_TEXT);
    emit missed(QString(), false);
    emit announced(QStringLiteral("Chamada recusada (não perturbe) de ") + number);
}

// An intercom call ringing in is answered by itself after the PBX's delay, with a short beep,
// when the user wants that, nothing else is going on and "Não perturbe" is off (which refused
// the call already): the seconds to wait, or nothing for a call that rings as any other. One
// the engine answered at once, without ringing, is answered here at once too.
std::optional<int> CallController::_intercom_answer_delay(int call_id) {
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
void CallController::_answer_intercom_after(int call_id, int after_s) {
    const auto answer = [this, call_id] {
        if (_book.incoming() != call_id || _book.active())
            return;
        _waiting_beep->start();
        _waiting_beep->stop(); // one beep, not the call-waiting's every five seconds
        accept_incoming();
    };
    if (after_s <= 0)
        answer();
    else
        QTimer::singleShot(after_s * 1000, this, answer);
}

// The ringtone sounds on the default output and, where the user chose one, on the ring
// device too. The call-waiting beep does not: it is for the ear already in the call.
void CallController::_start_ringtone() {
    _ringtone->also_play_on(_store->config().ring_device);
    _ringtone->start();
}

// ---------------------------------------------------------------------------------------------
// End of a call

void CallController::_apply_end(const CallBook::Ended& ended) {
    if (ended.history)
        _record_history(*ended.history);
    _sync_notification();
    using Next = CallBook::Ended::Next;
    switch (ended.next) {
    case Next::INCOMING_GONE:
        _ringtone->stop();
        _waiting_beep->stop();
        break;
    case Next::CONSULT_GONE:
        if (ended.resume)
            _worker->set_hold(*ended.resume, false);
        break;
    case Next::SWAP_TO_HELD:
        _worker->set_hold(*ended.resume, false);
        break;
    case Next::IDLE:
        _go_idle();
        // A call still ringing in now has the desk to itself: present it as the only call,
        // with the ringtone instead of the call-waiting beep.
        if (ended.ringing) {
            _waiting_beep->stop();
            _start_ringtone();
        }
        break;
    case Next::CONSULT_TAKES_OVER:
    case Next::REFRESH:
        break;
    }
    emit call_ended(ended);
    if (ended.next == Next::IDLE && ended.ringing)
        emit incoming_ringing(_book.number_of(ended.ringing), QString(), false);
}

void CallController::_record_history(const CallBook::HistoryRow& row) {
    const QString caller = CallBook::caller_text(row.number, row.name);
    if (row.direction == QLatin1String("missed")) {
        emit missed(caller, true);
        emit announced(QStringLiteral("Chamada perdida de ") + caller);
    } else {
        emit announced(QStringLiteral("Chamada encerrada com ") + caller);
    }
    add_record(row.number, row.name, row.direction, row.duration, row.timestamp);
}

void CallController::_go_idle() {
    _book.go_idle();
    _ringback->stop();
    _reset_call_audio();
    // The engine's mute is global and would silently carry into the next call: released too.
    if (_muted) {
        _muted = false;
        _worker->set_muted(false);
    }
}

// The notification of a call no longer ringing goes.
void CallController::_sync_notification() {
    if (!_notified_call || _book.incoming() == _notified_call)
        return;
    _notified_call.reset();
    _tray_if_unavailable = false;
    _notification->close();
}

// ---------------------------------------------------------------------------------------------
// The call's audio

// A new call in view, or none: nothing is known of its quality yet.
void CallController::_reset_call_audio() {
    _quality.reset();
    _quality_call.reset();
    _routes.clear();
    _show_quality_warning();
}

void CallController::_on_route(int call_id, const QString& input, const QString& output) {
    if (call_id == 0 || !_book.calls().count(call_id))
        return;
    _routes[call_id] = {input, output};
    if (_book.active() != call_id)
        return;
    // The user chose a device that is not there: the call went to the default, and the strip
    // says where, so that nobody answers into a headset lying unplugged on the desk.
    const PabxConfig& cfg = _store->config();
    const auto missing = [](const QString& wanted, const QString& used) {
        return !wanted.isEmpty() && !used.isEmpty() && wanted != used;
    };
    QString notice;
    if (missing(cfg.audio_output, output))
        notice = QStringLiteral("%1 ausente: chamada em %2").arg(cfg.audio_output, output);
    else if (missing(cfg.audio_input, input))
        notice = QStringLiteral("%1 ausente: chamada em %2").arg(cfg.audio_input, input);
    if (!notice.isEmpty())
        emit strip_notice(notice, DEVICE_NOTICE_MS);
    _offer_wanted_devices();
}

// A chosen device that came back during a call is offered with one click; the next call takes
// it by itself.
void CallController::_offer_wanted_devices() {
    const std::optional<int> active = _book.active();
    const auto route = active ? _routes.find(*active) : _routes.end();
    if (route == _routes.end()) {
        emit device_offered(QString());
        return;
    }
    const PabxConfig& cfg = _store->config();
    QString offer;
    if (!cfg.audio_output.isEmpty() && route->second.second != cfg.audio_output &&
        _playback_devices.contains(cfg.audio_output))
        offer = cfg.audio_output;
    else if (!cfg.audio_input.isEmpty() && route->second.first != cfg.audio_input &&
             _capture_devices.contains(cfg.audio_input))
        offer = cfg.audio_input;
    emit device_offered(offer);
}

void CallController::_on_quality(int call_id, const CallQuality& quality) {
    if (_book.active() != call_id)
        return;
    // Another call came into view (answered, swapped to): its figures start anew.
    if (_quality_call != call_id) {
        _quality.reset();
        _quality_call = call_id;
    }
    _quality.update(quality, _quality_clock.elapsed());
    emit quality_changed(_quality.lamp(), _quality.figures());
    _show_quality_warning();
}

// A bad connection is said in the strip for as long as it lasts.
void CallController::_show_quality_warning() {
    const QString warning = _quality.warning();
    if (warning == _quality_warning_shown)
        return;
    _quality_warning_shown = warning;
    emit strip_notice(warning, 0);
}

} // namespace nivo
