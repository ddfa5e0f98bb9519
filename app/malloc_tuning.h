#pragma once

namespace nivo {

// The glibc setting the program always runs with: no per-thread malloc caches. Why, and how it
// is set at exec: nivo_zarav_launcher.cpp.
inline constexpr char MALLOC_TUNABLE[] = "glibc.malloc.tcache_count=0";

} // namespace nivo
