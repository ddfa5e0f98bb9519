/*
 * Runs the call history store against real SQLite files, in a temporary data directory made afresh
 * for every test and data row. Tests act through the store's free functions and then look at the
 * same file from outside, by SQL on a separate connection, by file modes or by captured standard
 * output. Failures are provoked with triggers, locks, damaged files and a full disk; a refused
 * operation must return false and print a line that begins with ERROR_PREFIX. The store finds its
 * file through XDG_DATA_HOME, so init() has to set it before any store call, and cleanup() demands
 * that no database connection is left registered.
 */
#include "app/store/history.h"
#include "support/database_holder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using nivo::HistoryRecord;

namespace {

// The damaged and locked cases require the output to start with this text, so nothing may be
// printed before it; the other checks only look for it somewhere in the output.
constexpr const char* ERROR_PREFIX = "[history] erro: ";

// What `fn` writes to standard output; the text is passed on to the real output afterwards so
// the test log still shows it. Keep test assertions out of `fn`: QtTest writes to stdout too.
template <typename Fn> QString captured_stdout(Fn fn) {
    // Owns the capture file: it is deleted when this object leaves scope, so it has to outlive
    // both the redirection and the reader below.
    QTemporaryFile file;
    if (!file.open())
        qFatal("cannot create a capture file");
    // Text buffered before the call must leave by the real output first. Otherwise it would be
    // flushed into the capture file, ahead of what `fn` prints, and a startsWith check on the
    // prefix would fail. The iostream and stdio buffers are both emptied.
    std::cout.flush();
    std::fflush(stdout);
    // A second descriptor on the real output, the way back once dup2 has made STDOUT_FILENO point
    // at the capture file.
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    fn();
    // Flushed again before switching back: text still in a buffer would come out on the real
    // output and be missing from the capture.
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    // A second open by name starts reading at offset 0. The temporary file's own descriptor shares
    // its offset with the redirected output and stands at the end of what was written.
    QFile reader(file.fileName());
    reader.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(reader.readAll());
    std::cout << qUtf8Printable(text) << std::flush;
    return text;
}

// Outcome of raw(). `rows` holds the column values of each row in select order, and is empty for a
// failed statement as well as for one that yields nothing; `ok` and `error` tell the two apart.
struct RawResult {
    bool ok = false;
    QString error;
    QList<QVariantList> rows;
};

// Runs `sql` on a connection of the test's own, beside the store's, on the store's file.
RawResult raw(const QString& sql, const QString& path = nivo::_db_path()) {
    RawResult result;
    // One fixed name for every call works because each call removes the connection again before it
    // returns, which cleanup() relies on too.
    const QString name = QStringLiteral("test-raw");
    {
        // The inner block destroys the query and the database handle before removeDatabase() runs;
        // Qt warns that a connection is still in use when handles to it remain.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            result.error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            result.ok = query.exec(sql);
            if (!result.ok)
                result.error = query.lastError().text();
            // After a failed statement, or one without a result set such as CREATE TRIGGER, next()
            // is false at once and no row is added.
            while (query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row << query.value(i);
                result.rows << row;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

// Reads the values as 64 bits, the width of an SQLite id. A row too short for `column` gives 0
// rather than an assertion, because value() returns an invalid QVariant there.
QList<qint64> column_of(const RawResult& result, int column = 0) {
    QList<qint64> values;
    for (const auto& row : result.rows)
        values << row.value(column).toLongLong();
    return values;
}

// The default name is a null QString, so tests that leave it out hand the store a null text as
// well. A reason is not among the parameters; tests that need one set the field afterwards.
HistoryRecord record(const QString& number, qint64 timestamp, const QString& name = QString(),
                     const QString& direction = QStringLiteral("outgoing"), int duration = 0) {
    HistoryRecord r;
    r.number = number;
    r.name = name;
    r.direction = direction;
    r.duration = duration;
    r.timestamp = timestamp;
    return r;
}

// False means the database refused the call, not that the call is lost: the store then holds it in
// memory, where unsaved_history() shows it.
bool add(const HistoryRecord& r) {
    return nivo::add_record(r.number, r.name, r.direction, r.duration, r.timestamp, r.reason);
}

// Keeps the order of the records, so one comparison checks both which calls came back and how they
// were sorted.
QStringList numbers_of(const QList<HistoryRecord>& records) {
    QStringList numbers;
    for (const auto& r : records)
        numbers << r.number;
    return numbers;
}

// Has to name the directory the store itself derives from XDG_DATA_HOME;
// first_use_creates_directory_file_and_table() compares the two.
QString data_dir(const QTemporaryDir& home) {
    return home.path() + QStringLiteral("/NivoZaravDesktop");
}

// The mask drops the file type bits, so a regular file compares as 0600 and not 0100600. A path
// that cannot be examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A small file system of its own on `dir`, in a mount namespace of this thread's own, so that
// it goes with the test program whatever happens; false where the machine allows none (only
// root may mount).
bool small_disk_on(const QString& dir) {
    if (::geteuid() != 0)
        return false;
    // Static, so the namespace is split off once and the outcome is remembered for later calls.
    // Marking every mount private comes before the tmpfs is mounted: in a new namespace, shared
    // mounts would still pass it on to the rest of the system.
    static const bool unshared = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // The directory is made first because a mount needs an existing target. At 64k the disk fills
    // after a few blocks, and mode=0700 applies to the root of the new file system, which is what
    // `dir` then shows.
    return unshared && QDir().mkpath(dir) &&
           ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=64k,mode=0700") ==
               0;
}

// Fills the file system `file` is on, until it takes no more.
bool fill_disk(const QString& file) {
    const int fd =
        ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    // A short write still counts as progress and the loop goes on; it ends at the first write that
    // takes nothing. With blocks of 4096 bytes, a 64k disk stops it after 16 at most.
    while (::write(fd, block.constData(), static_cast<size_t>(block.size())) > 0) {
    }
    // Read before close(), which may overwrite errno. It tells a full disk from a write that
    // stopped for another reason.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// Undoes what a test set up on every way out of it.
template <typename Fn> struct Undo {
    // Run by the destructor, so also when a failed QVERIFY or QCOMPARE returns early from the
    // test. The object needs a name: a temporary would run `fn` at once. Several in one scope run
    // in reverse order of declaration.
    Fn fn;
    ~Undo() { fn(); }
};
// Lets a test write Undo name{lambda} without spelling the lambda's type; before C++20 an
// aggregate template needs this guide for that.
template <typename Fn> Undo(Fn) -> Undo<Fn>;

} // namespace

// QtTest runs the private slots in order, a data-driven one once per row of its _data partner,
// with init() and cleanup() around each row. Rows therefore never see each other's calls.
class TestHistory : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void first_use_creates_directory_file_and_table();
    void round_trip_data();
    void round_trip();
    void newest_first_with_ties_to_later_added();
    void a_file_of_an_earlier_version_keeps_its_calls();
    void trim_keeps_fifty_newest_by_start_data();
    void trim_keeps_fifty_newest_by_start();
    void record_older_than_all_kept_leaves_rows_unchanged();
    void insert_and_trim_are_one_transaction();
    void limit_data();
    void limit();
    void ids_never_reused_data();
    void ids_never_reused();
    void clear_empties_table_but_keeps_file();
    void other_connections_left_alone();
    void damaged_database_reports_and_returns_data();
    void damaged_database_reports_and_returns();
    void locked_database_reports_and_returns_data();
    void locked_database_reports_and_returns();
    void refused_calls_are_kept_and_written_later_data();
    void refused_calls_are_kept_and_written_later();
    void kept_calls_are_the_newest();
    void files_are_the_users_alone();
    void open_files_of_earlier_versions_are_closed_up_by_the_next_call();

private:
    // Owns the data directory of the running test; resetting it deletes the directory with
    // everything in it.
    std::unique_ptr<QTemporaryDir> _home;
};

void TestHistory::init() {
    // A data directory of its own for every test: nothing leaks from one test to the next, and
    // the user's real history is never touched.
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(_home->isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(_home->path()));
}

void TestHistory::cleanup() {
    // Every operation, failed or not, must give its connection back.
    const QStringList left = QSqlDatabase::connectionNames();
    // Leftover connections are removed and the directory is deleted before the check, because a
    // failed QVERIFY returns on the spot. A leak then fails the test that caused it and does not
    // spread to the next. `left` still holds the names as they were found.
    for (const QString& name : left)
        QSqlDatabase::removeDatabase(name);
    _home.reset();
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
}

void TestHistory::first_use_creates_directory_file_and_table() {
    const QString dir = data_dir(*_home);
    QVERIFY(!QFileInfo::exists(dir));

    // Nothing has been added yet: the read alone has to create the directory, the file and the
    // table.
    QVERIFY(nivo::get_history().isEmpty());

    QCOMPARE(nivo::_db_path(), dir + QStringLiteral("/history.db"));
    QVERIFY(QFileInfo(dir + QStringLiteral("/history.db")).isFile());

    const RawResult columns = raw(QStringLiteral("PRAGMA table_info(call_history)"));
    QVERIFY2(columns.ok, qPrintable(columns.error));
    // cid, name, type, notnull, default, pk
    const QList<QStringList> expected = {
        {"id", "INTEGER", "0", "", "1"},        {"number", "TEXT", "1", "", "0"},
        {"name", "TEXT", "1", "''", "0"},       {"direction", "TEXT", "1", "", "0"},
        {"duration", "INTEGER", "1", "0", "0"}, {"timestamp", "INTEGER", "1", "", "0"},
        {"reason", "TEXT", "1", "''", "0"},
    };
    QList<QStringList> actual;
    for (const auto& row : columns.rows) {
        // The defaults are compared as SQL text: a default of the empty string reads as two
        // quotes, while a column without a default gives null, which becomes an empty string here.
        // Column 0, the position, is left out since the order of the list already checks it.
        actual << QStringList{row[1].toString(), row[2].toString(), row[3].toString(),
                              row[4].toString(), row[5].toString()};
    }
    QCOMPARE(actual, expected);

    // table_info does not show AUTOINCREMENT, so the stored CREATE statement is searched for it.
    // Without that word SQLite may give the id of a deleted last row to a new one.
    const RawResult sql = raw(QStringLiteral(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'call_history'"));
    QVERIFY2(sql.ok, qPrintable(sql.error));
    QCOMPARE(sql.rows.size(), 1);
    QVERIFY(sql.rows[0][0].toString().contains(QStringLiteral("AUTOINCREMENT")));
}

void TestHistory::round_trip_data() {
    QTest::addColumn<HistoryRecord>("in");
    QTest::addColumn<HistoryRecord>("out");

    // `in` is what is added and `out` what must be read back; they differ only where a null name
    // has to become an empty one.
    auto row = [](const char* tag, const HistoryRecord& in, const HistoryRecord& out) {
        QTest::newRow(tag) << in << out;
    };
    const auto plain = record("1001", 1700000000, "Maria", "incoming", 75);
    row("plain", plain, plain);
    // A caller without a name may hand over a null text; it must come back empty, not fail.
    row("null name", record("1002", 1700000001, QString()),
        record("1002", 1700000001, QStringLiteral("")));
    row("empty name", record("1003", 1700000002, QStringLiteral("")),
        record("1003", 1700000002, QStringLiteral("")));
    // Each text would end a quoted literal if it were pasted into a statement; it comes back
    // unchanged only when the store treats it as data.
    const auto injection = record("1'); DROP TABLE call_history; --", 1700000003,
                                  "Robert'); DELETE FROM call_history; --", "missed\"; --", 3);
    row("sql in every text", injection, injection);
    const auto unicode = record("+55 (11) 9999-0000", 1700000004, "João Ção 📞", "outgoing", 3600);
    row("unicode", unicode, unicode);
    // The store keeps what it is given; judging the values is the controller's business.
    const auto odd = record("", 0, "", "transferred", -5);
    row("unchecked values", odd, odd);
    // 8204889600, above the 4294967296 that 32 bits can count, so a timestamp cut to 32 bits
    // anywhere on the way would come back different.
    const auto far = record("1004", 4102444800LL * 2, "", "incoming", 1);
    row("timestamp beyond 32 bits", far, far);
    auto refused = record("1005", 1700000005, "", "missed", 0);
    refused.reason = QStringLiteral("Não perturbe");
    row("with a reason", refused, refused);
}

void TestHistory::round_trip() {
    QFETCH(HistoryRecord, in);
    QFETCH(HistoryRecord, out);

    QVERIFY(add(in));
    const auto records = nivo::get_history();
    QCOMPARE(records.size(), 1);
    const HistoryRecord& got = records.first();
    QCOMPARE(got.number, out.number);
    QCOMPARE(got.name, out.name);
    // Checked on its own because a null QString compares equal to an empty one, so the comparison
    // above passes for both.
    QVERIFY(!got.name.isNull());
    QCOMPARE(got.direction, out.direction);
    QCOMPARE(got.duration, out.duration);
    QCOMPARE(got.timestamp, out.timestamp);
    QCOMPARE(got.reason, out.reason);

    // The table is still there and still takes rows.
    QVERIFY(add(record("9999", 1)));
    // Two rows, the fetched one and this one: a DROP or DELETE hidden in the texts would have left
    // fewer.
    QCOMPARE(nivo::get_history().size(), 2);
}

// A history written before calls had reasons: its calls read back with none, the file gains the
// column once, and a version that knows nothing of it still reads and writes the columns it names.
void TestHistory::a_file_of_an_earlier_version_keeps_its_calls() {
    // SQLite creates a missing file but not a missing directory, and the store, which otherwise
    // makes it, has not run yet.
    QDir().mkpath(data_dir(*_home));
    const QString path = nivo::_db_path();
    // Passed to raw() one at a time, since Qt's SQLite driver executes a single statement per
    // query.
    for (const char* sql :
         {"CREATE TABLE call_history (id INTEGER PRIMARY KEY AUTOINCREMENT, number TEXT NOT NULL, "
          "name TEXT NOT NULL DEFAULT '', direction TEXT NOT NULL, duration INTEGER NOT NULL "
          "DEFAULT 0, timestamp INTEGER NOT NULL)",
          "INSERT INTO call_history (number, name, direction, duration, timestamp) "
          "VALUES ('1001', 'Maria', 'incoming', 42, 1700000000)"}) {
        const RawResult made = raw(QString::fromLatin1(sql), path);
        QVERIFY2(made.ok, qPrintable(made.error));
    }
    const QList<HistoryRecord> before = nivo::get_history();
    QCOMPARE(before, (QList<HistoryRecord>{record("1001", 1700000000, "Maria", "incoming", 42)}));

    HistoryRecord refused = record("1002", 1700000100, "", "missed", 0);
    refused.reason = QStringLiteral("Não perturbe");
    QVERIFY(add(refused));
    // The call with a reason started 100 seconds later, so it comes first, and the row from the
    // old table follows unchanged.
    QCOMPARE(nivo::get_history(), (QList<HistoryRecord>{refused, before.first()}));
    // The earlier version's own statements.
    const RawResult old_insert = raw(
        QStringLiteral("INSERT INTO call_history (number, name, direction, duration, timestamp) "
                       "VALUES ('1003', '', 'outgoing', 5, 1700000200)"),
        path);
    // An insert that names no reason must still be accepted, which holds as long as the added
    // column has a default.
    QVERIFY2(old_insert.ok, qPrintable(old_insert.error));
    const RawResult old_select =
        raw(QStringLiteral("SELECT number, name, direction, duration, timestamp FROM call_history "
                           "ORDER BY timestamp DESC, id DESC"),
            path);
    QVERIFY2(old_select.ok, qPrintable(old_select.error));
    QCOMPARE(old_select.rows.size(), 3);
    // The newest call is now 1003, at 1700000200, whose insert left the reason to the column's
    // default.
    QCOMPARE(nivo::get_history().first().reason, QString());
}

void TestHistory::newest_first_with_ties_to_later_added() {
    QVERIFY(add(record("old", 100)));
    QVERIFY(add(record("tie-first", 200)));
    QVERIFY(add(record("newest", 300)));
    QVERIFY(add(record("tie-second", 200)));
    QVERIFY(add(record("older-still", 50)));

    // The starts were added as 100, 200, 300, 200, 50, so neither the order of adding nor its
    // reverse gives this list. Of the two at 200 the one added later comes first.
    QCOMPARE(numbers_of(nivo::get_history()),
             QStringList({"newest", "tie-second", "tie-first", "old", "older-still"}));
}

void TestHistory::trim_keeps_fifty_newest_by_start_data() {
    QTest::addColumn<QList<qint64>>("timestamps");
    QTest::addColumn<int>("dropped"); // index, in the order of adding, of the row that goes

    QList<qint64> ascending, descending, middle, ties;
    // 51 calls are one more than the store keeps, so exactly one has to go. In `middle` the call
    // at index 25 starts at 10 while the others lie between 1000 and 1050; in `ties` only the
    // order of adding can decide.
    for (int i = 0; i < 51; ++i) {
        ascending << 1000 + i;
        descending << 1000 - i;
        middle << (i == 25 ? 10 : 1000 + i);
        ties << 5000;
    }
    QTest::newRow("oldest added first") << ascending << 0;
    QTest::newRow("oldest added last") << descending << 50;
    QTest::newRow("oldest added in the middle") << middle << 25;
    QTest::newRow("equal starts drop the earlier added") << ties << 0;
}

void TestHistory::trim_keeps_fifty_newest_by_start() {
    QFETCH(QList<qint64>, timestamps);
    QFETCH(int, dropped);

    for (int i = 0; i < timestamps.size(); ++i)
        QVERIFY(add(record(QString::number(i), timestamps[i])));

    // A limit above what is kept, so that a row the trim had missed would show up. Each number is
    // the index in the order of adding, which lets `dropped` be looked up by name.
    const auto records = nivo::get_history(100);
    QCOMPARE(records.size(), nivo::MAX_HISTORY);
    const QStringList numbers = numbers_of(records);
    QVERIFY(!numbers.contains(QString::number(dropped)));
    // Counts the rows in the file itself: the read could look right while surplus rows stay behind
    // in the table.
    QCOMPARE(
        raw(QStringLiteral("SELECT COUNT(*) FROM call_history")).rows.value(0).value(0).toInt(),
        nivo::MAX_HISTORY);
}

void TestHistory::record_older_than_all_kept_leaves_rows_unchanged() {
    for (int i = 0; i < nivo::MAX_HISTORY; ++i)
        QVERIFY(add(record(QString::number(i), 1000 + i)));
    // The ids are compared as well, so rows deleted and written again with the same content would
    // be noticed.
    const RawResult before = raw(QStringLiteral("SELECT id, number, timestamp FROM call_history"));
    QVERIFY2(before.ok, qPrintable(before.error));

    // Start 999 lies below the 1000 of the oldest kept call, so this one is not among the newest.
    // Adding it still counts as a success, since nothing failed.
    QVERIFY(add(record("too old", 999)));

    const RawResult after = raw(QStringLiteral("SELECT id, number, timestamp FROM call_history"));
    QCOMPARE(after.rows, before.rows);
    QVERIFY(!numbers_of(nivo::get_history()).contains(QStringLiteral("too old")));
}

void TestHistory::insert_and_trim_are_one_transaction() {
    for (int i = 0; i < nivo::MAX_HISTORY; ++i)
        QVERIFY(add(record(QString::number(i), 1000 + i)));
    // Make the trim, and only the trim, fail.
    const RawResult trigger = raw(QStringLiteral(
        "CREATE TRIGGER no_delete BEFORE DELETE ON call_history BEGIN SELECT RAISE(ABORT, "
        "'trim refused'); END"));
    QVERIFY2(trigger.ok, qPrintable(trigger.error));

    bool added = true;
    // The table is full, so this insert makes the trim delete a row and meet the trigger.
    // RAISE(ABORT) undoes the failing DELETE alone; the insert before it disappears only if the
    // store rolls back the whole transaction.
    const QString out = captured_stdout([&] { added = add(record("newest", 5000)); });

    QVERIFY(!added);
    QVERIFY2(out.contains(QLatin1String(ERROR_PREFIX)), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("trim refused")), qPrintable(out));
    // The table is as it was; the refused call waits in memory.
    QCOMPARE(
        raw(QStringLiteral("SELECT COUNT(*) FROM call_history")).rows.value(0).value(0).toInt(),
        nivo::MAX_HISTORY);
    QVERIFY(
        raw(QStringLiteral("SELECT id FROM call_history WHERE number = 'newest'")).rows.isEmpty());
    QCOMPARE(numbers_of(nivo::unsaved_history()), QStringList{"newest"});
    // The rolled-back insert did not use up an id either.
    QCOMPARE(raw(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'call_history'"))
                 .rows.value(0)
                 .value(0)
                 .toLongLong(),
             qint64(nivo::MAX_HISTORY));
}

void TestHistory::limit_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("expected");

    QTest::newRow("10 of 20") << 20 << 10 << 10;
    QTest::newRow("more than stored") << 20 << 100 << 20;
    QTest::newRow("zero") << 20 << 0 << 0;
    // SQLite takes a negative LIMIT as no limit at all, so -1 passed straight through would return
    // all 20 rows.
    QTest::newRow("negative reads nothing") << 20 << -1 << 0;
    QTest::newRow("one") << 20 << 1 << 1;
}

void TestHistory::limit() {
    QFETCH(int, stored);
    QFETCH(int, limit);
    QFETCH(int, expected);

    // Added in a shuffled start order, so the limit has to follow the start time.
    QList<HistoryRecord> all;
    // 7 and 20 share no factor, so i * 7 % 20 runs through 0 to 19 once each, as 0, 7, 14, 1, 8
    // and so on.
    for (int i = 0; i < stored; ++i)
        all << record(QString::number((i * 7) % stored), 1000 + (i * 7) % stored);
    for (const auto& r : all)
        QVERIFY(add(r));

    // The highest numbers have the latest starts: with 20 stored and a limit of 10 this gives 19
    // down to 10.
    QStringList newest;
    for (int i = 0; i < expected; ++i)
        newest << QString::number(stored - 1 - i);
    QCOMPARE(numbers_of(nivo::get_history(limit)), newest);
}

void TestHistory::ids_never_reused_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("clear");

    QTest::newRow("after clear") << 3 << true;
    // 51 calls take the ids 1 to 51 and the trim removes id 1; the next call must get 52, not the
    // freed number.
    QTest::newRow("after trim") << nivo::MAX_HISTORY + 1 << false;
    QTest::newRow("after trim and clear") << nivo::MAX_HISTORY + 1 << true;
}

void TestHistory::ids_never_reused() {
    QFETCH(int, before);
    QFETCH(bool, clear);

    // Oldest first, so the trim removes the lowest id.
    for (int i = 0; i < before; ++i)
        QVERIFY(add(record(QString::number(i), 1000 + i)));
    if (clear) {
        QVERIFY(nivo::clear_history());
        QVERIFY(nivo::get_history().isEmpty());
    }

    // Starts later than all the others, so the trim cannot remove it before its id is read.
    QVERIFY(add(record("next", 9000)));
    const RawResult ids = raw(QStringLiteral("SELECT id FROM call_history WHERE number = 'next'"));
    QVERIFY2(ids.ok, qPrintable(ids.error));
    // After three calls and a clear the id must be 4; counting from the highest id still in the
    // table would give 1.
    QCOMPARE(column_of(ids), QList<qint64>{before + 1});
}

void TestHistory::clear_empties_table_but_keeps_file() {
    QVERIFY(add(record("a", 1)));
    QVERIFY(add(record("b", 2)));
    QVERIFY(nivo::clear_history());

    QVERIFY(nivo::get_history().isEmpty());
    // Deleting the file would empty the history too, but it would also lose the id counter kept
    // inside it.
    QVERIFY(QFileInfo(nivo::_db_path()).isFile());
    QCOMPARE(raw(QStringLiteral("SELECT COUNT(*) FROM call_history")).rows.value(0).value(0),
             QVariant(0));
    QVERIFY(add(record("c", 3)));
    QCOMPARE(numbers_of(nivo::get_history()), QStringList{"c"});
}

void TestHistory::other_connections_left_alone() {
    // Somebody else's default connection, open on another file, must neither be reused nor
    // closed by the store.
    const QString other = _home->filePath(QStringLiteral("other.db"));
    {
        // Without a name this becomes the application's default connection, the one Qt code picks
        // up when it names none.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(other);
        QVERIFY(db.open());
    }

    QVERIFY(add(record("a", 1)));
    QCOMPARE(nivo::get_history().size(), 1);
    QVERIFY(nivo::clear_history());

    {
        // The false keeps database() from opening the connection by itself, which would hide that
        // the store had closed it.
        QSqlDatabase db = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        QVERIFY(db.isOpen());
        QCOMPARE(db.databaseName(), other);
        // No history table in the other file shows that the store's statements did not go through
        // this connection.
        QVERIFY(!db.tables().contains(QStringLiteral("call_history")));
        db.close();
    }
    // Removed here, after the handle above is gone, because cleanup() fails on any connection
    // still registered.
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

void TestHistory::damaged_database_reports_and_returns_data() {
    QTest::addColumn<QString>("damage");

    QTest::newRow("garbage bytes in the file") << QStringLiteral("garbage");
    QTest::newRow("database path is a directory") << QStringLiteral("dir");
    QTest::newRow("data directory is a file") << QStringLiteral("file");
}

void TestHistory::damaged_database_reports_and_returns() {
    QFETCH(QString, damage);

    const QString dir = data_dir(*_home);
    // Filled only for the garbage row; the other two leave it empty, which skips the comparison of
    // the file at the end.
    QByteArray garbage;
    if (damage == QLatin1String("file")) {
        // A plain file where the data directory belongs, so the directory cannot be made and the
        // database cannot be opened.
        QFile blocker(dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a directory");
    } else {
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QStringLiteral("/history.db");
        if (damage == QLatin1String("dir")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // A fixed sequence starting 17, 148, 28: not the header of an SQLite database, and the
            // same on every run.
            for (int i = 0; i < 4096; ++i)
                garbage.append(char((i * 131 + 17) % 251));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(garbage), qint64(garbage.size()));
        }
    }

    // All three start with the opposite of the expected answer, so the checks below hold only if
    // the calls really returned it.
    QList<HistoryRecord> read{record("sentinel", 1)};
    bool added = true;
    bool cleared = true;
    // The read comes before the add: a refused call is kept in memory and would appear in a later
    // read, which then would not be empty.
    const QString read_out = captured_stdout([&] { read = nivo::get_history(); });
    const QString add_out = captured_stdout([&] { added = add(record("1001", 10)); });
    const QString clear_out = captured_stdout([&] { cleared = nivo::clear_history(); });

    QVERIFY(read.isEmpty());
    QVERIFY(!added);
    QVERIFY(!cleared);
    for (const QString& out : {read_out, add_out, clear_out})
        QVERIFY2(out.startsWith(QLatin1String(ERROR_PREFIX)), qPrintable(out));

    if (!garbage.isEmpty()) {
        // The damaged file is left for the user to recover, not overwritten.
        QFile file(dir + QStringLiteral("/history.db"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared byte for byte after a read, an add and a clear, any of which could have
        // replaced the file with a fresh database.
        QCOMPARE(file.readAll(), garbage);
    }
}

void TestHistory::locked_database_reports_and_returns_data() {
    QTest::addColumn<QString>("begin");
    QTest::addColumn<QStringList>("readable");

    // An exclusive lock keeps even readers out; a pending write (reserved lock) lets the store
    // open and read, and makes its own writes wait and then give up.
    QTest::newRow("exclusive transaction") << QStringLiteral("BEGIN EXCLUSIVE") << QStringList();
    QTest::newRow("write transaction")
        << QStringLiteral("BEGIN IMMEDIATE") << QStringList({"b", "a"});
}

void TestHistory::locked_database_reports_and_returns() {
    QFETCH(QString, begin);
    QFETCH(QStringList, readable);

    QVERIFY(add(record("a", 1)));
    QVERIFY(add(record("b", 2)));

    const QString name = QStringLiteral("test-locker");
    {
        // SQLite locks connections of one process against each other as well, so a second
        // connection here is enough to shut the store out.
        QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        locker.setDatabaseName(nivo::_db_path());
        QVERIFY(locker.open());
        QSqlQuery lock(locker);
        QVERIFY2(lock.exec(begin), qPrintable(lock.lastError().text()));

        QList<HistoryRecord> read{record("sentinel", 1)};
        bool added = true;
        bool cleared = true;
        bool read_ok = false;
        const QString read_out =
            captured_stdout([&] { read = nivo::get_history(nivo::MAX_HISTORY, &read_ok); });
        const QString add_out = captured_stdout([&] { added = add(record("c", 3)); });
        const QString clear_out = captured_stdout([&] { cleared = nivo::clear_history(); });

        // The lock is given up before the checks, since a failed check returns at once and would
        // leave the transaction open behind it. It has to stay until all three calls are done.
        QSqlQuery rollback(locker);
        QVERIFY(rollback.exec(QStringLiteral("ROLLBACK")));
        locker.close();

        // "c" is not expected here because the read ran before it was added.
        QCOMPARE(numbers_of(read), readable);
        // A read that failed says so, rather than passing for an empty history.
        QCOMPARE(read_ok, !readable.isEmpty());
        QVERIFY(!added);
        QVERIFY(!cleared);
        // Both writes fail under either lock. The read joins them only when the lock shuts out
        // readers; otherwise it must print nothing at all.
        QStringList failed_outputs{add_out, clear_out};
        if (readable.isEmpty())
            failed_outputs << read_out;
        else
            QCOMPARE(read_out, QString());
        for (const QString& out : failed_outputs) {
            QVERIFY2(out.startsWith(QLatin1String(ERROR_PREFIX)), qPrintable(out));
            QVERIFY2(out.contains(QStringLiteral("locked")), qPrintable(out));
        }
    }
    QSqlDatabase::removeDatabase(name);

    // The clear did not get through, and the refused call reaches the file with the first
    // read once it is free.
    QCOMPARE(numbers_of(nivo::unsaved_history()), QStringList{"c"});
    // This read both writes the waiting call and returns it, which is why the list of unsaved
    // calls is checked before it and again after.
    QCOMPARE(numbers_of(nivo::get_history()), QStringList({"c", "b", "a"}));
    QVERIFY(nivo::unsaved_history().isEmpty());
    // In id order: "a" and "b" survived the refused clear, and "c" was written once, behind them.
    QCOMPARE(raw(QStringLiteral("SELECT number FROM call_history ORDER BY id")).rows,
             (QList<QVariantList>{{"a"}, {"b"}, {"c"}}));
}

void TestHistory::refused_calls_are_kept_and_written_later_data() {
    QTest::addColumn<QString>("outage");
    // Whether the file can still be read during the outage: an exclusive lock shuts readers out,
    // while a full disk stops only writes.
    QTest::addColumn<bool>("readable");
    QTest::newRow("database locked by another program") << QStringLiteral("locked") << false;
    QTest::newRow("disk full") << QStringLiteral("full") << true;
}

// A call the database refuses is neither dropped nor written half: it waits in memory, shows
// among the others, and reaches the file, in its place, once the file takes writes again.
void TestHistory::refused_calls_are_kept_and_written_later() {
    QFETCH(QString, outage);
    QFETCH(bool, readable);
    // Lies inside the data directory, so on the same small file system as the database.
    const QString filler = _home->filePath(QStringLiteral("NivoZaravDesktop/filler"));
    if (outage == QLatin1String("full") && !small_disk_on(data_dir(*_home)))
        QSKIP("needs root to mount a small file system");
    const QString disk = data_dir(*_home);
    // Detaching works even while something on the disk is still open. `unmount` is declared before
    // `unwatch` and the holder, so it runs after both, and the mount is gone before cleanup()
    // deletes the directory.
    const Undo unmount{[&] {
        if (outage == QLatin1String("full"))
            ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    }};
    QList<int> told;
    // Collects the count of unsaved calls each time the store reports one.
    nivo::set_history_watch([&told](int unsaved) { told << unsaved; });
    // The watch refers to `told`, a local of this test, so it must be taken back before the
    // function ends; a later report would otherwise write through a dangling reference.
    const Undo unwatch{[] {
        nivo::set_history_watch({});
    }};
    // Goes in before the outage, so that the file and its table exist and a readable outage has
    // one saved call to show.
    QVERIFY(add(record("a", 1)));

    std::unique_ptr<nivo::test::DatabaseHolder> holder;
    if (outage == QLatin1String("locked")) {
        holder = std::make_unique<nivo::test::DatabaseHolder>(nivo::_db_path(),
                                                              QStringLiteral("BEGIN EXCLUSIVE"));
        QVERIFY(holder->holding());
    } else {
        QVERIFY(fill_disk(filler));
    }
    bool b_added = true;
    bool c_added = true;
    const QString out = captured_stdout([&] {
        b_added = add(record("b", 2, QStringLiteral("Bruno"), QStringLiteral("missed")));
        c_added = add(record("c", 3));
    });
    QVERIFY(!b_added);
    QVERIFY(!c_added);
    QVERIFY2(out.contains(QLatin1String(ERROR_PREFIX)), qPrintable(out));
    QCOMPARE(numbers_of(nivo::unsaved_history()), QStringList({"b", "c"}));
    // One report for each refused call, with the new count; adding "a" succeeded and reported
    // nothing.
    QCOMPARE(told, QList<int>({1, 2}));
    // Shown meanwhile, the newest first; where the file cannot even be read, they alone.
    bool ok = !readable;
    // `ok` starts as the opposite of what is expected, so the comparison proves the call set it.
    const QList<HistoryRecord> shown = nivo::get_history(nivo::MAX_HISTORY, &ok);
    QCOMPARE(ok, readable);
    QCOMPARE(numbers_of(shown), readable ? QStringList({"c", "b", "a"}) : QStringList({"c", "b"}));
    // Position 1 is "b" in both lists, so its fields show that a waiting call keeps its name and
    // direction.
    QCOMPARE(shown.at(1).name, QStringLiteral("Bruno"));
    QCOMPARE(shown.at(1).direction, QStringLiteral("missed"));
    // The outage still lasts, so the flush must fail, and the later checks show that it did not
    // drop the two calls either.
    QVERIFY(!nivo::flush_history());

    // The holder exists only in the locked row; in the other, deleting the filler gives the disk
    // its space back.
    if (holder)
        holder->release();
    else
        QVERIFY(QFile::remove(filler));
    QVERIFY(nivo::flush_history());
    // The read and the failed flush in between reported nothing; the flush that got through adds
    // the 0.
    QCOMPARE(told, QList<int>({1, 2, 0}));
    QVERIFY(nivo::unsaved_history().isEmpty());
    QCOMPARE(
        raw(QStringLiteral("SELECT number, name, direction FROM call_history ORDER BY id")).rows,
        (QList<QVariantList>{
            {"a", "", "outgoing"}, {"b", "Bruno", "missed"}, {"c", "", "outgoing"}}));
    QCOMPARE(numbers_of(nivo::get_history()), QStringList({"c", "b", "a"}));
}

// However long the outage, memory holds what the file would: the newest MAX_HISTORY calls.
void TestHistory::kept_calls_are_the_newest() {
    // Creates the table, which has to exist before a trigger can be attached to it.
    QVERIFY(add(record("first", 1)));
    // Every insert refused at once (a lock would make each one wait its second).
    QVERIFY(raw(QStringLiteral("CREATE TRIGGER no_insert BEFORE INSERT ON call_history BEGIN "
                               "SELECT RAISE(ABORT, 'refused'); END"))
                .ok);
    // 60 calls, ten more than are kept. 7 and 60 share no factor, so the loop below gives each
    // number from 0 to 59 once, with starts from 100 to 159.
    const int refused = nivo::MAX_HISTORY + 10;
    captured_stdout([&] {
        // In a shuffled start order, so that the kept ones follow the start time.
        for (int i = 0; i < refused; ++i)
            add(record(QString::number((i * 7) % refused), 100 + (i * 7) % refused));
    });
    const QList<HistoryRecord> kept = nivo::unsaved_history();
    QCOMPARE(kept.size(), nivo::MAX_HISTORY);
    // Numbers 0 to 9 have the ten earliest starts, so these must be the ones memory let go,
    // whatever their place in the order of adding.
    for (const HistoryRecord& r : kept)
        QVERIFY2(r.number.toInt() >= 10, qPrintable(r.number));
    QVERIFY(raw(QStringLiteral("DROP TRIGGER no_insert")).ok);
    QVERIFY(nivo::flush_history());
    QStringList newest;
    for (int i = refused - 1; i >= 10; --i)
        newest << QString::number(i);
    // 59 down to 10. "first", with start 1, is trimmed from the file because fifty newer calls
    // arrived.
    QCOMPARE(numbers_of(nivo::get_history()), newest);
}

// Whatever the process's file mode mask, nobody but the user reads who called whom.
void TestHistory::files_are_the_users_alone() {
    // With a mask of 0 the system takes no permission bits away, so the modes checked below are
    // the store's own doing. The mask belongs to the whole process and is restored before a check
    // can return early.
    const mode_t mask = ::umask(0);
    const bool added = add(record("a", 1));
    ::umask(mask);
    QVERIFY(added);
    QCOMPARE(mode_of(nivo::_db_path()), static_cast<mode_t>(0600));
    QCOMPARE(mode_of(data_dir(*_home)), static_cast<mode_t>(0700));
}

void TestHistory::open_files_of_earlier_versions_are_closed_up_by_the_next_call() {
    QVERIFY(QDir().mkpath(data_dir(*_home)));
    // An unrelated table is enough to make SQLite create the file, so that the store meets a
    // database that already exists with open permissions.
    QVERIFY(raw(QStringLiteral("CREATE TABLE t (x)"), data_dir(*_home) + "/history.db").ok);
    QCOMPARE(::chmod(QFile::encodeName(data_dir(*_home)).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(nivo::_db_path()).constData(), 0644), 0);
    // Reading changes nothing on disk.
    nivo::get_history();
    // The modes are still those set by chmod above; the add that follows is what tightens both the
    // file and its directory.
    QCOMPARE(mode_of(nivo::_db_path()), static_cast<mode_t>(0644));
    QCOMPARE(mode_of(data_dir(*_home)), static_cast<mode_t>(0755));
    QVERIFY(add(record("a", 1)));
    QCOMPARE(mode_of(nivo::_db_path()), static_cast<mode_t>(0600));
    QCOMPARE(mode_of(data_dir(*_home)), static_cast<mode_t>(0700));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
