// The call history's store: one SQLite file in the per-user data folder, opened for each
// operation and closed again.
#include "app/store/history.h"

#include "app/store/config.h"
#include "app/store/private_files.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace nivo {

namespace {

constexpr const char* DB_FILE = "history.db";

// Another instance (or a backup tool) may hold the file for a moment; wait that long before
// giving up, but no longer, because the caller is the user-interface thread.
constexpr int BUSY_WAIT_MS = 1000;

// The existing table is left alone, whatever it holds.
constexpr const char* CREATE_TABLE = "CREATE TABLE IF NOT EXISTS call_history ("
                                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "number TEXT NOT NULL, "
                                     "name TEXT NOT NULL DEFAULT '', "
                                     "direction TEXT NOT NULL, "
                                     "duration INTEGER NOT NULL DEFAULT 0, "
                                     "timestamp INTEGER NOT NULL)";

// Files of earlier versions have no reason column: it is added to them, with the empty reason
// for every call they hold, and readers of those versions go on reading the columns they name.
constexpr const char* REASON_COLUMN = "reason";
constexpr const char* ADD_REASON =
    "ALTER TABLE call_history ADD COLUMN reason TEXT NOT NULL DEFAULT ''";

constexpr const char* INSERT_RECORD =
    "INSERT INTO call_history (number, name, direction, duration, timestamp, reason) "
    "VALUES (:number, :name, :direction, :duration, :timestamp, :reason)";

// Ties on the start time go to the row added later, in the trim as in the reading.
constexpr const char* TRIM_RECORDS =
    "DELETE FROM call_history WHERE id NOT IN ("
    "SELECT id FROM call_history ORDER BY timestamp DESC, id DESC LIMIT :keep)";

constexpr const char* SELECT_RECORDS =
    "SELECT number, name, direction, duration, timestamp, reason "
    "FROM call_history ORDER BY timestamp DESC, id DESC "
    "LIMIT :limit";

constexpr const char* DELETE_ALL = "DELETE FROM call_history";

std::atomic<quint64> connection_counter{0};

void report(const QString& what, const QSqlError& error) {
    std::cout << "[history] erro: " << qUtf8Printable(what) << ": " << qUtf8Printable(error.text())
              << std::endl;
}

// Qt binds a null QString as SQL NULL, which the NOT NULL columns refuse; to the caller a null
// and an empty text are the same thing.
QString text_value(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

// One named connection for the length of one operation. The name is unique so the store never
// shares a connection with anybody, and it is removed again on the way out. Queries on it must
// be gone before this object is, so declare them after it.
class Connection {
public:
    Connection()
        : _name(QStringLiteral("nivo-history-%1").arg(++connection_counter)),
          _db(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name)) {}

    ~Connection() {
        if (_db.isOpen())
            _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_name);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QSqlDatabase& db() { return _db; }

private:
    QString _name;
    QSqlDatabase _db;
};

// Opens the file (creating it when absent) and makes sure the table exists; the creation is
// committed on its own, before the operation's transaction starts.
bool _connect(Connection& connection, const QString& path, int busy_wait_ms) {
    QSqlDatabase& db = connection.db();
    if (!db.isValid()) {
        report(QStringLiteral("driver QSQLITE indisponível"), db.lastError());
        return false;
    }
    // A new file is private from its first byte: SQLite would make it readable by everybody
    // (0644), and its journals take the database's own mode.
    const QByteArray file = QFile::encodeName(path);
    const int created =
        ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, store::PRIVATE_FILE_MODE);
    if (created >= 0)
        ::close(created);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_wait_ms));
    if (!db.open()) {
        report(QStringLiteral("não foi possível abrir %1").arg(path), db.lastError());
        return false;
    }
    QSqlQuery create(db);
    if (!create.exec(QString::fromLatin1(CREATE_TABLE))) {
        report(QStringLiteral("não foi possível criar a tabela em %1").arg(path),
               create.lastError());
        return false;
    }
    if (!db.record(QStringLiteral("call_history")).contains(QLatin1String(REASON_COLUMN))) {
        QSqlQuery add(db);
        if (!add.exec(QString::fromLatin1(ADD_REASON))) {
            report(QStringLiteral("não foi possível atualizar a tabela em %1").arg(path),
                   add.lastError());
            return false;
        }
    }
    return true;
}

bool begin(QSqlDatabase& db, const QString& what) {
    if (db.transaction())
        return true;
    report(what, db.lastError());
    return false;
}

// Commits when everything before went well; otherwise, or when the commit itself fails, rolls
// back so the table is as it was.
bool finish(QSqlDatabase& db, bool ok, const QString& what) {
    if (ok && db.commit())
        return true;
    if (ok)
        report(what, db.lastError());
    db.rollback();
    return false;
}

bool run(QSqlQuery& query, const QString& what) {
    if (query.exec())
        return true;
    report(what, query.lastError());
    return false;
}

bool prepare(QSqlQuery& query, const char* sql, const QString& what) {
    if (query.prepare(QString::fromLatin1(sql)))
        return true;
    report(what, query.lastError());
    return false;
}

// Runs `body` on a connection of its own inside one transaction, committed when `body`
// succeeds and rolled back otherwise. Failures are reported under `what`.
template <typename Body>
bool in_transaction(const QString& path, const QString& what, Body body,
                    int busy_wait_ms = BUSY_WAIT_MS) {
    Connection connection;
    if (!_connect(connection, path, busy_wait_ms))
        return false;
    QSqlDatabase& db = connection.db();
    if (!begin(db, what))
        return false;
    // The body's queries are gone by the time it returns, before the transaction ends.
    const bool ok = body(db);
    return finish(db, ok, what);
}

// Inserts `records` in their order, then keeps the MAX_HISTORY newest, in one transaction.
bool write_records(const QString& path, const QList<HistoryRecord>& records, int busy_wait_ms) {
    const QString what = QStringLiteral("não foi possível gravar a chamada");
    const bool written = in_transaction(
        path, what,
        [&](QSqlDatabase& db) {
            QSqlQuery insert(db);
            QSqlQuery trim(db);
            if (!prepare(insert, INSERT_RECORD, what) || !prepare(trim, TRIM_RECORDS, what))
                return false;
            for (const HistoryRecord& r : records) {
                insert.bindValue(QStringLiteral(":number"), text_value(r.number));
                insert.bindValue(QStringLiteral(":name"), text_value(r.name));
                insert.bindValue(QStringLiteral(":direction"), text_value(r.direction));
                insert.bindValue(QStringLiteral(":duration"), r.duration);
                insert.bindValue(QStringLiteral(":timestamp"), r.timestamp);
                insert.bindValue(QStringLiteral(":reason"), text_value(r.reason));
                if (!run(insert, what))
                    return false;
            }
            trim.bindValue(QStringLiteral(":keep"), MAX_HISTORY);
            return run(trim, what);
        },
        busy_wait_ms);
    // A file earlier versions left readable by everybody is closed up with the next call
    // written, and its folder with it.
    if (written) {
        store::close_up_file(path);
        store::make_private_dir(QFileInfo(path).absolutePath(), true);
    }
    return written;
}

// Newest first: a later start first, and for equal starts the one added later.
bool newer(const HistoryRecord& a, qsizetype a_order, const HistoryRecord& b, qsizetype b_order) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a_order > b_order;
}

// The calls each database refused, oldest addition first, until a write takes them. Only the
// user-interface thread calls the store, but the lock costs nothing and keeps it sound.
struct Unsaved {
    QMutex lock;
    QHash<QString, QList<HistoryRecord>> by_path;
    HistoryWatch watch;
};

Unsaved& unsaved() {
    static Unsaved u;
    return u;
}

qsizetype unsaved_count(const QString& path) {
    Unsaved& u = unsaved();
    QMutexLocker guard(&u.lock);
    return u.by_path.value(path).size();
}

// The newest MAX_HISTORY of `records` by the store's order, in order of addition: the older
// ones would be trimmed by the first write anyway.
void keep_newest(QList<HistoryRecord>& records) {
    while (records.size() > MAX_HISTORY) {
        qsizetype oldest = 0;
        for (qsizetype i = 1; i < records.size(); ++i)
            if (newer(records[oldest], oldest, records[i], i))
                oldest = i;
        records.removeAt(oldest);
    }
}

// Tells the watch how many calls wait now, when that changed.
void changed(const QString& path, qsizetype before) {
    Unsaved& u = unsaved();
    HistoryWatch watch;
    {
        QMutexLocker guard(&u.lock);
        watch = u.watch;
    }
    const qsizetype now = unsaved_count(path);
    if (watch && now != before)
        watch(static_cast<int>(now));
}

// Writes the calls kept so far and `extra` after them; on a failure `extra` joins the kept
// ones. True when everything reached the database.
bool write_with_unsaved(const QString& path, const QList<HistoryRecord>& extra, int busy_wait_ms) {
    Unsaved& u = unsaved();
    QList<HistoryRecord> all;
    {
        QMutexLocker guard(&u.lock);
        all = u.by_path.value(path);
    }
    const qsizetype before = all.size();
    all += extra;
    if (all.isEmpty())
        return true;
    const bool written = write_records(path, all, busy_wait_ms);
    {
        QMutexLocker guard(&u.lock);
        if (written) {
            u.by_path.remove(path);
        } else {
            QList<HistoryRecord>& kept = u.by_path[path];
            kept += extra;
            keep_newest(kept);
        }
    }
    changed(path, before);
    return written;
}

QList<HistoryRecord> read_records(const QString& path, int limit, bool* ok) {
    const QString what = QStringLiteral("não foi possível ler o histórico");
    QList<HistoryRecord> records;
    const bool read = in_transaction(path, what, [&](QSqlDatabase& db) {
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!prepare(select, SELECT_RECORDS, what))
            return false;
        // SQLite reads a negative limit as "no limit"; here it means nothing to read.
        select.bindValue(QStringLiteral(":limit"), qMax(limit, 0));
        if (!run(select, what))
            return false;
        while (select.next()) {
            HistoryRecord record;
            record.number = select.value(0).toString();
            record.name = select.value(1).toString();
            record.direction = select.value(2).toString();
            record.duration = select.value(3).toInt();
            record.timestamp = select.value(4).toLongLong();
            record.reason = select.value(5).toString();
            records.append(record);
        }
        if (select.lastError().isValid()) {
            report(what, select.lastError());
            return false;
        }
        return true;
    });
    if (ok)
        *ok = read;
    return records;
}

bool delete_records(const QString& path) {
    const QString what = QStringLiteral("não foi possível limpar o histórico");
    return in_transaction(path, what, [&](QSqlDatabase& db) {
        QSqlQuery remove(db);
        return prepare(remove, DELETE_ALL, what) && run(remove, what);
    });
}

} // namespace

QString _db_path() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QLatin1Char('/') + QLatin1String(APP_NAME);
    // A failure here shows up, and is reported, when the file is opened.
    store::make_private_dir(dir, false);
    return dir + QLatin1Char('/') + QLatin1String(DB_FILE);
}

bool add_record(const QString& number, const QString& name, const QString& direction, int duration,
                qint64 timestamp, const QString& reason) {
    HistoryRecord record{number, name, direction, duration, timestamp, reason};
    return write_with_unsaved(_db_path(), {record}, BUSY_WAIT_MS);
}

QList<HistoryRecord> get_history(int limit, bool* ok) {
    const QString path = _db_path();
    // Kept calls go in first when the database takes them, without waiting on a lock.
    write_with_unsaved(path, {}, 0);
    bool read = false;
    QList<HistoryRecord> records = read_records(path, limit, &read);
    if (ok)
        *ok = read;
    QList<HistoryRecord> kept = unsaved_history();
    if (kept.isEmpty())
        return records;
    // The kept calls were added after every call in the file.
    QList<std::pair<HistoryRecord, qsizetype>> merged;
    for (qsizetype i = 0; i < records.size(); ++i)
        merged.append({records[i], -1 - i});
    for (qsizetype i = 0; i < kept.size(); ++i)
        merged.append({kept[i], i});
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        return newer(a.first, a.second, b.first, b.second);
    });
    QList<HistoryRecord> out;
    for (const auto& entry : merged) {
        if (out.size() >= qMax(limit, 0))
            break;
        out.append(entry.first);
    }
    return out;
}

bool clear_history() {
    const QString path = _db_path();
    if (!delete_records(path))
        return false;
    const qsizetype before = unsaved_count(path);
    {
        Unsaved& u = unsaved();
        QMutexLocker guard(&u.lock);
        u.by_path.remove(path);
    }
    changed(path, before);
    return true;
}

bool flush_history() {
    return write_with_unsaved(_db_path(), {}, 0);
}

QList<HistoryRecord> unsaved_history() {
    const QString path = _db_path();
    Unsaved& u = unsaved();
    QMutexLocker guard(&u.lock);
    return u.by_path.value(path);
}

void set_history_watch(HistoryWatch watch) {
    Unsaved& u = unsaved();
    QMutexLocker guard(&u.lock);
    u.watch = std::move(watch);
}

} // namespace nivo
