// Another program holding an SQLite database, for the tests of a history file another program
// has locked: opens the file, begins the transaction given and holds it until its standard
// input gives a line or ends.
//
//   nivo_hold_database FILE "BEGIN EXCLUSIVE"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE BEGIN-STATEMENT\n", argv[0]);
        return 2;
    }
    int status = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(QString::fromLocal8Bit(argv[1]));
        QSqlQuery begin(db);
        if (!db.open() || !begin.exec(QString::fromLocal8Bit(argv[2]))) {
            std::fprintf(
                stderr, "nivo_hold_database: %s\n",
                qPrintable(db.isOpen() ? begin.lastError().text() : db.lastError().text()));
            status = 1;
        } else {
            std::printf("holding\n");
            std::fflush(stdout);
            char line[16];
            (void)std::fgets(line, sizeof line, stdin);
            QSqlQuery end(db);
            end.exec(QStringLiteral("ROLLBACK"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
    return status;
}
