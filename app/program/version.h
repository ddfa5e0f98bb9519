/*
 * Holds the version text that the about screen shows.
 */
#pragma once

namespace nivo {
inline constexpr const char* APP_VERSION = "1.2.0";
}
