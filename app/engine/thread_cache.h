#pragma once

#include <array>
#include <cstddef>

namespace nivo {

// Gives back to the system the memory a burst of work on one thread left spread over its heap.
//
// glibc keeps the last few blocks of each small size a thread freed (up to seven per size, 64
// sizes up to 1 KiB) in a cache of that thread's own, outside the heap's free lists. To the
// heap they are still in use, so malloc_trim() keeps every page one of them sits on. After a
// burst of calls they are scattered over the pages the burst used: up to 448 pages kept
// resident for good, for a handful of blocks. glibc has no call to empty that cache, so this
// swaps it: it takes the cached blocks out with malloc(), refills the cache with blocks of its
// own put aside when the thread was young and its heap compact, frees the taken blocks into the
// heap's free lists, trims, and takes its own blocks back.
//
// Construct it early on the thread it serves and call release() only on that thread. With
// another malloc, or glibc tuned otherwise, it still only mallocs, frees and trims.
class ThreadCacheRelease {
public:
    ThreadCacheRelease();
    ~ThreadCacheRelease();
    ThreadCacheRelease(const ThreadCacheRelease&) = delete;
    ThreadCacheRelease& operator=(const ThreadCacheRelease&) = delete;

    void release();

    static constexpr int SIZES = 64;   // glibc's cached sizes: 24, 40, ... 1032 bytes asked
    static constexpr int PER_SIZE = 7; // blocks it caches of each size by default
    using Blocks = std::array<void*, SIZES * PER_SIZE>;

private:
    Blocks _reserve{};
};

} // namespace nivo
