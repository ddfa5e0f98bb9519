#pragma once

#include "app/engine/host/sip_worker.h"

#include <QList>
#include <QStringList>

#include <mutex>

namespace nivo::test {

// Every command queued on an engine, in queue order, as the engine itself saw it queued: what
// the window asked of the engine, whether or not the engine thread runs.
class CommandLog {
public:
    explicit CommandLog(SipWorker& worker) : _worker(worker) {
        _worker.set_command_observer([this](const EngineCommand& command) {
            std::lock_guard<std::mutex> guard(_lock);
            _entries.append(command);
            if (const auto* call = std::get_if<cmd::MakeCall>(&command))
                _last_request = call->request_id;
            else if (const auto* consult = std::get_if<cmd::AssistedStart>(&command))
                _last_request = consult->request_id;
        });
    }
    ~CommandLog() { _worker.set_command_observer({}); }
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    QList<EngineCommand> entries() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _entries;
    }
    // command_text() of each: "name" or "name:what it carries", lists joined by ",".
    QStringList lines() const {
        QStringList out;
        for (const EngineCommand& c : entries())
            out << command_text(c);
        return out;
    }
    int count(const QString& line) const { return lines().count(line); }
    QStringList names() const {
        QStringList out;
        for (const EngineCommand& c : entries())
            out << command_name(c);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _entries.clear();
    }
    // The request id of the last call placed (MakeCall or AssistedStart), cleared or not.
    int last_request() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _last_request;
    }

private:
    SipWorker& _worker;
    mutable std::mutex _lock;
    QList<EngineCommand> _entries;
    int _last_request = 0;
};

} // namespace nivo::test
