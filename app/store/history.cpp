#include "app/store/history.h"

#include "app/program/modules.h"
#include "app/store/config.h"
#include "app/store/history_store.h"

#include <QDir>
#include <QStandardPaths>

#include <iostream>

namespace nivo {

namespace {

constexpr const char* DB_FILE = "history.db";

// Qt Sql and SQLite are loaded with the store, when the program first records a call or reads
// the history, not at exec. A store that cannot be loaded fails every operation, as a database
// that cannot be opened does.
const HistoryStore* store() {
    static const HistoryStore* const loaded = []() -> const HistoryStore* {
        QString error;
        const auto entry = reinterpret_cast<const HistoryStore* (*)()>(
            module_entry(QStringLiteral("libnivo_history.so"), "nivo_history_store", &error));
        if (entry)
            return entry();
        std::cout << "[history] erro: " << qUtf8Printable(error) << std::endl;
        return nullptr;
    }();
    return loaded;
}

} // namespace

QString _db_path() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                        QLatin1Char('/') + QLatin1String(APP_NAME);
    // A failure here shows up, and is reported, when the file is opened.
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + QLatin1String(DB_FILE);
}

bool add_record(const QString& number, const QString& name, const QString& direction, int duration,
                qint64 timestamp) {
    const HistoryStore* const s = store();
    return s && s->add_record(number, name, direction, duration, timestamp);
}

QList<HistoryRecord> get_history(int limit, bool* ok) {
    if (const HistoryStore* const s = store())
        return s->get_history(limit, ok);
    if (ok)
        *ok = false;
    return {};
}

bool clear_history() {
    const HistoryStore* const s = store();
    return s && s->clear_history();
}

} // namespace nivo
