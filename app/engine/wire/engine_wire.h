#pragma once

#include "app/engine/wire/engine_commands.h"
#include "app/engine/wire/engine_reports.h"

#include <QByteArray>

#include <optional>

// What crosses between the window and an engine running in a process of its own: the typed
// commands one way, the engine's reports the other, each as one frame. The other side is
// trusted no more than any input: a frame that does not read back as exactly one known
// message is refused, never half-applied.
namespace nivo::wire {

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

} // namespace nivo::wire
