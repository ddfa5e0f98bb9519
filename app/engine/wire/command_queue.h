#pragma once

#include "app/engine/wire/engine_commands.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nivo {

// A clock every thread reads alike, which a suspended machine does not advance, in ms.
inline qint64 steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The engine's commands waiting to be taken, from any thread to the engine's. The idle engine
// sleeps in the SIP stack's own loop rather than on the condition: while it does, a command
// queued wakes it through the function it armed.
class CommandQueue {
public:
    using Observer = std::function<void(const EngineCommand& command)>;

    // Queues `command`; `observer`, when given, sees it first, under the queue's lock, so that
    // it sees the commands in queue order.
    void push(EngineCommand command, const Observer& observer = nullptr) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (observer)
                observer(command);
            _queue.push_back(std::move(command));
            if (_wake)
                _wake();
        }
        _ready.notify_one();
    }

    // The next command, waiting at most `wait_ms` for one.
    std::optional<EngineCommand> next(int wait_ms) {
        std::unique_lock<std::mutex> guard(_lock);
        if (wait_ms > 0)
            _ready.wait_for(guard, std::chrono::milliseconds(wait_ms),
                            [this] { return !_queue.empty(); });
        if (_queue.empty())
            return std::nullopt;
        EngineCommand command = std::move(_queue.front());
        _queue.pop_front();
        return command;
    }

    // Arms `wake` for the next command, unless one is waiting already (then false).
    bool wake_on_command(std::function<void()> wake) {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_queue.empty())
            return false;
        _wake = std::move(wake);
        return true;
    }
    void stop_waking() {
        std::lock_guard<std::mutex> guard(_lock);
        _wake = nullptr;
    }

private:
    std::mutex _lock;
    std::condition_variable _ready;
    std::deque<EngineCommand> _queue;
    std::function<void()> _wake;
};

} // namespace nivo
