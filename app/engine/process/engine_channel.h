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
    void heartbeat(Beat beat) override;
    QString instance_id() const override { return _instance_id; }

    // Has the engine shut down as on a closed channel: it hangs up and unregisters, and its
    // run() returns. From any thread.
    void shut_down() { _queue.push(cmd::Shutdown{}); }

    // Test hook: the process aborts when a call comes in from an address containing `text`,
    // as it would on a fault of the SIP stack in parsing that call. Empty: never.
    void abort_on_caller(const QString& text) { _fatal_caller = text; }

    void registration_state_changed(int code, const QString& reason, bool is_active) override;
    void transport_ports_changed(const TransportPorts& ports) override;
    void error_occurred(const QString& message) override;
    void call_failed(const QString& message) override;
    void call_state_changed(int call_id, const QString& state, const QString& remote_uri,
                            const QString& last_reason) override;
    void call_media_active(int call_id) override;
    void call_srtp_changed(int call_id, bool active) override;
    void incoming_call(int call_id, const QString& remote_uri) override;
    void transfer_status_changed(int call_id, int status_code, const QString& reason) override;
    void audio_devices_ready(const QStringList& capture, const QStringList& playback) override;
    void audio_levels_changed(int call_id, int first_level, int second_level) override;
    void audio_route_changed(int call_id, const QString& input, const QString& output) override;
    void call_quality_changed(int call_id, const CallQuality& quality) override;
    void muted_speech(int call_id) override;
    void intercom_call(int call_id, int after_s, bool answered) override;
    void incoming_refused(int call_id, const QString& remote_uri) override;
    void codecs_ready(const CodecPriorities& codecs) override;
    void call_end_reason(int call_id, int sip_code, const QString& reason) override;

    // A turn of the loop is reported at most this often: the window only needs to know the
    // engine still turns, not each of its turns.
    static constexpr qint64 HEARTBEAT_EVERY_MS = 500;

private:
    void _read_frames();
    void _send(const QByteArray& frame);

    int _fd;
    const QString _instance_id;
    QString _fatal_caller;
    CommandQueue _queue;
    std::mutex _send_lock;
    qint64 _last_turn_sent_ms = -1; // engine thread only
    std::thread _reader;
};

} // namespace nivo
