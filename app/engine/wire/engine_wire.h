#pragma once

#include "app/engine/wire/engine_commands.h"
#include "app/engine/wire/engine_core.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

// What crosses between the window and an engine running in a process of its own: the typed
// commands one way, the engine's reports (one for each EngineHost call) the other, each as one
// frame. The other side is trusted no more than any input: a frame that does not read back as
// exactly one known message is refused, never half-applied.
namespace nivo::report {

struct Registration {
    int code = 0;
    QString reason;
    bool is_active = false;
};
struct Ports {
    TransportPorts ports;
};
struct Error {
    QString message;
};
struct CallFailed {
    QString message;
};
struct CallState {
    int call_id = 0;
    QString state;
    QString remote_uri;
    QString last_reason;
};
struct MediaActive {
    int call_id = 0;
};
struct Srtp {
    int call_id = 0;
    bool active = false;
};
struct Incoming {
    int call_id = 0;
    QString remote_uri;
};
struct TransferStatus {
    int call_id = 0;
    int status_code = 0;
    QString reason;
};
struct AudioDevices {
    QStringList capture;
    QStringList playback;
};
struct AudioLevels {
    int call_id = 0;
    int first_level = 0;
    int second_level = 0;
};
struct Codecs {
    CodecPriorities codecs;
};
struct EndReason {
    int call_id = 0;
    int sip_code = 0;
    QString reason;
};
struct AudioRoute {
    int call_id = 0;
    QString input;
    QString output;
};
struct Quality {
    int call_id = 0;
    CallQuality quality;
};
struct MutedSpeech {
    int call_id = 0;
};
struct Intercom {
    int call_id = 0;
    int after_s = 0;
    bool answered = false;
};
struct Refused {
    int call_id = 0;
    QString remote_uri;
};
struct Heartbeat {
    EngineHost::Beat beat = EngineHost::Beat::TURNED;
};

} // namespace nivo::report

namespace nivo {

using EngineReport =
    std::variant<report::Registration, report::Ports, report::Error, report::CallFailed,
                 report::CallState, report::MediaActive, report::Srtp, report::Incoming,
                 report::TransferStatus, report::AudioDevices, report::AudioLevels, report::Codecs,
                 report::EndReason, report::Heartbeat, report::AudioRoute, report::Quality,
                 report::MutedSpeech, report::Intercom, report::Refused>;

// Calls the EngineHost function the report stands for.
void deliver(const EngineReport& report, EngineHost& host);

namespace wire {

// No message comes near this; a length above it is a broken or hostile stream.
inline constexpr quint32 MAX_FRAME_BYTES = 1u << 20;

// One frame: the payload's length (4 bytes, big-endian), then the payload.
QByteArray frame_command(const EngineCommand& command);
QByteArray frame_report(const EngineReport& report);

// A payload read back, or nothing when it is not exactly one known message.
std::optional<EngineCommand> read_command(const QByteArray& payload);
std::optional<EngineReport> read_report(const QByteArray& payload);

// Cuts whole frames off the front of a stream's buffer: each payload in turn, nothing while
// the next frame is incomplete. A length above MAX_FRAME_BYTES marks the stream broken.
class FrameReader {
public:
    void append(const QByteArray& bytes) { _buffer.append(bytes); }
    std::optional<QByteArray> next();
    bool broken() const { return _broken; }

private:
    QByteArray _buffer;
    bool _broken = false;
};

} // namespace wire

} // namespace nivo
