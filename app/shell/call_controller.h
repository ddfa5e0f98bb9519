#pragma once

#include "app/shell/call_book.h"
#include "app/shell/call_quality.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace nivo {

class CallNotification;
class ConfigStore;
class SipWorker;
class SoundPlayer;
class WaitingBeepPlayer;
struct CallQuality;

// The calls, with no widget in them: what the user asks of a call and what the engine reports
// of it become engine commands, sounds, the desktop's notification, the history and the
// audio's notices here, and the window is told what to show (the signals below). It keeps the
// CallBook (which call is current, held, ringing in, consulted), the sounds, the notification,
// and what it knows of each call besides: intercom marks, calls refused as they came, the
// devices each call goes through and the quality of the one in view.
class CallController : public QObject {
    Q_OBJECT
public:
    // The worker and the store stay their owners'.
    CallController(SipWorker* worker, ConfigStore* store, QObject* parent = nullptr);
    ~CallController() override;

    const CallBook& book() const { return _book; }
    const SoundPlayer& ringtone() const { return *_ringtone; }
    const SoundPlayer& ringback() const { return *_ringback; }
    const WaitingBeepPlayer& waiting_beep() const { return *_waiting_beep; }
    CallNotification* notification() const { return _notification; }
    // Loads the sounds, which the first call should not wait for.
    void prepare_sounds();
    // The microphone as the engine has it: muting is global and outlives a call (and an
    // engine).
    bool muted() const { return _muted; }
    // "Não perturbe", as the window's switch shows it: the engine refuses calls by it.
    void set_do_not_disturb(bool on);
    // The engine's incoming-call policy, from the switch and the settings.
    void send_incoming_policy();

    // ---- What the user asked

    // False when there is no registration to call with (the window says so).
    bool place_call(const QString& number);
    void accept_incoming();
    void reject_incoming();
    void hang_up();
    void set_hold(bool held);
    void send_dtmf(const QString& digit);
    void blind_transfer(const QString& target);
    // A consultation from the current call: the current call's number, nothing without one.
    std::optional<QString> start_consult(const QString& target);
    void finish_consult(bool complete);
    void set_muted(bool muted);
    // False for an unknown call, or the current one.
    bool swap_to(int call_id);
    // "Usar <nome>": the devices the user chose, for the call up too.
    void use_wanted_devices();
    // The call ringing in, on the desktop's notification (the window is not where the user
    // is); with `or_tray`, said by the tray where no notification server takes actions.
    void notify_incoming(const QString& caller, bool or_tray);
    // The engine was lost: every call ends as the user's own doing. Whether there were any.
    bool end_all_calls();

signals:
    // A call is being placed to `number`.
    void call_placed(const QString& number);
    // A call rings in (or rings again, the other call gone); `answered`: answered at once.
    void incoming_ringing(const QString& number, const QString& name, bool answered);
    // The call ringing in was answered: the call screen.
    void incoming_answered();
    // The call ringing in was refused by the user: the current call, or the dial screen.
    void incoming_refused_by_user();
    // A call is up: `start_timer` when it is the current call, `consult` when it is the
    // consultation.
    void call_connected(bool start_timer, bool consult);
    // Something of the current calls changed that the call screen shows.
    void calls_changed();
    // A call ended; `ended` says what the window does next.
    void call_ended(const CallBook::Ended& ended);
    // A call placed did not start: a consultation (the first call is back) or a call from
    // the dial screen.
    void call_failed(CallBook::Placed placed, const QString& message);
    // A blind transfer the far end could not carry out: the call is still here.
    void transfer_failed();
    // The current call's media encryption and levels.
    void encryption_changed(bool active);
    void levels_changed(int sent, int received);
    // What a screen reader hears of the calls, in the status strip's name.
    void announced(const QString& text);
    // A call was missed, to be counted on the tray's badge; `notify`: said by the tray too,
    // with `caller` as the screens name one (not for a call refused for "Não perturbe").
    void missed(const QString& caller, bool notify);
    // A notice for the tray where the desktop's notification cannot take the call.
    void tray_notice(const QString& title, const QString& text);
    // The current call's audio: a notice for the status strip (`shown_ms` 0: until taken
    // back, empty text: taken back), a device offered back ("Usar <nome>", empty: none), the
    // quality lamp, and the user talking into a muted microphone.
    void strip_notice(const QString& text, int shown_ms);
    void device_offered(const QString& name);
    void quality_changed(QualityLamp lamp, const QString& figures);
    void muted_speech_heard();
    // The user asked from the notification to open the window.
    void open_requested();

private:
    void _on_call_state(int call_id, CallStage stage, const QString& remote_uri,
                        const QString& reason, int request_id);
    void _on_incoming(int call_id, const QString& remote_uri);
    void _refuse_for_do_not_disturb(int call_id, const QString& number);
    void _record_refused(const QString& number);
    std::optional<int> _intercom_answer_delay(int call_id);
    void _answer_intercom_after(int call_id, int after_s);
    void _start_ringtone();
    void _apply_end(const CallBook::Ended& ended);
    void _record_history(const CallBook::HistoryRow& row);
    void _go_idle();
    void _sync_notification();
    void _reset_call_audio();
    void _on_route(int call_id, const QString& input, const QString& output);
    void _offer_wanted_devices();
    void _on_quality(int call_id, const CallQuality& quality);
    void _show_quality_warning();

    SipWorker* _worker;
    ConfigStore* _store;
    CallBook _book;
    std::unique_ptr<SoundPlayer> _ringtone;
    std::unique_ptr<SoundPlayer> _ringback;
    std::unique_ptr<WaitingBeepPlayer> _waiting_beep;
    CallNotification* _notification = nullptr;
    std::optional<int> _notified_call;
    bool _tray_if_unavailable = false;
    QString _notified_caller;
    bool _muted = false;
    bool _do_not_disturb = false;
    // Calls the engine said are intercom calls, until their incoming report: the seconds to
    // answer them after, and whether the engine answered at once already.
    struct Intercom {
        int after_s = 0;
        bool answered = false;
    };
    std::map<int, Intercom> _intercom_calls;
    // Calls refused for "Não perturbe" here, until their end is reported.
    std::set<int> _refused_calls;
    // The device lists as the engine last sent them, the devices each call's audio goes
    // through, and the quality of the call in view.
    QStringList _capture_devices;
    QStringList _playback_devices;
    std::map<int, std::pair<QString, QString>> _routes;
    CallQualityWatch _quality;
    std::optional<int> _quality_call;
    QElapsedTimer _quality_clock;
    QString _quality_warning_shown;
};

} // namespace nivo
