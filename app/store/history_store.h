#pragma once

#include "app/store/history.h"

namespace nivo {

// What the history module (app/store/history_store.cpp) hands the program: the store's operations,
// which app/store/history.cpp forwards to.
struct HistoryStore {
    bool (*add_record)(const QString& number, const QString& name, const QString& direction,
                       int duration, qint64 timestamp);
    QList<HistoryRecord> (*get_history)(int limit, bool* ok);
    bool (*clear_history)();
};

} // namespace nivo
