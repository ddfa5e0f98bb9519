#pragma once

#include "app/engine/wire/command_queue.h"
#include "app/engine/wire/engine_core.h"

#include <QByteArray>

#include <mutex>
#include <thread>

namespace nivo {

// The engine's host in an engine process of its own: commands come in as frames on a private
// socket (engine_wire.h) and reports go out on it. A reader thread takes the frames off the
// socket as they arrive and wakes the engine as SipWorker's queue does. When the other end
// goes away, or sends what is not a message, the engine is told to shut down: it hangs up and
// unregisters, and its run() returns.
class ChannelHost final : public EngineHost {
public:
    // Takes `fd`, a connected stream socket, and closes it when destroyed. `instance_id` is
    // the window's (EngineHost::instance_id()).
    explicit ChannelHost(int fd, QString instance_id = QString());
    ~ChannelHost() override;
    ChannelHost(const ChannelHost&) = delete;
    ChannelHost& operator=(const ChannelHost&) = delete;

    std::optional<EngineCommand> next_command(int wait_ms) override;
    bool wake_on_command(std::function<void()> wake) override;
    void stop_waking() override;
    QString instance_id() const override { return _instance_id; }
    // Each report goes out as one frame; the loop's turns at most every HEARTBEAT_EVERY_MS.
    void report(const EngineReport& report) override;

    // Has the engine shut down as on a closed channel: it hangs up and unregisters, and its
    // run() returns. From any thread.
    void shut_down() { _queue.push(cmd::Shutdown{}); }

    // A turn of the loop is reported at most this often: the window only needs to know the
    // engine still turns, not each of its turns.
    static constexpr qint64 HEARTBEAT_EVERY_MS = 500;

private:
    void _read_frames();
    void _send(const QByteArray& frame);

    int _fd;
    const QString _instance_id;
    CommandQueue _queue;
    std::mutex _send_lock;
    qint64 _last_turn_sent_ms = -1; // engine thread only
    std::thread _reader;
};

} // namespace nivo
