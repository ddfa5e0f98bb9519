#pragma once

#include "app/engine/wire/call_stage.h"
#include "app/look/widgets.h"

#include <QString>

#include <map>
#include <optional>
#include <set>

namespace nivo {

// Which call is current, which are held, which one rings in and which one is a consultation,
// and what each change means: the window's account of the calls the engine reports, with no
// widget in it. MainWindow tells it what the user did and what the engine reported, and carries
// out its answers (screens, sounds, engine commands, the history); it keeps no call state of
// its own.
class CallBook {
public:
    // What the window knows of one call.
    struct Entry {
        QString number;
        QString name;
        QString direction;                  // "incoming" or "outgoing"
        double started_at = 0;              // wall clock, seconds since the epoch
        std::optional<qint64> confirmed_at; // monotonic clock, ms
        bool answered = false;
        std::optional<bool> srtp;
        std::optional<bool> is_consult;
        std::optional<int> end_code; // SIP code the call ended on, 0 for no answer at all
        QString end_reason;
    };

    // One row of the call history.
    struct HistoryRow {
        QString number;
        QString name;
        QString direction; // "incoming", "outgoing" or "missed"
        int duration = 0;  // whole seconds
        qint64 timestamp = 0;
    };

    // The number shown for a call nobody could name.
    static inline const QString& NO_NUMBER = nivo::NO_NUMBER;

    // The user part of a SIP URI ("201" from "\"Ana\" <sip:201@pbx;transport=udp>").
    static QString extract_number(const QString& remote_uri);
    // Why a placed call did not go through, in the user's words: a short Portuguese phrase for
    // the usual answers, the code and the server's phrase for the rest.
    static QString failure_text(int sip_code, const QString& reason);
    // The caller as the screens and notifications name one.
    static QString caller_text(const QString& number, const QString& name);
    // The monotonic clock of Entry::confirmed_at, in ms.
    static qint64 clock_ms();

    const std::map<int, Entry>& calls() const { return _calls; }
    std::optional<int> active() const { return _active; }
    std::optional<int> incoming() const { return _incoming; }
    const std::set<int>& held() const { return _held; }
    std::optional<int> consult() const { return _consult; }
    std::optional<int> consult_primary() const { return _consult_primary; }
    // The call's number, NO_NUMBER for none or an unknown call.
    QString number_of(std::optional<int> call_id) const;
    // Any call, or one placed that the engine has not reported yet.
    bool busy() const { return !_calls.empty() || !_placed.empty(); }

    // ---- What the user did

    // A call was placed with `request_id`; the engine's first report of it makes it the current
    // one.
    void expect_outgoing(int request_id) { _placed[request_id] = Placed::OUTGOING; }

    // The call ringing in is answered; the current one, if any, goes on hold first.
    struct Answer {
        std::optional<int> hold;
        int answer = 0;
    };
    std::optional<Answer> accept_incoming();
    // The call ringing in is refused: the call to reject, if one rings.
    std::optional<int> reject_incoming();
    // The current call is ended by the user: the call to hang up, if any.
    std::optional<int> hang_up();
    // Another call becomes the current one: the current call goes on hold, the other is taken
    // off it. Nothing for an unknown call or the current one.
    struct Swap {
        std::optional<int> hold;
        int resume = 0;
    };
    std::optional<Swap> swap_to(int call_id);
    // A consultation for an assisted transfer is placed from the current call: that call. The
    // engine's first report of the request then makes its call the consultation.
    std::optional<int> start_consult();
    void expect_consult(int request_id) { _placed[request_id] = Placed::CONSULT; }
    // The consultation is completed or cancelled: the two calls, when both are known.
    struct Consultation {
        int primary = 0;
        int consult = 0;
    };
    std::optional<Consultation> finish_consult();

    // ---- What the engine reported

    // A stage of a call other than its end (on_disconnected).
    struct Progress {
        bool placed = false;            // the first report of the call just placed
        bool confirmed = false;         // the call is up
        bool consult_connected = false; // ... and it is the consultation
        bool start_timer = false;       // ... and it is the current call
    };
    // `request_id`: the request the call was placed with, on its first report; 0 otherwise.
    Progress on_state(int call_id, CallStage stage, const QString& number, int request_id = 0);
    // A call rings in. True when another call is already up (call waiting).
    bool on_incoming(int call_id, const QString& number);
    // The call's media encryption changed. True when it is the current call.
    bool on_srtp(int call_id, bool active);
    void on_end_reason(int call_id, int sip_code, const QString& reason);
    // Placing the call of `request_id` failed before the engine knew it: what it was, nothing
    // for a request the book did not make (or no longer waits for).
    enum class Placed { OUTGOING, CONSULT };
    std::optional<Placed> on_call_failed(int request_id);

    // A call ended: what goes to the history, and what the window does next.
    struct Ended {
        enum class Next {
            REFRESH,            // another call ended: the current one stays as it is
            INCOMING_GONE,      // the call ringing in ended: back to the current call or dial
            CONSULT_GONE,       // the consultation ended: `resume` is the first call, if any
            CONSULT_TAKES_OVER, // the first call was transferred: the consultation is current
            SWAP_TO_HELD,       // the current call ended: `resume` is the held call to take
            IDLE,               // the last call ended: back to dial
        };
        Next next = Next::REFRESH;
        std::optional<HistoryRow> history;
        std::optional<int> resume;
        // CONSULT_GONE: why the consultation failed; IDLE: why the placed call failed. Empty
        // when it did not fail.
        QString failure;
        // IDLE: the call still ringing in, which now has the desk to itself.
        std::optional<int> ringing;
    };
    Ended on_disconnected(int call_id, const QString& reason);

    // The engine was lost: every call counts as ended by the user (none failed for a reason of
    // the far end's) and nothing placed is awaited any more. The window then ends the calls
    // one at a time with on_disconnected, and calls forget_all().
    void hang_up_all();
    void forget_all();
    // Back to dial: no call is current or held.
    void go_idle();

private:
    std::optional<HistoryRow> _history_row(int call_id, const Entry& entry) const;

    std::map<int, Entry> _calls;
    std::optional<int> _active;
    std::set<int> _held;
    std::optional<int> _incoming;
    std::optional<int> _consult_primary;
    std::optional<int> _consult;
    // Calls placed that the engine has not reported yet, by request id.
    std::map<int, Placed> _placed;
    // Calls the user ended: their end is not a failure to tell.
    std::set<int> _hung_up;
};

} // namespace nivo
