#pragma once

namespace nivo {

// The glibc settings the program always runs with. Why, and how they are set at exec:
// nivo_zarav_launcher.cpp.
// - no per-thread malloc caches;
// - a fixed trim threshold and mmap threshold of 128 KiB, glibc's starting values. Left to
//   glibc, both rise for good once a large block is freed (up to 32 and 64 MiB). The engine's
//   heap then kept the top of what a busy spell of calls had touched resident, whatever it gave
//   back: after a thousand calls, 0 to 4.5 MiB more in six runs, which malloc_trim() could not
//   return. Fixed, the heap shrinks again as the calls end, and large blocks go back to the
//   system when freed.
// Both thresholds, written once for the tunable text and for mallopt().
#define NIVO_MALLOC_THRESHOLD 131072
#define NIVO_TEXT_OF(x) #x
#define NIVO_TEXT(x) NIVO_TEXT_OF(x)
// clang-format off
inline constexpr char MALLOC_TUNABLE[] =
    "glibc.malloc.tcache_count=0:"
    "glibc.malloc.trim_threshold=" NIVO_TEXT(NIVO_MALLOC_THRESHOLD) ":"
    "glibc.malloc.mmap_threshold=" NIVO_TEXT(NIVO_MALLOC_THRESHOLD);
// clang-format on
#undef NIVO_TEXT
#undef NIVO_TEXT_OF
#undef NIVO_MALLOC_THRESHOLD

} // namespace nivo
