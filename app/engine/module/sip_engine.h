#pragma once

// The engine module's own class: everything that touches the SIP library, built into
// libnivo_engine.so only. The program knows it through EngineCore (engine_core.h).
#include "app/engine/wire/engine_core.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct belle_sip_main_loop;

namespace linphone {
class Account;
class Address;
class AudioDevice;
class Call;
class Core;
class CoreListener;
} // namespace linphone

namespace nivo {

class PulseWatch;

// The SIP library on the engine thread: takes the host's commands one at a time, turns the
// library's loop, and reports through the host. No library object ever leaves this thread.
class SipEngine final : public EngineCore {
public:
    explicit SipEngine(EngineHost& host);
    ~SipEngine() override;
    SipEngine(const SipEngine&) = delete;
    SipEngine& operator=(const SipEngine&) = delete;

    void run() override;

private:
    EngineHost& _host;

    // The request URI for a number under the account last connected, empty before one.
    QString _uri(const QString& number) const;
    // One call as the engine knows it. The library has no call ids of its own, so the engine
    // numbers calls as it first sees them and never reuses a number in a run.
    struct Call {
        std::shared_ptr<linphone::Call> call;
        bool incoming = false;            // read once, when the call is first seen
        int reported = 0;                 // furthest state reported (see the .cpp's stages)
        std::optional<bool> srtp_active;  // last media encryption reported, unknown at first
        std::optional<bool> pending_hold; // hold or resume asked while the last one was under way
        int request_id = 0;               // the window's, until the call's first report
    };
    class Events;
    friend class Events;
    struct Dispatch;
    friend struct Dispatch;

    std::optional<EngineCommand> _take_command();
    void _sleep_in_sip_loop();
    void _wake_loop();
    void _dispatch(const EngineCommand& command);
    void _ensure_endpoint();
    void _destroy_endpoint();
    void _handle_connect(const EngineAccount& account);
    void _handle_disconnect(bool silent);
    void _handle_shutdown();
    void _handle_refresh_registration();
    void _open_transport(Transport transport);
    void _trust_pinned_certificate(const EngineAccount& account);
    void _apply_media_encryption(bool mandatory);
    void _reopen_tls_transport();
    void _publish_transport_ports();
    void _set_registration(RegistrationState state, int code = 0, const QString& phrase = {},
                           RegistrationCause cause = RegistrationCause::ANSWER);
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
    void _handle_make_call(const QString& number, int request_id);
    // Places a call; its first report carries `request_id`.
    std::shared_ptr<linphone::Call> _invite(const std::shared_ptr<linphone::Address>& to,
                                            int request_id);
    void _handle_answer(int call_id);
    void _handle_reject(int call_id);
    void _handle_hangup(int call_id);
    void _handle_hold(int call_id, bool hold);
    void _handle_mute(bool muted);
    void _handle_set_incoming_policy(const IncomingPolicy& policy);
    // Meets a call that has just come in, as the incoming-call policy says, before anything
    // but the stack's 100 Trying reached the caller: refused (and forgotten), left ringing
    // (its 180 sent), or to be answered at once, without ringing.
    enum class Meeting { REFUSED, RING, ANSWER };
    Meeting _meet_incoming_call(int call_id, const std::shared_ptr<linphone::Call>& call,
                                const QString& remote);
    std::shared_ptr<linphone::Call> _find_call(int call_id) const;
    void _on_call_state(const std::shared_ptr<linphone::Call>& call, int state,
                        const std::string& message);
    void _report_state(int call_id, int stage, const QString& remote, const QString& reason);
    void _on_media_active(int call_id, const std::shared_ptr<linphone::Call>& call);
    void _forget_call(int call_id);
    void _apply_pending_hold(int call_id, const std::shared_ptr<linphone::Call>& call);
    void _maybe_emit_audio_levels();
    // Quality and a muted talker (sip_engine_quality.cpp)
    void _maybe_emit_call_quality();
    void _watch_muted_speech(int call_id, float record_dbm0);

    // Devices, codecs and DTMF (sip_worker_media.cpp)
    void _handle_list_audio_devices();
    void _handle_set_audio_devices(const QString& input_name, const QString& output_name);
    void _handle_list_codecs();
    void _handle_set_codecs(const QStringList& codecs);
    void _handle_set_dtmf_mode(DtmfMode mode);
    void _handle_dtmf(int call_id, const QString& digits);
    // `move_calls`: the calls up change to the chosen devices too (a choice of the user's);
    // without, only the next calls take them (a device that came back by itself).
    void _apply_audio_devices(const QString& input_name, const QString& output_name,
                              bool move_calls = true);
    void _reload_devices_when_changed();
    void _on_devices_changed();
    void _report_device_lists();
    void _report_route(int call_id, const std::shared_ptr<linphone::Call>& call);
    void _report_next_call_route();
    void _report_routes(const std::vector<std::shared_ptr<linphone::Call>>& calls);
    std::shared_ptr<linphone::AudioDevice> _find_audio_device(const QString& name,
                                                              bool want_input) const;
    void _apply_codecs(const QStringList& codecs);
    void _apply_dtmf_mode();
    void _send_due_dtmf();

    // Transfers (sip_worker_transfer.cpp)
    void _handle_blind_transfer(int call_id, const QString& target_number);
    void _handle_assisted_start(int primary_id, const QString& target, int request_id);
    void _handle_assisted_complete(int primary_id, int consult_id);
    void _handle_assisted_cancel(int primary_id, int consult_id);
    void _on_transfer_state(const std::shared_ptr<linphone::Call>& call, int state);
    void _finish_transfer(int call_id, int status_code);
    void _complete_transfers_when_ready();
    void _place_consultations_when_ready();
    void _place_consultation(int primary_id, const QString& target, int request_id);

    // Engine thread only: the loop of the library in use, once it runs.
    belle_sip_main_loop* _main_loop = nullptr;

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
    std::optional<EngineAccount> _account;
    std::optional<Transport> _transport_type;
    QString _default_root_ca;
    QByteArray _trusted_pem; // the pinned certificate the TLS transport trusts now, if any
    QSet<QString> _open_transports;
    std::map<int, Call> _calls;
    std::map<const void*, int> _call_ids; // library call object -> call id, until released
    int _next_call_id = 1;
    // The window's id of the call being placed now, for its first report.
    int _placing_request = 0;
    QSet<int> _active_media;
    bool _muted = false;
    IncomingPolicy _incoming_policy;
    QElapsedTimer _clock;
    qint64 _last_level_emit = 0; // ms on _clock
    DtmfMode _dtmf_mode = DtmfMode::RFC2833;
    // The library's own default devices when it started: what the empty device name selects
    // when no device is called "default".
    // (Ids, not device objects: a reload of the device list replaces the objects.)
    std::string _system_input;
    std::string _system_output;
    // The device names last asked for, applied again once the device list was reloaded.
    std::optional<std::pair<QString, QString>> _wanted_devices;
    // Devices plugged in or out: set by the sound server's thread, acted on by the loop once
    // the burst of changes a plug makes is over (ms on _clock).
    std::unique_ptr<PulseWatch> _pulse_watch;
    std::atomic<bool> _devices_changed{false};
    std::optional<qint64> _devices_changed_seen_at;
    // The devices each call was last said to go through (ids), so each move is said once.
    std::map<int, std::pair<std::string, std::string>> _reported_routes;
    std::pair<std::string, std::string> _reported_next_route;
    qint64 _last_quality_emit = 0; // ms on _clock
    // A muted microphone hearing speech: since when (ms on _clock), when last, and whether the
    // window was told during this mute.
    std::optional<qint64> _muted_speech_since;
    qint64 _muted_speech_last = 0;
    bool _muted_speech_reported = false;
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
        int request_id;
        qint64 deadline;
    };
    std::vector<ConsultationWaiting> _consultations_waiting;
    report::Registration _last_registration;
    // Registration recovery, engine thread only: when the next attempt is due (ms on _clock)
    // and how many network or server failures came in a row.
    std::optional<qint64> _reg_retry_at;
    // When the memory the last calls held may go back to the system (ms on _clock).
    std::optional<qint64> _memory_return_at;
    int _reg_failures = 0;
    TransportPorts _transport_ports;
};

} // namespace nivo
