#pragma once

#include "app/engine/command_queue.h"
#include "app/engine/engine_commands.h"
#include "app/engine/engine_core.h"
#include "app/store/config.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nivo {

// The SIP engine as the window sees it. The engine itself (engine_core.h, in the module
// libnivo_engine.so) owns the SIP library on this object's thread: every public command only
// queues and returns; results come back as signals, which Qt queues to the receivers' thread.
// No library object ever leaves the engine thread.
class SipWorker : public QThread {
    Q_OBJECT
public:
    using Registration = EngineRegistration;
    using TransportPorts = nivo::TransportPorts;

    explicit SipWorker(QObject* parent = nullptr);
    ~SipWorker() override;

    // Commands: each puts one command on the queue and returns at once, from any thread.
    void connect_account(const PabxConfig& cfg);
    void disconnect_account();
    void shutdown();
    void make_call(const QString& number);
    void answer_call(int call_id);
    void reject_call(int call_id);
    void hangup_call(int call_id);
    void set_hold(int call_id, bool hold);
    void set_muted(bool muted);
    void send_dtmf(int call_id, const QString& digits);
    void blind_transfer(int call_id, const QString& target);
    void assisted_transfer_start(int call_id, const QString& target);
    void assisted_transfer_complete(int primary_id, int consult_id);
    void assisted_transfer_cancel(int primary_id, int consult_id);
    void list_audio_devices();
    void set_audio_devices(const QString& input_name, const QString& output_name);
    void list_codecs();
    void set_codecs(const QStringList& codecs);
    void set_dtmf_mode(const QString& mode);
    // The network came back or changed, or the machine woke up: registers again at once.
    void refresh_registration();

    // Readable from any thread; always one consistent triple.
    Registration last_registration() const;

    // The transports the library has open: 0 for none, OUTGOING_ONLY for one that only makes
    // its own connections (nothing listens; UDP answers only the peer it sent to). Written on
    // the engine thread after each connect; read from any thread.
    static constexpr int OUTGOING_ONLY = TransportPorts::OUTGOING_ONLY;
    TransportPorts transport_ports() const;

    // The request URI for a number under the current account.
    QString _uri(const QString& number) const;

    // Sees every command as it is queued, in queue order, on the queuing thread. Lets a test
    // check what the window asked of the engine without replacing the engine.
    using CommandObserver = std::function<void(const EngineCommand& command)>;
    void set_command_observer(CommandObserver observer);

    // How long ago, in ms of a monotonic clock, the engine's loop last came round. Reads no
    // lock, so the window can tell a wedged engine (a library call that never returns) without
    // ever waiting on it. 0 while there is no loop to watch: before the library has started,
    // once the engine has stopped, and during a wait the engine bounds itself.
    qint64 ms_since_last_turn() const;

    // Runs on the engine thread at every turn of its loop. Lets a test wedge the real engine
    // thread, as a library stuck inside iterate() would, with a hook that blocks until the test
    // lets it go.
    using TurnHook = std::function<void()>;
    void set_turn_hook(TurnHook hook);

signals:
    void registration_state_changed(int code, const QString& reason, bool is_active);
    void error_occurred(const QString& message);
    void call_failed(const QString& message);
    void call_state_changed(int call_id, const QString& state, const QString& remote_uri,
                            const QString& last_reason);
    void call_media_active(int call_id);
    void call_srtp_changed(int call_id, bool active);
    void incoming_call(int call_id, const QString& remote_uri);
    void transfer_status_changed(int call_id, int status_code, const QString& reason);
    void audio_devices_ready(const QStringList& capture, const QStringList& playback);
    void audio_levels_changed(int call_id, int first_level, int second_level);
    void codecs_ready(const nivo::CodecPriorities& codecs);
    // Why a call ended, when it ended on a SIP error or without any answer (code 0), just
    // before its DISCONNECTED report; lets the window say why a call did not go through.
    void call_end_reason(int call_id, int sip_code, const QString& reason);

protected:
    void run() override;

private:
    class Host;
    friend class Host;

    void _enqueue(EngineCommand command);

    // The engine's host (sip_worker.cpp): it hands the engine its commands and turns its
    // reports into this object's signals.
    std::unique_ptr<Host> _host;

    CommandQueue _cmd_queue;
    // Under _hooks_lock; the turn hook is called outside it.
    std::mutex _hooks_lock;
    CommandObserver _command_observer;
    TurnHook _turn_hook;

    // The heartbeat: when the loop last came round (ms on a monotonic clock), or one of the
    // two marks below. Written on the engine thread only.
    static constexpr qint64 NOT_TURNING = -1;
    static constexpr qint64 IN_BOUNDED_WAIT = -2;
    std::atomic<qint64> _last_turn_ms{NOT_TURNING};

    // What the engine last reported, for readers on any thread, and the account last asked
    // for; under _lock.
    mutable std::mutex _lock;
    Registration _last_registration;
    TransportPorts _transport_ports;
    std::optional<PabxConfig> _cfg;
};

} // namespace nivo

Q_DECLARE_METATYPE(nivo::SipWorker::Registration)
