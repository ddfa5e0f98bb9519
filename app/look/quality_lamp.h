#pragma once

namespace nivo {

// The call-quality lamp's colours, as the call screen shows them and the quality watch judges
// them (app/shell/call_quality.h): nothing known yet, green, yellow, red.
enum class QualityLamp { UNKNOWN, GOOD, FAIR, POOR };

} // namespace nivo
