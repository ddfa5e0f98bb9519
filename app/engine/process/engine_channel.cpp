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

void ChannelHost::heartbeat(Beat beat) {
    if (beat == Beat::TURNED) {
        const qint64 now = steady_ms();
        if (_last_turn_sent_ms >= 0 && now - _last_turn_sent_ms < HEARTBEAT_EVERY_MS)
            return;
        _last_turn_sent_ms = now;
    } else {
        // The next turn after a wait or a stop is reported at once.
        _last_turn_sent_ms = -1;
    }
    _send(wire::frame_report(report::Heartbeat{beat}));
}

void ChannelHost::registration_state_changed(int code, const QString& reason, bool is_active) {
    _send(wire::frame_report(report::Registration{code, reason, is_active}));
}
void ChannelHost::transport_ports_changed(const TransportPorts& ports) {
    _send(wire::frame_report(report::Ports{ports}));
}
void ChannelHost::error_occurred(const QString& message) {
    _send(wire::frame_report(report::Error{message}));
}
void ChannelHost::call_failed(const QString& message) {
    _send(wire::frame_report(report::CallFailed{message}));
}
void ChannelHost::call_state_changed(int call_id, const QString& state, const QString& remote_uri,
                                     const QString& last_reason) {
    _send(wire::frame_report(report::CallState{call_id, state, remote_uri, last_reason}));
}
void ChannelHost::call_media_active(int call_id) {
    _send(wire::frame_report(report::MediaActive{call_id}));
}
void ChannelHost::call_srtp_changed(int call_id, bool active) {
    _send(wire::frame_report(report::Srtp{call_id, active}));
}
void ChannelHost::incoming_call(int call_id, const QString& remote_uri) {
    if (!_fatal_caller.isEmpty() && remote_uri.contains(_fatal_caller))
        std::abort();
    _send(wire::frame_report(report::Incoming{call_id, remote_uri}));
}
void ChannelHost::incoming_refused(int call_id, const QString& remote_uri) {
    if (!_fatal_caller.isEmpty() && remote_uri.contains(_fatal_caller))
        std::abort();
    _send(wire::frame_report(report::Refused{call_id, remote_uri}));
}
void ChannelHost::transfer_status_changed(int call_id, int status_code, const QString& reason) {
    _send(wire::frame_report(report::TransferStatus{call_id, status_code, reason}));
}
void ChannelHost::audio_devices_ready(const QStringList& capture, const QStringList& playback) {
    _send(wire::frame_report(report::AudioDevices{capture, playback}));
}
void ChannelHost::audio_levels_changed(int call_id, int first_level, int second_level) {
    _send(wire::frame_report(report::AudioLevels{call_id, first_level, second_level}));
}
void ChannelHost::audio_route_changed(int call_id, const QString& input, const QString& output) {
    _send(wire::frame_report(report::AudioRoute{call_id, input, output}));
}
void ChannelHost::call_quality_changed(int call_id, const CallQuality& quality) {
    _send(wire::frame_report(report::Quality{call_id, quality}));
}
void ChannelHost::muted_speech(int call_id) {
    _send(wire::frame_report(report::MutedSpeech{call_id}));
}
void ChannelHost::intercom_call(int call_id, int after_s, bool answered) {
    _send(wire::frame_report(report::Intercom{call_id, after_s, answered}));
}
void ChannelHost::codecs_ready(const CodecPriorities& codecs) {
    _send(wire::frame_report(report::Codecs{codecs}));
}
void ChannelHost::call_end_reason(int call_id, int sip_code, const QString& reason) {
    _send(wire::frame_report(report::EndReason{call_id, sip_code, reason}));
}

} // namespace nivo
