#pragma once

#include <cstddef>

namespace nivo {

// Makes the first few megabytes the window's thread will allocate resident ahead of time, on
// another thread.
//
// On a virtual machine whose host backs the guest's memory only as it is first written, every
// new page of the heap costs its first writer about 10 µs: the application and the window's
// construction wrote some 700 of them before the window could show. The start grows the main
// heap once by BYTES of free space at its top (raising glibc's top pad for that one growth),
// and a helper thread then has the kernel write-fault those pages in with MADV_POPULATE_WRITE,
// which leaves their contents alone, so malloc's own bookkeeping in them stays as it is and
// the window's thread may allocate from them at any moment. Until settle(), the heap is not
// trimmed, so the pages stay; settle() gives glibc back the launcher's settings.
//
// Only with glibc's malloc; with another one (a sanitizer's, say) it does nothing.
class HeapWarmup {
public:
    static constexpr std::size_t BYTES = 3u << 20;

    // On the thread whose allocations go to the main heap (the process's first thread).
    HeapWarmup();
    // Any thread, any time, as often as wanted.
    void populate() const;
    // Back to the trim threshold and top pad the program runs with; any later large free trims
    // what was not used.
    static void settle();

    // The warmed range, page-aligned; empty when nothing was grown.
    char* begin() const { return _begin; }
    char* end() const { return _end; }

private:
    char* _begin = nullptr;
    char* _end = nullptr;
};

} // namespace nivo
