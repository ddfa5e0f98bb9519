#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <functional>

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
// "[history] erro: ..." and the function returns what it has. The folder and the file are the
// user's alone (0700 and 0600; a write closes up what earlier versions left open).
//
// A call the database refuses (another program holds it locked, the disk is full) is not lost:
// it is kept in memory, the newest MAX_HISTORY of them, shown by get_history, and written with
// the next write the database takes: the next call's, a read of the history, or
// flush_history(). Only the end of the program loses what is still kept then.

// Adds one call and drops whatever is no longer among the MAX_HISTORY newest by start time, in
// the same transaction, together with the calls kept before. Returns false when the database
// refused: the call is kept in memory with the others.
bool add_record(const QString& number, const QString& name, const QString& direction, int duration,
                qint64 timestamp, const QString& reason = QString());

// At most `limit` calls, newest first (later start first; for equal starts the one added later
// first), the kept ones among them. On a failure of the read, the kept calls alone.
// `ok`, when given, tells whether the read succeeded, so that a failure is not shown as an empty
// history.
QList<HistoryRecord> get_history(int limit = MAX_HISTORY, bool* ok = nullptr);

// Deletes every call, the kept ones too; the ids keep counting up. Returns false (and changes
// nothing) on a failure.
bool clear_history();

// Writes the kept calls, without waiting on another program's lock. True when none is left.
bool flush_history();
// The calls kept in memory, in the order they were added.
QList<HistoryRecord> unsaved_history();
// Told the number of kept calls whenever it changes (from the thread that called the store);
// an empty function removes the watch.
using HistoryWatch = std::function<void(int unsaved)>;
void set_history_watch(HistoryWatch watch);

// The database file in the per-user data directory, which is created on the way.
QString _db_path();

} // namespace nivo

Q_DECLARE_METATYPE(nivo::HistoryRecord)
