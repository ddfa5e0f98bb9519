#include "app/store/history.h"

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

#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

using nivo::HistoryRecord;

namespace {

constexpr const char* ERROR_PREFIX = "[history] erro: ";

// What `fn` writes to standard output; the text is passed on to the real output afterwards so
// the test log still shows it. Keep test assertions out of `fn`: QtTest writes to stdout too.
template <typename Fn> QString captured_stdout(Fn fn) {
    QTemporaryFile file;
    if (!file.open())
        qFatal("cannot create a capture file");
    std::cout.flush();
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    fn();
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    QFile reader(file.fileName());
    reader.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(reader.readAll());
    std::cout << qUtf8Printable(text) << std::flush;
    return text;
}

struct RawResult {
    bool ok = false;
    QString error;
    QList<QVariantList> rows;
};

// Runs `sql` on a connection of the test's own, beside the store's, on the store's file.
RawResult raw(const QString& sql, const QString& path = nivo::_db_path()) {
    RawResult result;
    const QString name = QStringLiteral("test-raw");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            result.error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            result.ok = query.exec(sql);
            if (!result.ok)
                result.error = query.lastError().text();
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

QList<qint64> column_of(const RawResult& result, int column = 0) {
    QList<qint64> values;
    for (const auto& row : result.rows)
        values << row.value(column).toLongLong();
    return values;
}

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

bool add(const HistoryRecord& r) {
    return nivo::add_record(r.number, r.name, r.direction, r.duration, r.timestamp, r.reason);
}

QStringList numbers_of(const QList<HistoryRecord>& records) {
    QStringList numbers;
    for (const auto& r : records)
        numbers << r.number;
    return numbers;
}

QString data_dir(const QTemporaryDir& home) {
    return home.path() + QStringLiteral("/NivoZaravDesktop");
}

} // namespace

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

private:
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
    for (const QString& name : left)
        QSqlDatabase::removeDatabase(name);
    _home.reset();
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
}

void TestHistory::first_use_creates_directory_file_and_table() {
    const QString dir = data_dir(*_home);
    QVERIFY(!QFileInfo::exists(dir));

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
        actual << QStringList{row[1].toString(), row[2].toString(), row[3].toString(),
                              row[4].toString(), row[5].toString()};
    }
    QCOMPARE(actual, expected);

    const RawResult sql = raw(QStringLiteral(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'call_history'"));
    QVERIFY2(sql.ok, qPrintable(sql.error));
    QCOMPARE(sql.rows.size(), 1);
    QVERIFY(sql.rows[0][0].toString().contains(QStringLiteral("AUTOINCREMENT")));
}

void TestHistory::round_trip_data() {
    QTest::addColumn<HistoryRecord>("in");
    QTest::addColumn<HistoryRecord>("out");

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
    const auto injection = record("1'); DROP TABLE call_history; --", 1700000003,
                                  "Robert'); DELETE FROM call_history; --", "missed\"; --", 3);
    row("sql in every text", injection, injection);
    const auto unicode = record("+55 (11) 9999-0000", 1700000004, "João Ção 📞", "outgoing", 3600);
    row("unicode", unicode, unicode);
    // The store keeps what it is given; judging the values is the controller's business.
    const auto odd = record("", 0, "", "transferred", -5);
    row("unchecked values", odd, odd);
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
    QVERIFY(!got.name.isNull());
    QCOMPARE(got.direction, out.direction);
    QCOMPARE(got.duration, out.duration);
    QCOMPARE(got.timestamp, out.timestamp);
    QCOMPARE(got.reason, out.reason);

    // The table is still there and still takes rows.
    QVERIFY(add(record("9999", 1)));
    QCOMPARE(nivo::get_history().size(), 2);
}

// A history written before calls had reasons: its calls read back with none, the file gains the
// column once, and a version that knows nothing of it still reads and writes the columns it names.
void TestHistory::a_file_of_an_earlier_version_keeps_its_calls() {
    QDir().mkpath(data_dir(*_home));
    const QString path = nivo::_db_path();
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
    QCOMPARE(nivo::get_history(), (QList<HistoryRecord>{refused, before.first()}));
    // The earlier version's own statements.
    const RawResult old_insert = raw(
        QStringLiteral("INSERT INTO call_history (number, name, direction, duration, timestamp) "
                       "VALUES ('1003', '', 'outgoing', 5, 1700000200)"),
        path);
    QVERIFY2(old_insert.ok, qPrintable(old_insert.error));
    const RawResult old_select =
        raw(QStringLiteral("SELECT number, name, direction, duration, timestamp FROM call_history "
                           "ORDER BY timestamp DESC, id DESC"),
            path);
    QVERIFY2(old_select.ok, qPrintable(old_select.error));
    QCOMPARE(old_select.rows.size(), 3);
    QCOMPARE(nivo::get_history().first().reason, QString());
}

void TestHistory::newest_first_with_ties_to_later_added() {
    QVERIFY(add(record("old", 100)));
    QVERIFY(add(record("tie-first", 200)));
    QVERIFY(add(record("newest", 300)));
    QVERIFY(add(record("tie-second", 200)));
    QVERIFY(add(record("older-still", 50)));

    QCOMPARE(numbers_of(nivo::get_history()),
             QStringList({"newest", "tie-second", "tie-first", "old", "older-still"}));
}

void TestHistory::trim_keeps_fifty_newest_by_start_data() {
    QTest::addColumn<QList<qint64>>("timestamps");
    QTest::addColumn<int>("dropped"); // index, in the order of adding, of the row that goes

    QList<qint64> ascending, descending, middle, ties;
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

    const auto records = nivo::get_history(100);
    QCOMPARE(records.size(), nivo::MAX_HISTORY);
    const QStringList numbers = numbers_of(records);
    QVERIFY(!numbers.contains(QString::number(dropped)));
    QCOMPARE(
        raw(QStringLiteral("SELECT COUNT(*) FROM call_history")).rows.value(0).value(0).toInt(),
        nivo::MAX_HISTORY);
}

void TestHistory::record_older_than_all_kept_leaves_rows_unchanged() {
    for (int i = 0; i < nivo::MAX_HISTORY; ++i)
        QVERIFY(add(record(QString::number(i), 1000 + i)));
    const RawResult before = raw(QStringLiteral("SELECT id, number, timestamp FROM call_history"));
    QVERIFY2(before.ok, qPrintable(before.error));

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
    const QString out = captured_stdout([&] { added = add(record("newest", 5000)); });

    QVERIFY(!added);
    QVERIFY2(out.contains(QLatin1String(ERROR_PREFIX)), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("trim refused")), qPrintable(out));
    const auto records = nivo::get_history();
    QCOMPARE(records.size(), nivo::MAX_HISTORY);
    QVERIFY(!numbers_of(records).contains(QStringLiteral("newest")));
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
    QTest::newRow("negative reads nothing") << 20 << -1 << 0;
    QTest::newRow("one") << 20 << 1 << 1;
}

void TestHistory::limit() {
    QFETCH(int, stored);
    QFETCH(int, limit);
    QFETCH(int, expected);

    // Added in a shuffled start order, so the limit has to follow the start time.
    QList<HistoryRecord> all;
    for (int i = 0; i < stored; ++i)
        all << record(QString::number((i * 7) % stored), 1000 + (i * 7) % stored);
    for (const auto& r : all)
        QVERIFY(add(r));

    QStringList newest;
    for (int i = 0; i < expected; ++i)
        newest << QString::number(stored - 1 - i);
    QCOMPARE(numbers_of(nivo::get_history(limit)), newest);
}

void TestHistory::ids_never_reused_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("clear");

    QTest::newRow("after clear") << 3 << true;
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

    QVERIFY(add(record("next", 9000)));
    const RawResult ids = raw(QStringLiteral("SELECT id FROM call_history WHERE number = 'next'"));
    QVERIFY2(ids.ok, qPrintable(ids.error));
    QCOMPARE(column_of(ids), QList<qint64>{before + 1});
}

void TestHistory::clear_empties_table_but_keeps_file() {
    QVERIFY(add(record("a", 1)));
    QVERIFY(add(record("b", 2)));
    QVERIFY(nivo::clear_history());

    QVERIFY(nivo::get_history().isEmpty());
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
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(other);
        QVERIFY(db.open());
    }

    QVERIFY(add(record("a", 1)));
    QCOMPARE(nivo::get_history().size(), 1);
    QVERIFY(nivo::clear_history());

    {
        QSqlDatabase db = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        QVERIFY(db.isOpen());
        QCOMPARE(db.databaseName(), other);
        QVERIFY(!db.tables().contains(QStringLiteral("call_history")));
        db.close();
    }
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
    QByteArray garbage;
    if (damage == QLatin1String("file")) {
        QFile blocker(dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a directory");
    } else {
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QStringLiteral("/history.db");
        if (damage == QLatin1String("dir")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            for (int i = 0; i < 4096; ++i)
                garbage.append(char((i * 131 + 17) % 251));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(garbage), qint64(garbage.size()));
        }
    }

    QList<HistoryRecord> read{record("sentinel", 1)};
    bool added = true;
    bool cleared = true;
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

        QSqlQuery rollback(locker);
        QVERIFY(rollback.exec(QStringLiteral("ROLLBACK")));
        locker.close();

        QCOMPARE(numbers_of(read), readable);
        // A read that failed says so, rather than passing for an empty history.
        QCOMPARE(read_ok, !readable.isEmpty());
        QVERIFY(!added);
        QVERIFY(!cleared);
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

    // Neither the add nor the clear got through, and the store works again once it is free.
    QCOMPARE(numbers_of(nivo::get_history()), QStringList({"b", "a"}));
    QVERIFY(add(record("c", 3)));
    QCOMPARE(numbers_of(nivo::get_history()), QStringList({"c", "b", "a"}));
}

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
