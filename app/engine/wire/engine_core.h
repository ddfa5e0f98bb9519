#pragma once

#include "app/engine/wire/engine_commands.h"
#include "app/engine/wire/engine_reports.h"

#include <QString>

#include <functional>
#include <optional>

namespace nivo {

// The boundary between the program and the engine module (libnivo_engine.so), the only code
// that touches the SIP library. The module exports one factory, ENGINE_FACTORY, which returns
// an EngineCore; everything else crosses through the host it is given: commands come from it,
// reports go to it. So the module needs nothing of the program's own symbols and the program
// nothing of the library's types.

// Where the engine's commands come from. Called on the engine's thread.
class CommandSource {
public:
    virtual ~CommandSource() = default;

    // The next command, waiting at most `wait_ms` for one to be queued.
    virtual std::optional<EngineCommand> next_command(int wait_ms) = 0;
    // Has `wake` called, from whichever thread queues it, when the next command comes, unless
    // one is waiting already: then nothing is armed and the answer is false. stop_waking()
    // disarms it.
    virtual bool wake_on_command(std::function<void()> wake) = 0;
    virtual void stop_waking() = 0;

    // The +sip.instance the engine registers with (a UUID, as 8-4-4-4-12 hex digits): the same
    // for every engine one window starts, so that a new engine's REGISTER replaces the binding
    // of the one before it at the registrar instead of adding a second. Empty: one of the
    // library's.
    virtual QString instance_id() const { return QString(); }
};

// Where the engine's reports go: every one through this one call, on the engine's thread.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void report(const EngineReport& report) = 0;
};

// What runs an engine is both.
class EngineHost : public CommandSource, public ReportSink {};

// The engine itself: run() is its thread's whole life, from the SIP library's start to its
// end, and returns once a shutdown command was handled.
class EngineCore {
public:
    virtual ~EngineCore() = default;
    virtual void run() = 0;
};

// The module's one entry: a new engine served by `host`, which outlives it.
using EngineFactory = EngineCore* (*)(EngineHost* host);
inline constexpr char ENGINE_FACTORY[] = "nivo_engine_create";

} // namespace nivo
