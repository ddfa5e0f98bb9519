#include "app/engine/thread_cache.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nivo {

namespace {

// The size to ask for so that glibc serves it from cache entry `index`: its blocks are asked
// size plus an 8-byte header, rounded up to 16, at least 32.
constexpr std::size_t asked_size(int index) {
    return 24 + 16 * static_cast<std::size_t>(index);
}

// Takes PER_SIZE blocks of each size: the cache's own first, as it serves them before the heap.
void take_blocks(ThreadCacheRelease::Blocks& into) {
    for (int s = 0; s < ThreadCacheRelease::SIZES; ++s)
        for (int k = 0; k < ThreadCacheRelease::PER_SIZE; ++k)
            into[s * ThreadCacheRelease::PER_SIZE + k] = std::malloc(asked_size(s));
}

void free_blocks(ThreadCacheRelease::Blocks& blocks) {
    for (void*& block : blocks) {
        std::free(block);
        block = nullptr;
    }
}

} // namespace

ThreadCacheRelease::ThreadCacheRelease() {
    take_blocks(_reserve);
}

ThreadCacheRelease::~ThreadCacheRelease() {
    free_blocks(_reserve);
}

void ThreadCacheRelease::release() {
    Blocks scattered;
    take_blocks(scattered);
    // The cache is empty now: our compact blocks fill it, so the scattered ones go to the heap.
    free_blocks(_reserve);
    free_blocks(scattered);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    // The cache holds only our blocks: malloc() hands them back, and leaves it empty.
    take_blocks(_reserve);
}

} // namespace nivo
