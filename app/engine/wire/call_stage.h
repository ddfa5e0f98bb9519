#pragma once

#include <QString>

namespace nivo {

// The stages of a call as the window hears them, in the order an invite session passes
// through them. Inside the program a stage is this enum; on the engine's signal it travels as
// the state name the engine's contract fixes ("CALLING", "CONFIRMED", ...), made and read in
// the one table below.
enum class CallStage {
    None,
    Calling,      // placed by us, not answered yet
    Incoming,     // offered to us, not answered yet
    Early,        // ringing or early media
    Connecting,   // answered, media being set up
    Confirmed,    // talking
    Disconnected, // over
};

namespace call_stage_detail {
struct Named {
    CallStage stage;
    const char* name;
};
// Defined here, whole, so that the engine's module and the window read the one table without
// either linking the other.
inline constexpr Named NAMES[] = {
    {CallStage::Calling, "CALLING"},     {CallStage::Incoming, "INCOMING"},
    {CallStage::Early, "EARLY"},         {CallStage::Connecting, "CONNECTING"},
    {CallStage::Confirmed, "CONFIRMED"}, {CallStage::Disconnected, "DISCONNECTED"},
};
} // namespace call_stage_detail

// The state name of a stage; empty for None.
inline QString call_stage_name(CallStage stage) {
    for (const auto& n : call_stage_detail::NAMES)
        if (n.stage == stage)
            return QString::fromLatin1(n.name);
    return {};
}

// The stage a state name stands for; None for any other text.
inline CallStage call_stage_from_name(const QString& name) {
    for (const auto& n : call_stage_detail::NAMES)
        if (name == QLatin1String(n.name))
            return n.stage;
    return CallStage::None;
}

} // namespace nivo
