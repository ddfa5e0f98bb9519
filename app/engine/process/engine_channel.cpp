#include "app/engine/process/engine_channel.h"

#include "app/engine/wire/engine_wire.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace nivo {

ChannelHost::ChannelHost(int fd, QString instance_id)
    : _fd(fd), _instance_id(std::move(instance_id)), _reader([this] { _read_frames(); }) {}

ChannelHost::~ChannelHost() {
    // Ends the reader's read at once, whatever the other end does.
    ::shutdown(_fd, SHUT_RDWR);
    if (_reader.joinable())
        _reader.join();
    ::close(_fd);
}

void ChannelHost::_read_frames() {
    wire::FrameReader reader;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(_fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reader.append(QByteArray(buffer, static_cast<qsizetype>(n)));
        bool refused = false;
        while (const std::optional<QByteArray> payload = reader.next()) {
            std::optional<EngineCommand> command = wire::read_command(*payload);
            if (!command) {
                refused = true;
                break;
            }
            _queue.push(std::move(*command));
        }
        if (refused || reader.broken())
            break;
    }
    // The window is gone, or speaks no known language: the engine ends as on a shutdown.
    _queue.push(cmd::Shutdown{});
}

std::optional<EngineCommand> ChannelHost::next_command(int wait_ms) {
    return _queue.next(wait_ms);
}

bool ChannelHost::wake_on_command(std::function<void()> wake) {
    return _queue.wake_on_command(std::move(wake));
}

void ChannelHost::stop_waking() {
    _queue.stop_waking();
}

void ChannelHost::_send(const QByteArray& frame) {
    std::lock_guard<std::mutex> guard(_send_lock);
    qsizetype sent = 0;
    while (sent < frame.size()) {
        // No SIGPIPE when the window is gone: the reader sees the end and shuts the engine down.
        const ssize_t n = ::send(_fd, frame.constData() + sent,
                                 static_cast<size_t>(frame.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += n;
    }
}

void ChannelHost::report(const EngineReport& report) {
    if (const auto* beat = std::get_if<report::Heartbeat>(&report)) {
        if (beat->beat == report::Beat::TURNED) {
            const qint64 now = steady_ms();
            if (_last_turn_sent_ms >= 0 && now - _last_turn_sent_ms < HEARTBEAT_EVERY_MS)
                return;
            _last_turn_sent_ms = now;
        } else {
            // The next turn after a wait or a stop is reported at once.
            _last_turn_sent_ms = -1;
        }
    }
    _send(wire::frame_report(report));
}

} // namespace nivo
