#pragma once

#include "app/sip_worker.h"

#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariant>

#include <mutex>

namespace nivo::test {

// Every command queued on an engine, in queue order, as the engine itself saw it queued: what
// the window asked of the engine, whether or not the engine thread runs.
class CommandLog {
public:
    using Entry = QPair<QString, QVariant>;

    explicit CommandLog(SipWorker& worker) : _worker(worker) {
        _worker.set_command_observer([this](const QString& name, const QVariant& payload) {
            std::lock_guard<std::mutex> guard(_lock);
            _entries.append({name, payload});
        });
    }
    ~CommandLog() { _worker.set_command_observer({}); }
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    QList<Entry> entries() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _entries;
    }
    // "name" or "name:payload" for each command; list payloads joined by ",".
    QStringList lines() const {
        QStringList out;
        for (const Entry& e : entries()) {
            QString line = e.first;
            if (e.second.isValid()) {
                QStringList parts;
                if (e.second.userType() == QMetaType::QVariantList) {
                    for (const QVariant& v : e.second.toList())
                        parts << v.toString();
                } else {
                    parts << e.second.toString();
                }
                line += QLatin1Char(':') + parts.join(QLatin1Char(','));
            }
            out << line;
        }
        return out;
    }
    int count(const QString& line) const { return lines().count(line); }
    QStringList names() const {
        QStringList out;
        for (const Entry& e : entries())
            out << e.first;
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _entries.clear();
    }

private:
    SipWorker& _worker;
    mutable std::mutex _lock;
    QList<Entry> _entries;
};

} // namespace nivo::test
