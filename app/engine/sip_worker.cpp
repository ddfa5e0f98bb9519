/*
 * Gives the SIP engine a thread of its own and carries traffic both ways across it. Each public
 * call becomes a command object, pushed by _enqueue and taken by the engine through the nested
 * host; the engine's reports come back through that same host on the engine thread and leave as
 * signals. Two locks split the shared state: _hooks_lock covers the two callbacks, _lock covers
 * the account and the last reports. They are never held together.
 */
#include "app/engine/sip_worker.h"

#include "app/program/modules.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace nivo {

namespace {

// The SIP library, its media stack and their codecs are the bulk of what the program loads:
// loaded at exec, they would delay the first frame by more than the whole window takes. They
// live in a module of their own, loaded on the engine's thread as it starts.
EngineFactory load_engine(QString* error) {
    static std::mutex lock;
    static EngineFactory factory = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // Shared by every worker in the process. A failed load leaves the pointer null, so the next
    // start tries again; after a success, error is left untouched.
    if (!factory)
        factory = reinterpret_cast<EngineFactory>(
            module_entry(QStringLiteral("libnivo_engine.so"), ENGINE_FACTORY, error));
    return factory;
}

} // namespace

// The engine's side of this object: its queue, its heartbeat and its reports, which become
// this object's signals.
class SipWorker::Host final : public EngineHost {
public:
    explicit Host(SipWorker& w) : _w(w) {}

    std::optional<EngineCommand> next_command(int wait_ms) override {
        return _w._cmd_queue.next(wait_ms);
    }
    bool wake_on_command(std::function<void()> wake) override {
        return _w._cmd_queue.wake_on_command(std::move(wake));
    }
    void stop_waking() override { _w._cmd_queue.stop_waking(); }

    void heartbeat(Beat beat) override {
        switch (beat) {
        case Beat::TURNED:
            // Stamped before the hook runs, so a hook that blocks for 3000 ms makes
            // ms_since_last_turn() climb to about 3000. Relaxed order is enough: no other data is
            // published through this value.
            _w._last_turn_ms.store(steady_ms(), std::memory_order_relaxed);
            run_turn_hook();
            break;
        case Beat::BOUNDED_WAIT:
            _w._last_turn_ms.store(IN_BOUNDED_WAIT, std::memory_order_relaxed);
            break;
        case Beat::STOPPED:
            _w._last_turn_ms.store(NOT_TURNING, std::memory_order_relaxed);
            break;
        }
    }

    void registration_state_changed(int code, const QString& reason, bool is_active) override {
        {
            // Stored before the signal goes out, so a slot that calls last_registration() finds
            // this report or a newer one. The lock must be gone by the emit: a directly connected
            // slot making that call would deadlock on it.
            std::lock_guard<std::mutex> guard(_w._lock);
            _w._last_registration = Registration{code, reason, is_active};
        }
        emit _w.registration_state_changed(code, reason, is_active);
    }
    void transport_ports_changed(const TransportPorts& ports) override {
        std::lock_guard<std::mutex> guard(_w._lock);
        _w._transport_ports = ports;
    }
    void error_occurred(const QString& message) override { emit _w.error_occurred(message); }
    void call_failed(const QString& message) override { emit _w.call_failed(message); }
    void call_state_changed(int call_id, const QString& state, const QString& remote_uri,
                            const QString& last_reason) override {
        emit _w.call_state_changed(call_id, state, remote_uri, last_reason);
    }
    void call_media_active(int call_id) override { emit _w.call_media_active(call_id); }
    void call_srtp_changed(int call_id, bool active) override {
        emit _w.call_srtp_changed(call_id, active);
    }
    void incoming_call(int call_id, const QString& remote_uri) override {
        emit _w.incoming_call(call_id, remote_uri);
    }
    void transfer_status_changed(int call_id, int status_code, const QString& reason) override {
        emit _w.transfer_status_changed(call_id, status_code, reason);
    }
    void audio_devices_ready(const QStringList& capture, const QStringList& playback) override {
        emit _w.audio_devices_ready(capture, playback);
    }
    void audio_levels_changed(int call_id, int first_level, int second_level) override {
        emit _w.audio_levels_changed(call_id, first_level, second_level);
    }
    void codecs_ready(const CodecPriorities& codecs) override { emit _w.codecs_ready(codecs); }
    void call_end_reason(int call_id, int sip_code, const QString& reason) override {
        emit _w.call_end_reason(call_id, sip_code, reason);
    }

private:
    void run_turn_hook() {
        TurnHook hook;
        {
            std::lock_guard<std::mutex> guard(_w._hooks_lock);
            // Works on a copy, so set_turn_hook() can replace the hook while the old one is still
            // running.
            hook = _w._turn_hook;
        }
        // Outside the lock: a hook that blocks must not block the threads that queue commands.
        if (hook)
            hook();
    }

    SipWorker& _w;
};

// The host is built before the queue and the locks, which are declared after it, so its
// constructor may do no more than keep the reference.
SipWorker::SipWorker(QObject* parent) : QThread(parent), _host(std::make_unique<Host>(*this)) {
    qRegisterMetaType<nivo::CodecPriorities>("nivo::CodecPriorities");
}

// Defined here, where Host is a complete type, as unique_ptr needs to delete it. It neither queues
// a shutdown nor waits: run() must have returned first, because Qt aborts when a running QThread
// is destroyed.
SipWorker::~SipWorker() = default;

// ---------------------------------------------------------------------------------------------
// Commands

void SipWorker::_enqueue(EngineCommand command) {
    // Held across the whole push, so the observer can't be swapped halfway. An observer called
    // from the push must not queue a command or set a hook itself: this mutex is not recursive.
    std::lock_guard<std::mutex> guard(_hooks_lock);
    _cmd_queue.push(std::move(command), _command_observer);
}

void SipWorker::set_command_observer(CommandObserver observer) {
    std::lock_guard<std::mutex> guard(_hooks_lock);
    _command_observer = std::move(observer);
}

// The old hook may still be running on the engine thread when this returns, so whatever it
// captured has to outlive that last run.
void SipWorker::set_turn_hook(TurnHook hook) {
    std::lock_guard<std::mutex> guard(_hooks_lock);
    _turn_hook = std::move(hook);
}

qint64 SipWorker::ms_since_last_turn() const {
    const qint64 last = _last_turn_ms.load(std::memory_order_relaxed);
    // Both marks are negative; subtracted like a time, they would read as a gap as long as the
    // clock's whole value.
    if (last == NOT_TURNING || last == IN_BOUNDED_WAIT)
        return 0;
    return std::max<qint64>(0, steady_ms() - last);
}

void SipWorker::connect_account(const PabxConfig& cfg) {
    {
        // Stored ahead of the command, so _uri() already answers for the new account while the
        // engine has yet to connect.
        std::lock_guard<std::mutex> guard(_lock);
        _cfg = cfg;
    }
    _enqueue(cmd::Connect{cfg});
}
// The stored account stays, so _uri() keeps building addresses for it after a disconnect.
void SipWorker::disconnect_account() {
    _enqueue(cmd::Disconnect{});
}
void SipWorker::shutdown() {
    _enqueue(cmd::Shutdown{});
}
void SipWorker::make_call(const QString& number) {
    _enqueue(cmd::MakeCall{number});
}
void SipWorker::answer_call(int call_id) {
    _enqueue(cmd::Answer{call_id});
}
void SipWorker::reject_call(int call_id) {
    _enqueue(cmd::Reject{call_id});
}
void SipWorker::hangup_call(int call_id) {
    _enqueue(cmd::Hangup{call_id});
}
void SipWorker::set_hold(int call_id, bool hold) {
    _enqueue(cmd::Hold{call_id, hold});
}
void SipWorker::set_muted(bool muted) {
    _enqueue(cmd::Mute{muted});
}
void SipWorker::send_dtmf(int call_id, const QString& digits) {
    _enqueue(cmd::Dtmf{call_id, digits});
}
void SipWorker::blind_transfer(int call_id, const QString& target) {
    _enqueue(cmd::BlindTransfer{call_id, target});
}
void SipWorker::assisted_transfer_start(int call_id, const QString& target) {
    _enqueue(cmd::AssistedStart{call_id, target});
}
void SipWorker::assisted_transfer_complete(int primary_id, int consult_id) {
    _enqueue(cmd::AssistedComplete{primary_id, consult_id});
}
void SipWorker::assisted_transfer_cancel(int primary_id, int consult_id) {
    _enqueue(cmd::AssistedCancel{primary_id, consult_id});
}
void SipWorker::list_audio_devices() {
    _enqueue(cmd::ListAudioDevices{});
}
void SipWorker::set_audio_devices(const QString& input_name, const QString& output_name) {
    _enqueue(cmd::SetAudioDevices{input_name, output_name});
}
void SipWorker::list_codecs() {
    _enqueue(cmd::ListCodecs{});
}
// Order is preference: the engine gives the first entry priority 255, the second 254, and disables
// codecs left out. An empty list changes nothing.
void SipWorker::set_codecs(const QStringList& codecs) {
    _enqueue(cmd::SetCodecs{codecs});
}
void SipWorker::set_dtmf_mode(const QString& mode) {
    _enqueue(cmd::SetDtmfMode{mode});
}
void SipWorker::refresh_registration() {
    _enqueue(cmd::RefreshRegistration{});
}

SipWorker::Registration SipWorker::last_registration() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _last_registration;
}

SipWorker::TransportPorts SipWorker::transport_ports() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _transport_ports;
}

QString SipWorker::_uri(const QString& number) const {
    // Held while request_uri reads the account, which connect_account() may replace from another
    // thread. Before any account is given the result is a null string.
    std::lock_guard<std::mutex> guard(_lock);
    if (!_cfg)
        return {};
    return request_uri(number, *_cfg);
}

void SipWorker::run() {
    QString error;
    const EngineFactory factory = load_engine(&error);
    // The heartbeat still holds NOT_TURNING here, so a failed start isn't mistaken for a stuck
    // engine.
    if (!factory) {
        std::fprintf(stderr, "SIP engine: %s\n", qPrintable(error));
        emit error_occurred(QStringLiteral("Falha ao iniciar a biblioteca SIP"));
        return;
    }
    // Created, run and destroyed on this thread; the host it points to belongs to the worker and
    // outlives it.
    const std::unique_ptr<EngineCore> engine(factory(_host.get()));
    engine->run();
}

} // namespace nivo
