#include "app/program/heap_warmup.h"

#include "app/program/malloc_tuning.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace nivo {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14; older kernels refuse it harmlessly
#endif

// Blocks below the mmap threshold come from the heap's top.
constexpr std::size_t STEP = MALLOC_THRESHOLD_BYTES - 16 * 1024;
// Enough steps to use up a top as large as the growth itself and then grow once.
constexpr std::size_t MAX_STEPS = HeapWarmup::BYTES / STEP + 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool GLIBC_MALLOC = false;
#else
constexpr bool GLIBC_MALLOC = true;
#endif

} // namespace

HeapWarmup::HeapWarmup() {
    if (!GLIBC_MALLOC)
        return;
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * BYTES));
    mallopt(M_TOP_PAD, static_cast<int>(BYTES));
    // Take blocks off the top until the heap grows (by BYTES more than the block), then hand
    // them back: they join the top again, and the heap's top chunk spans the new space.
    std::array<void*, MAX_STEPS> taken{};
    std::size_t steps = 0;
    while (steps < MAX_STEPS && mallinfo2().keepcost < BYTES) {
        taken[steps] = std::malloc(STEP);
        if (!taken[steps])
            break;
        ++steps;
    }
    for (std::size_t i = steps; i > 0; --i)
        std::free(taken[i - 1]);
    const std::size_t top = mallinfo2().keepcost;
    if (top < BYTES)
        return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto brk_now = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // The top chunk's own header, at its start, stays on a page malloc has written already.
    const std::uintptr_t first = (brk_now - top + page) & ~(page - 1);
    const std::uintptr_t last = brk_now & ~(page - 1);
    if (first < last) {
        _begin = reinterpret_cast<char*>(first);
        _end = reinterpret_cast<char*>(last);
    }
}

void HeapWarmup::populate() const {
    if (_begin != _end)
        madvise(_begin, static_cast<std::size_t>(_end - _begin), MADV_POPULATE_WRITE);
}

void HeapWarmup::settle() {
    if (!GLIBC_MALLOC)
        return;
    mallopt(M_TOP_PAD, MALLOC_TOP_PAD_BYTES);
    mallopt(M_TRIM_THRESHOLD, MALLOC_THRESHOLD_BYTES);
}

} // namespace nivo
