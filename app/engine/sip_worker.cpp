#include "app/engine/sip_worker.h"

#include "app/program/modules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace nivo {

namespace {

// A clock every thread reads alike, which a suspended machine does not advance.
qint64 monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using EngineMain = void (*)(SipWorker*);

// The SIP library, its media stack and their codecs are the bulk of what the program loads:
// loaded at exec, they would delay the first frame by more than the whole window takes. They
// live in a module of their own, loaded on the engine's thread as it starts.
EngineMain load_engine(QString* error) {
    static std::mutex lock;
    static EngineMain entry = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!entry)
        entry = reinterpret_cast<EngineMain>(
            module_entry(QStringLiteral("libnivo_engine.so"), "nivo_engine_main", error));
    return entry;
}

} // namespace

SipWorker::SipWorker(QObject* parent) : QThread(parent) {
    qRegisterMetaType<nivo::CodecPriorities>("nivo::CodecPriorities");
}

SipWorker::~SipWorker() = default;

// ---------------------------------------------------------------------------------------------
// Commands

void SipWorker::_enqueue(EngineCommand command) {
    {
        std::lock_guard<std::mutex> guard(_queue_lock);
        if (_command_observer)
            _command_observer(command);
        _cmd_queue.push_back(std::move(command));
        // The idle engine sleeps in the SIP stack's loop, not on the condition.
        if (_wake_sleeping)
            _wake_sleeping();
    }
    _queue_ready.notify_one();
}

void SipWorker::set_command_observer(CommandObserver observer) {
    std::lock_guard<std::mutex> guard(_queue_lock);
    _command_observer = std::move(observer);
}

void SipWorker::set_turn_hook(TurnHook hook) {
    std::lock_guard<std::mutex> guard(_queue_lock);
    _turn_hook = std::move(hook);
}

void SipWorker::_run_turn_hook() {
    TurnHook hook;
    {
        std::lock_guard<std::mutex> guard(_queue_lock);
        hook = _turn_hook;
    }
    // Outside the lock: a hook that blocks must not block the threads that queue commands.
    if (hook)
        hook();
}

qint64 SipWorker::ms_since_last_turn() const {
    const qint64 last = _last_turn_ms.load(std::memory_order_relaxed);
    if (last == NOT_TURNING || last == IN_BOUNDED_WAIT)
        return 0;
    return std::max<qint64>(0, monotonic_ms() - last);
}

void SipWorker::_mark_turn() {
    _last_turn_ms.store(monotonic_ms(), std::memory_order_relaxed);
}

void SipWorker::connect_account(const PabxConfig& cfg) {
    _enqueue(cmd::Connect{cfg});
}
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
    std::lock_guard<std::mutex> guard(_lock);
    if (!_cfg)
        return {};
    return QStringLiteral("sip:%1@%2:%3;transport=%4")
        .arg(number, _cfg->server, QString::number(_cfg->port), _cfg->transport);
}

void SipWorker::_report_error(const QString& message) {
    // The window writes these to standard output; the engine only reports.
    emit error_occurred(message);
}

void SipWorker::run() {
    QString error;
    const EngineMain engine = load_engine(&error);
    if (!engine) {
        std::fprintf(stderr, "SIP engine: %s\n", qPrintable(error));
        _report_error(QStringLiteral("Falha ao iniciar a biblioteca SIP"));
        return;
    }
    engine(this);
}

} // namespace nivo
