/*
 * Tracks calls by the engine's id and answers each event with what the caller should do next.
 * `_calls` holds the entries, while `_active`, `_held`, `_incoming`, `_consult` and
 * `_consult_primary` give ids their roles. A placed call waits in `_placed` under its request id
 * until on_state first sees it in the Calling stage and gives it a role. on_disconnected takes the
 * call out of the book, frees its role and picks the successor. Nothing is locked, so calls into
 * one book must not overlap between threads.
 */
#include "app/shell/call_book.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace nivo {

namespace {

const QString OUTGOING = QStringLiteral("outgoing");
const QString INCOMING = QStringLiteral("incoming");
// Made in _history_row alone; an Entry is given one of the other two directions.
const QString MISSED = QStringLiteral("missed");

// Can jump when the system clock is set, which is why clock_ms exists beside it.
double wall_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

} // namespace

QString CallBook::extract_number(const QString& remote_uri) {
    // Not anchored, so a display name before "sip:" is passed over. A URI without a user part,
    // such as "sip:pbx", does not match and is returned whole.
    static const QRegularExpression user_part(QStringLiteral("sip:([^@;>]+)@"));
    const QRegularExpressionMatch m = user_part.match(remote_uri);
    if (m.hasMatch())
        return m.captured(1);
    return remote_uri.isEmpty() ? NO_NUMBER : remote_uri;
}

QString CallBook::failure_text(int sip_code, const QString& reason) {
    switch (sip_code) {
    case 0:
        return QStringLiteral("Falha na conexão com o servidor");
    case 404:
        return QStringLiteral("Número não encontrado");
    case 408:
        return QStringLiteral("Sem resposta");
    case 480:
        return QStringLiteral("Indisponível no momento");
    case 486:
    case 600:
        return QStringLiteral("Ocupado");
    case 487:
        return QStringLiteral("Chamada cancelada");
    case 488:
    case 606:
        return QStringLiteral("Mídia incompatível (criptografia SRTP?)");
    case 503:
        return QStringLiteral("Serviço indisponível");
    case 603:
        return QStringLiteral("Chamada recusada");
    default:
        // The reason is inserted last, so a "%1" inside the server's phrase is not taken for a
        // placeholder.
        return reason.isEmpty() ? QString::number(sip_code)
                                : QStringLiteral("%1 %2").arg(sip_code).arg(reason);
    }
}

QString CallBook::caller_text(const QString& number, const QString& name) {
    return name.isEmpty() ? number : name + QStringLiteral(" (") + number + QLatin1Char(')');
}

// Starts at its first use, so a value has meaning only as a difference from another one in the
// same process.
qint64 CallBook::clock_ms() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

QString CallBook::number_of(std::optional<int> call_id) const {
    if (!call_id)
        return NO_NUMBER;
    const auto it = _calls.find(*call_id);
    return it != _calls.end() ? it->second.number : NO_NUMBER;
}

// ---------------------------------------------------------------------------------------------
// What the user did

std::optional<CallBook::Answer> CallBook::accept_incoming() {
    if (!_incoming)
        return std::nullopt;
    Answer answer;
    // The current call is put on hold before `_active` is overwritten. With 1 current and 2
    // ringing, 1 joins `_held`, 2 becomes current and the answer is hold 1, answer 2.
    if (_active) {
        answer.hold = _active;
        _held.insert(*_active);
    }
    answer.answer = *_incoming;
    _active = _incoming;
    _incoming.reset();
    return answer;
}

// Frees the ringing role but keeps the entry. When the call's end is reported, on_disconnected
// still finds it and, as it was never answered, files it as missed.
std::optional<int> CallBook::reject_incoming() {
    const std::optional<int> rejected = _incoming;
    _incoming.reset();
    return rejected;
}

// The call stays current until on_disconnected reports its end; the mark in `_hung_up` keeps that
// end from being told as a failure.
std::optional<int> CallBook::hang_up() {
    if (_active)
        _hung_up.insert(*_active);
    return _active;
}

std::optional<CallBook::Swap> CallBook::swap_to(int call_id) {
    // An empty optional never equals an id, so with no current call the second test does not
    // refuse the swap.
    if (_calls.find(call_id) == _calls.end() || _active == call_id)
        return std::nullopt;
    Swap swap;
    if (_active) {
        swap.hold = _active;
        _held.insert(*_active);
    }
    swap.resume = call_id;
    _held.erase(call_id);
    _active = call_id;
    return swap;
}

// The first call stays current for now. expect_consult must follow with the request id, or
// on_state cannot tell the new call is a consultation.
std::optional<int> CallBook::start_consult() {
    if (!_active)
        return std::nullopt;
    _consult_primary = _active;
    return _active;
}

std::optional<CallBook::Consultation> CallBook::finish_consult() {
    std::optional<Consultation> both;
    if (_consult_primary && _consult)
        both = Consultation{*_consult_primary, *_consult};
    // Both roles are cleared even when one is missing. The entries stay, and is_consult still
    // keeps the consultation out of the history when it ends later.
    _consult_primary.reset();
    _consult.reset();
    return both;
}

// ---------------------------------------------------------------------------------------------
// What the engine reported

CallBook::Progress CallBook::on_state(int call_id, CallStage stage, const QString& number,
                                      int request_id) {
    Progress progress;
    const bool known = _calls.find(call_id) != _calls.end();
    if (!known && stage == CallStage::Calling) {
        const auto placed = _placed.find(request_id);
        if (placed != _placed.end()) {
            if (placed->second == Placed::OUTGOING)
                _active = call_id;
            else
                _consult = call_id;
            // A request is matched once. The entry added below keeps busy() true after the request
            // is gone.
            _placed.erase(placed);
        }
        progress.placed = true;
    }
    // An unknown call gets an outgoing entry whatever its stage, since ringing calls are entered
    // by on_incoming.
    if (!known) {
        Entry entry;
        entry.direction = OUTGOING;
        entry.started_at = wall_seconds();
        _calls[call_id] = entry;
    }
    Entry& entry = _calls[call_id];
    entry.number = number;
    if (_consult == call_id)
        entry.is_consult = true;
    if (stage == CallStage::Confirmed) {
        entry.confirmed_at = clock_ms();
        // Never taken back: without it an incoming call ends as missed, and the current outgoing
        // one as failed unless the user hung up.
        entry.answered = true;
        progress.confirmed = true;
        progress.consult_connected = _consult == call_id;
        progress.start_timer = _active == call_id;
    }
    return progress;
}

bool CallBook::on_incoming(int call_id, const QString& number) {
    Entry entry;
    entry.number = number;
    entry.direction = INCOMING;
    entry.started_at = wall_seconds();
    _calls[call_id] = entry;
    _incoming = call_id;
    // `_active` is left alone; the ringing call takes it over in accept_incoming.
    return _active.has_value();
}

bool CallBook::on_srtp(int call_id, bool active) {
    const auto it = _calls.find(call_id);
    if (it == _calls.end())
        return false;
    it->second.srtp = active;
    return _active == call_id;
}

// Has to come before on_disconnected, which reads the code and then erases the entry. A report for
// an unknown call is ignored.
void CallBook::on_end_reason(int call_id, int sip_code, const QString& reason) {
    const auto it = _calls.find(call_id);
    if (it == _calls.end())
        return;
    it->second.end_code = sip_code;
    it->second.end_reason = reason;
}

std::optional<CallBook::Placed> CallBook::on_call_failed(int request_id) {
    const auto placed = _placed.find(request_id);
    if (placed == _placed.end())
        return std::nullopt;
    // Copied first because erasing invalidates the iterator.
    const Placed what = placed->second;
    _placed.erase(placed);
    if (what == Placed::CONSULT)
        _consult_primary.reset();
    return what;
}

// The failure tests and the history row come first because they need the entry and roles that are
// cleared further down. The roles are then tried in order: ringing, consultation, current; a call
// with none of them gives REFRESH.
CallBook::Ended CallBook::on_disconnected(int call_id, const QString& reason) {
    Ended ended;
    const auto it = _calls.find(call_id);
    const bool known = it != _calls.end();
    // A call the user placed that never connected, and that the user did not end: it failed
    // (busy, no such number, encryption refused...), and the user should hear why.
    const bool failed = known && it->second.direction == OUTGOING && !it->second.answered &&
                        _active == call_id && !_hung_up.count(call_id);
    _hung_up.erase(call_id);
    QString why = reason;
    // A recorded SIP code takes precedence over the engine's reason: 486 gives "Ocupado".
    if (known && it->second.end_code)
        why = failure_text(*it->second.end_code, it->second.end_reason);
    const bool consult_failed =
        known && _consult == call_id && !it->second.answered && it->second.end_code.has_value();
    if (known) {
        const Entry entry = it->second;
        _calls.erase(it);
        ended.history = _history_row(call_id, entry);
    }
    _held.erase(call_id);

    if (_incoming == call_id) {
        _incoming.reset();
        ended.next = Ended::Next::INCOMING_GONE;
        return ended;
    }

    if (_consult == call_id) {
        _consult.reset();
        const std::optional<int> primary = _consult_primary;
        _consult_primary.reset();
        ended.next = Ended::Next::CONSULT_GONE;
        // The first call may have ended already, and then there is nothing to resume. With first
        // call 1 and consultation 2 ending on 486, call 1 leaves `_held`, becomes current and the
        // failure reads "Consulta não completada: Ocupado".
        if (primary && _calls.count(*primary)) {
            _held.erase(*primary);
            _active = primary;
            ended.resume = primary;
            // The target was busy, unknown or did not answer.
            if (consult_failed)
                ended.failure = QStringLiteral("Consulta não completada: %1").arg(why);
        }
        return ended;
    }

    if (_active == call_id) {
        // Checked before the held calls, otherwise one of them would become current in place of
        // the consultation.
        if (_consult_primary == call_id && _consult) {
            _active = _consult;
            _consult.reset();
            _consult_primary.reset();
            ended.next = Ended::Next::CONSULT_TAKES_OVER;
            return ended;
        }
        _active.reset();
        if (!_held.empty()) {
            // The set is ordered, so the lowest id is taken, not the call held last: from 3 and 5
            // it is 3.
            const int next = *_held.begin();
            _held.erase(next);
            _active = next;
            ended.next = Ended::Next::SWAP_TO_HELD;
            ended.resume = next;
            return ended;
        }
        go_idle();
        ended.next = Ended::Next::IDLE;
        // Told only on the way to idle; when a held call takes over, the function has already
        // returned.
        if (failed)
            ended.failure = why.isEmpty() ? QStringLiteral("Chamada não completada.")
                                          : QStringLiteral("Chamada não completada: %1").arg(why);
        ended.ringing = _incoming;
        return ended;
    }
    ended.next = Ended::Next::REFRESH;
    return ended;
}

void CallBook::hang_up_all() {
    _placed.clear();
    // The entries stay in `_calls`, because on_disconnected needs them for the history rows.
    for (const auto& entry : _calls)
        _hung_up.insert(entry.first);
}

void CallBook::forget_all() {
    _hung_up.clear();
    _incoming.reset();
    _consult.reset();
    _consult_primary.reset();
}

// A ringing call and the entries are untouched, which lets on_disconnected still report
// `_incoming` afterwards.
void CallBook::go_idle() {
    _active.reset();
    _held.clear();
}

// A consultation is no call of the user's own: it leaves no trace in the history.
std::optional<CallBook::HistoryRow> CallBook::_history_row(int call_id, const Entry& entry) const {
    // The flag covers a consultation whose role finish_consult has already cleared.
    if (entry.is_consult.value_or(false) || _consult == call_id)
        return std::nullopt;
    HistoryRow row;
    row.number = entry.number;
    row.name = entry.name;
    row.direction = entry.direction == INCOMING && !entry.answered ? MISSED : entry.direction;
    // Counted from started_at, so ringing time is included: 100.4 to 163.1 gives 62. The lower
    // bound of 0 covers a system clock set back during the call.
    row.duration = std::max(0, static_cast<int>(std::floor(wall_seconds() - entry.started_at)));
    row.timestamp = static_cast<qint64>(std::floor(entry.started_at));
    return row;
}

} // namespace nivo
