#pragma once

#include "app/engine/host/registration.h"
#include "app/engine/wire/call_stage.h"
#include "app/engine/wire/command_queue.h"
#include "app/engine/wire/engine_commands.h"
#include "app/engine/wire/engine_reports.h"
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

// What the engine needs of the saved configuration, made at this edge.
EngineAccount engine_account(const PabxConfig& cfg);

// The SIP engine as the window sees it. The engine itself (engine_core.h) runs in a process
// of its own, lib/nivo-zarav/nivo_zarav_engine, which this object starts when its thread starts
// and talks to over a private socket pair: the SIP library parses whatever any extension sends,
// and a fault in it must cost one engine, not the window. Every public command only queues and
// returns; this object's thread writes the commands to the engine and turns its reports into
// signals, which Qt queues to the receivers' thread. When the engine process ends without
// being asked to, engine_lost() says so; restart() starts a new one.
class SipWorker : public QThread {
    Q_OBJECT
public:
    using Registration = nivo::Registration;
    using TransportPorts = nivo::TransportPorts;

    explicit SipWorker(QObject* parent = nullptr);
    ~SipWorker() override;

    // Commands: each puts one command on the queue and returns at once, from any thread. The
    // first ones may come before start(): they wait for the engine. The account goes to the
    // engine as what it needs of the configuration (engine_account()).
    void connect_account(const PabxConfig& cfg);
    void disconnect_account();
    void shutdown();
    // Returns the call's request id, which comes back on its first report or on its failure.
    int make_call(const QString& number);
    void answer_call(int call_id);
    void reject_call(int call_id);
    void hangup_call(int call_id);
    void set_hold(int call_id, bool hold);
    void set_muted(bool muted);
    void send_dtmf(int call_id, const QString& digits);
    void blind_transfer(int call_id, const QString& target);
    // Returns the consultation's request id, as make_call does.
    int assisted_transfer_start(int call_id, const QString& target);
    void assisted_transfer_complete(int primary_id, int consult_id);
    void assisted_transfer_cancel(int primary_id, int consult_id);
    void list_audio_devices();
    void set_audio_devices(const QString& input_name, const QString& output_name);
    void list_codecs();
    void set_codecs(const QStringList& codecs);
    // The configuration's names ("rfc2833", "info", "inband"; any other: "rfc2833").
    void set_dtmf_mode(const QString& mode);
    // The network came back or changed, or the machine woke up: registers again at once.
    void refresh_registration();
    // How the engine meets calls ringing in (engine_commands.h): kept, and handed to every
    // engine process this object starts before anything else, so a restarted engine refuses
    // or answers as the one before it did from its first call.
    void set_incoming_policy(const IncomingPolicy& policy);

    // Readable from any thread; always one consistent triple.
    Registration last_registration() const;

    // The transports the library has open: 0 for none, OUTGOING_ONLY for one that only makes
    // its own connections (nothing listens; UDP answers only the peer it sent to). As the
    // engine reported after its last connect; read from any thread.
    static constexpr int OUTGOING_ONLY = TransportPorts::OUTGOING_ONLY;
    TransportPorts transport_ports() const;

    // Sees every command as it is queued, in queue order, on the queuing thread. Lets a test
    // check what the window asked of the engine without replacing the engine.
    using CommandObserver = std::function<void(const EngineCommand& command)>;
    void set_command_observer(CommandObserver observer);

    // How long ago, in ms of a monotonic clock, the engine's loop last came round, as its
    // heartbeat reports say (at most every ChannelHost::HEARTBEAT_EVERY_MS while it turns).
    // Reads no lock, so the window can tell a wedged engine without ever waiting on it. 0
    // while there is no loop to watch: no process, a process that has stopped its loop, and
    // during a wait the engine bounds itself. A process counts as turning from its start.
    qint64 ms_since_last_turn() const;

    // The engine process: its PID while it runs (0 otherwise), for the tests and the logs.
    qint64 engine_pid() const;
    // Kills the engine process (SIGKILL), wedged or not; this object's thread reaps it and
    // reports engine_lost(). Safe from any thread, and when there is no process.
    void kill_engine();
    // After engine_lost(): a new engine process, with an empty queue. Commands queued between
    // the loss and this call were meant for the lost engine and have been dropped; the
    // account must be connected again.
    void restart();
    // What the thread starts instead of the engine's own program (tests: a program that fails
    // at once). Empty: the engine, found as the modules are.
    // With `extra_arguments` after the usual ones (the test build's hooks, engine_process.cpp).
    void set_engine_program(const QString& path, const QStringList& extra_arguments = {});
    // How the last engine process ended ("terminou com o código 0" after a clean shutdown),
    // empty while none has.
    QString last_ending() const;
    // The +sip.instance every engine process of this object registers with.
    QString instance_id() const { return _instance_id; }

signals:
    void registration_state_changed(const nivo::Registration& registration);
    void error_occurred(const QString& message);
    // The call placed with `request_id` (make_call, assisted_transfer_start) did not start.
    void call_failed(int request_id, const QString& message);
    // A call reached `stage`; `request_id` on a placed call's first report, 0 otherwise.
    void call_state_changed(int call_id, nivo::CallStage stage, const QString& remote_uri,
                            const QString& last_reason, int request_id);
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
    // The devices the call's audio goes through (call 0: those the next call takes), named as
    // in the device lists; when the call's audio starts and when a device came or went.
    void audio_route_changed(int call_id, const QString& input, const QString& output);
    // How the call's audio is doing, about once a second while it runs.
    void call_quality_changed(int call_id, const nivo::CallQuality& quality);
    // The muted microphone has been hearing the user speak.
    void muted_speech(int call_id);
    // The call about to be reported by incoming_call is an intercom (paging) call, to be
    // answered after `after_s` seconds, 0 at once, if the user wants such calls answered;
    // `answered`: the engine did so at once, as the incoming-call policy asked.
    void intercom_call(int call_id, int after_s, bool answered);
    // A call was refused as it came in ("Não perturbe" in the incoming-call policy): it never
    // rang, and nothing else of it is reported.
    void incoming_refused(int call_id, const QString& remote_uri);
    // The engine process ended (died, was killed, or could not start) without having been
    // asked to shut down, after every report it sent; `how` says how, for the logs. Its calls
    // are gone; nothing more is queued until restart().
    void engine_lost(const QString& how);

protected:
    void run() override;

private:
    class Host;
    friend class Host;

    void _enqueue(EngineCommand command);
    // One engine process's life, from its start to its reaping; how it ended.
    QString _run_engine_process();

    // Turns the engine's reports into this object's signals (sip_worker.cpp).
    std::unique_ptr<Host> _host;
    const QString _instance_id;

    CommandQueue _cmd_queue;
    // Under _hooks_lock.
    std::mutex _hooks_lock;
    CommandObserver _command_observer;
    // False from a loss until restart(): commands for a lost engine are dropped. Under
    // _hooks_lock.
    bool _accepting = true;
    // A shutdown was asked for: the process's end is no loss.
    std::atomic<bool> _stopping{false};

    // The heartbeat: when the engine last reported a turn (ms on a monotonic clock), or one of
    // the two marks below. Written on this object's thread only.
    static constexpr qint64 NOT_TURNING = -1;
    static constexpr qint64 IN_BOUNDED_WAIT = -2;
    std::atomic<qint64> _last_turn_ms{NOT_TURNING};

    // The incoming-call policy last asked for, if any; under _hooks_lock.
    std::optional<IncomingPolicy> _incoming_policy;

    // The running process; under _process_lock, 0 once it is being reaped (so that no signal
    // can ever reach a process that took its number).
    mutable std::mutex _process_lock;
    qint64 _pid = 0;
    QString _engine_program;
    QStringList _engine_arguments;
    QString _last_ending;

    // What the engine last reported, for readers on any thread; under _lock.
    mutable std::mutex _lock;
    Registration _last_registration;
    TransportPorts _transport_ports;
    std::atomic<int> _next_request_id{1};
};

} // namespace nivo

Q_DECLARE_METATYPE(nivo::CallQuality)
Q_DECLARE_METATYPE(nivo::CallStage)
