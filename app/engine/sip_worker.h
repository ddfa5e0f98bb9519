#pragma once

#include "app/engine/engine_commands.h"
#include "app/store/config.h"

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct belle_sip_main_loop;

namespace linphone {
class Account;
class AudioDevice;
class Call;
class Core;
class CoreListener;
} // namespace linphone

namespace nivo {

class ThreadCacheRelease;

using CodecPriorities = QList<QPair<QString, int>>;

// The SIP engine. It owns the SIP library on a thread of its own: every public command only
// queues and returns; results come back as signals, which Qt queues to the receivers' thread.
// No library object ever leaves the engine thread.
class SipWorker : public QThread {
    Q_OBJECT
public:
    struct Registration {
        int code = -1;
        QString reason = QStringLiteral("Desconectado");
        bool is_active = false;
        bool operator==(const Registration& o) const {
            return code == o.code && reason == o.reason && is_active == o.is_active;
        }
    };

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
    static constexpr int OUTGOING_ONLY = -2;
    struct TransportPorts {
        int udp = 0;
        int tcp = 0;
        int tls = 0;
    };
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

    // The engine thread's whole life, from the SIP library's start to its end. Runs on that
    // thread only, called by run() once the engine module is loaded.
    void engine_main();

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
    // One call as the engine knows it. The library has no call ids of its own, so the engine
    // numbers calls as it first sees them and never reuses a number in a run.
    struct Call {
        std::shared_ptr<linphone::Call> call;
        bool incoming = false;            // read once, when the call is first seen
        int reported = 0;                 // furthest state reported (see the .cpp's stages)
        std::optional<bool> srtp_active;  // last media encryption reported, unknown at first
        std::optional<bool> pending_hold; // hold or resume asked while the last one was under way
    };
    class Events;
    friend class Events;
    struct Dispatch;
    friend struct Dispatch;

    void _enqueue(EngineCommand command);
    void _mark_turn();
    void _run_turn_hook();
    std::optional<EngineCommand> _take_command();
    std::optional<EngineCommand> _pop_command();
    void _sleep_in_sip_loop();
    void _wake_loop();
    void _dispatch(const EngineCommand& command);
    void _ensure_endpoint();
    void _destroy_endpoint();
    void _handle_connect(const PabxConfig& cfg);
    void _handle_disconnect(bool silent);
    void _handle_shutdown();
    void _handle_refresh_registration();
    void _open_transport(const QString& transport);
    void _trust_pinned_certificate(const PabxConfig& cfg);
    void _apply_media_encryption(bool mandatory);
    void _reopen_tls_transport();
    void _publish_transport_ports();
    void _set_and_emit_reg(int code, const QString& reason, bool is_active);
    void _on_account_registration(const std::shared_ptr<linphone::Account>& account, int state,
                                  const std::string& message);
    void _hangup_all();
    bool _has_account() const;
    std::vector<std::shared_ptr<linphone::Call>> _call_snapshot() const;
    // A hold or resume to make once the call's current media update is done.
    void _set_pending_hold(int call_id, bool hold);
    void _report_error(const QString& message);
    void _schedule_registration_retry(int code);
    void _retry_registration_when_due();
    void _drop_library_call_logs();
    void _return_idle_memory();

    // Calls (sip_worker_calls.cpp)
    void _handle_make_call(const QString& number);
    void _handle_answer(int call_id);
    void _handle_reject(int call_id);
    void _handle_hangup(int call_id);
    void _handle_hold(int call_id, bool hold);
    void _handle_mute(bool muted);
    std::shared_ptr<linphone::Call> _find_call(int call_id) const;
    void _on_call_state(const std::shared_ptr<linphone::Call>& call, int state,
                        const std::string& message);
    void _report_state(int call_id, int stage, const QString& remote, const QString& reason);
    void _on_media_active(int call_id, const std::shared_ptr<linphone::Call>& call);
    void _forget_call(int call_id);
    void _apply_pending_hold(int call_id, const std::shared_ptr<linphone::Call>& call);
    void _maybe_emit_audio_levels();

    // Devices, codecs and DTMF (sip_worker_media.cpp)
    void _handle_list_audio_devices();
    void _handle_set_audio_devices(const QString& input_name, const QString& output_name);
    void _handle_list_codecs();
    void _handle_set_codecs(const QStringList& codecs);
    void _handle_set_dtmf_mode(const QString& mode);
    void _handle_dtmf(int call_id, const QString& digits);
    void _apply_audio_devices(const QString& input_name, const QString& output_name);
    std::shared_ptr<linphone::AudioDevice> _find_audio_device(const QString& name,
                                                              bool want_input) const;
    void _apply_codecs(const QStringList& codecs);
    void _apply_dtmf_mode();
    void _send_due_dtmf();

    // Transfers (sip_worker_transfer.cpp)
    void _handle_blind_transfer(int call_id, const QString& target_number);
    void _handle_assisted_start(int primary_id, const QString& target);
    void _handle_assisted_complete(int primary_id, int consult_id);
    void _handle_assisted_cancel(int primary_id, int consult_id);
    void _on_transfer_state(const std::shared_ptr<linphone::Call>& call, int state);
    void _finish_transfer(int call_id, int status_code);
    void _complete_transfers_when_ready();
    void _place_consultations_when_ready();
    void _place_consultation(int primary_id, const QString& target);

    // Queue
    std::mutex _queue_lock;
    std::condition_variable _queue_ready;
    std::deque<EngineCommand> _cmd_queue;
    // Wakes the idle engine, which sleeps in the SIP stack's own loop rather than on the
    // condition (sip_worker_engine.cpp). Set, under _queue_lock, only while it sleeps there.
    std::function<void()> _wake_sleeping;
    // Engine thread only: the loop of the library in use, once it runs.
    belle_sip_main_loop* _main_loop = nullptr;
    CommandObserver _command_observer;
    TurnHook _turn_hook; // under _queue_lock, and called outside it

    // The heartbeat: when the loop last came round (ms on a monotonic clock), or one of the
    // two marks below. Written on the engine thread only.
    static constexpr qint64 NOT_TURNING = -1;
    static constexpr qint64 IN_BOUNDED_WAIT = -2;
    std::atomic<qint64> _last_turn_ms{NOT_TURNING};

    // Engine state; `_lock` guards what the library's callbacks share with the engine thread
    // and what other threads read. It is never held across a library call.
    mutable std::mutex _lock;
    bool _running = true;
    std::shared_ptr<linphone::Core> _ep;
    std::shared_ptr<linphone::CoreListener> _events;
    std::shared_ptr<linphone::Account> _acc;
    bool _acc_reported = false;
    // Engine thread only: a call was released since the library's call logs were last dropped.
    bool _call_logs_due = false;
    std::optional<PabxConfig> _cfg;
    QString _transport_type;
    QString _default_root_ca;
    QByteArray _trusted_pem; // the pinned certificate the TLS transport trusts now, if any
    QSet<QString> _open_transports;
    std::map<int, Call> _calls;
    std::map<const void*, int> _call_ids; // library call object -> call id, until released
    int _next_call_id = 1;
    QSet<int> _active_media;
    bool _muted = false;
    QElapsedTimer _clock;
    qint64 _last_level_emit = 0; // ms on _clock
    QString _dtmf_mode = QStringLiteral("rfc2833");
    // The library's own default devices when it started: what the empty device name selects
    // when no device is called "default".
    // (Ids, not device objects: a reload of the device list replaces the objects.)
    std::string _system_input;
    std::string _system_output;
    // The device names last asked for, applied again once the device list was reloaded.
    std::optional<std::pair<QString, QString>> _wanted_devices;
    // Priorities as last set from a codec list, by identifier; empty until one was applied.
    std::map<QString, int> _codec_priorities;
    // Digits waiting to go out, one at a time: the library drops a digit asked for while the
    // previous one is still being sent.
    std::deque<std::pair<int, char>> _dtmf_queue;
    qint64 _next_dtmf_at = 0; // ms on _clock
    // Assisted transfers whose completion was asked for: primary call id -> consultation call id.
    std::map<int, int> _pending_transfer_hangup;
    // Completions waiting for the primary's hold to be acknowledged: a REFER inside a
    // re-INVITE that is still under way draws 491 from most peers. Engine thread only.
    std::vector<std::pair<int, int>> _completions_waiting;
    // Consultations waiting for their first call to go on hold (the library will not open
    // the sound for a second call while the first one still has it): primary id, target and
    // until when to wait (ms on _clock). Engine thread only.
    struct ConsultationWaiting {
        int primary_id;
        QString target;
        qint64 deadline;
    };
    std::vector<ConsultationWaiting> _consultations_waiting;
    Registration _last_registration;
    // Registration recovery, engine thread only: when the next attempt is due (ms on _clock)
    // and how many network or server failures came in a row.
    std::optional<qint64> _reg_retry_at;
    // When the memory the last calls held may go back to the system (ms on _clock).
    std::optional<qint64> _memory_return_at;
    // Engine thread only, set while engine_main() runs.
    ThreadCacheRelease* _thread_cache = nullptr;
    int _reg_failures = 0;
    TransportPorts _transport_ports;
};

} // namespace nivo

Q_DECLARE_METATYPE(nivo::SipWorker::Registration)
