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
inline constexpr char MALLOC_TUNABLE[] = "glibc.malloc.tcache_count=0:"
                                         "glibc.malloc.trim_threshold=131072:"
                                         "glibc.malloc.mmap_threshold=131072";
// The two thresholds above, and glibc's own top pad, for code that sets them again with
// mallopt() after changing them for a while.
inline constexpr int MALLOC_THRESHOLD_BYTES = 131072;
inline constexpr int MALLOC_TOP_PAD_BYTES = 128 * 1024;

} // namespace nivo
