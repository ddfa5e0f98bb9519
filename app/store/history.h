#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace nivo {

// How many calls the store keeps, and how many get_history reads unless told otherwise.
inline constexpr int MAX_HISTORY = 50;

// One remembered call. `direction` is "incoming", "outgoing" or "missed" as the controller
// wrote it; `duration` is in whole seconds and `timestamp` is the call's start in whole seconds
// since the Unix epoch.
struct HistoryRecord {
    QString number;
    QString name;
    QString direction;
    int duration = 0;
    qint64 timestamp = 0;
    // Why a call went as it did, when the window had a word for it ("Não perturbe" for a call
    // refused while the user did not want any); empty for most calls.
    QString reason;

    bool operator==(const HistoryRecord& o) const {
        return number == o.number && name == o.name && direction == o.direction &&
               duration == o.duration && timestamp == o.timestamp && reason == o.reason;
    }
    bool operator!=(const HistoryRecord& o) const { return !(*this == o); }
};

// The store keeps no connection between calls: each function opens "history.db", does its work
// in one transaction and closes it again. A database that cannot be opened, is damaged or stays
// locked never takes the application down: the failure is written to standard output as
// "[history] erro: ..." and the function returns what it has.

// Adds one call and drops whatever is no longer among the MAX_HISTORY newest by start time, in
// the same transaction. Returns false (and changes nothing) when the database refused.
bool add_record(const QString& number, const QString& name, const QString& direction, int duration,
                qint64 timestamp, const QString& reason = QString());

// At most `limit` calls, newest first (later start first; for equal starts the one added later
// first). On a failure, the calls read before it, usually none.
// `ok`, when given, tells whether the read succeeded, so that a failure is not shown as an empty
// history.
QList<HistoryRecord> get_history(int limit = MAX_HISTORY, bool* ok = nullptr);

// Deletes every call; the ids keep counting up. Returns false (and changes nothing) on a failure.
bool clear_history();

// The database file in the per-user data directory, which is created on the way.
QString _db_path();

} // namespace nivo

Q_DECLARE_METATYPE(nivo::HistoryRecord)
