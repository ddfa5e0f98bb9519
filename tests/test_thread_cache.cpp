// After a burst of work on a thread, glibc's per-thread cache of freed small blocks kept the
// pages they sat on resident for good, even after malloc_trim(). The release must give those
// pages back, and leave the thread's malloc working.
#include "app/engine/thread_cache.h"
#include "support/proc_memory.h"

#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace nivo;

namespace {

// Resident anonymous memory of this process, in KiB.
qint64 anonymous_kib() {
    return test::proc_kib(QStringLiteral("/proc/self/smaps_rollup"), "Anonymous");
}

constexpr int SIZES = ThreadCacheRelease::SIZES;
constexpr int PER_SIZE = ThreadCacheRelease::PER_SIZE;
constexpr int BURST_BLOCKS = 64 * 600; // about 20 MiB of blocks of every cached size

struct Readings {
    qint64 before_burst = 0;
    qint64 trimmed = 0;  // after the burst is freed and malloc_trim(0)
    qint64 released = 0; // then after release()
    bool malloc_works = false;
};

// A burst of allocations like a burst of calls: blocks of every cached size, all freed again,
// the cache's share of them (the first ones freed of each size, here spread over the burst).
Readings burst_then_release() {
    Readings r;
    ThreadCacheRelease cache;
    // The list of blocks is resident before the first reading, so that only the blocks count.
    std::unique_ptr<void*[]> blocks(new void*[BURST_BLOCKS]());
    r.before_burst = anonymous_kib();
    for (int i = 0; i < BURST_BLOCKS; ++i) {
        blocks[i] = std::malloc(24 + 16 * static_cast<std::size_t>(i % SIZES));
        std::memset(blocks[i], 0x5a, 24); // touched, as a real object's are
    }
    // The first PER_SIZE blocks freed of each size stay in the cache: take them evenly spread
    // over the burst, a page or more apart, as a burst's survivors of the cache are.
    const int apart = BURST_BLOCKS / (SIZES * PER_SIZE) / SIZES * SIZES;
    for (int n = 0; n < SIZES * PER_SIZE; ++n) {
        void*& block = blocks[n * apart + n % SIZES];
        std::free(block);
        block = nullptr;
    }
    for (int i = 0; i < BURST_BLOCKS; ++i)
        std::free(blocks[i]);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    r.trimmed = anonymous_kib();
    cache.release();
    r.released = anonymous_kib();

    std::vector<void*> again;
    for (int i = 0; i < 2000; ++i) {
        again.push_back(std::malloc(24 + 16 * static_cast<std::size_t>(i % SIZES)));
        std::memset(again.back(), 0xa5, 24);
    }
    r.malloc_works = std::all_of(again.begin(), again.end(), [](void* p) { return p; });
    for (void* block : again)
        std::free(block);
    return r;
}

} // namespace

class TestThreadCache : public QObject {
    Q_OBJECT
private slots:
    void the_pages_the_cache_pinned_go_back_to_the_system() {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
        QSKIP("only glibc's malloc keeps this cache");
#endif
        Readings r;
        // A thread of its own, as the engine's: its own heap and its own cache.
        std::thread worker([&r] { r = burst_then_release(); });
        worker.join();
        qInfo("RssAnon: %lld KiB before the burst, %lld KiB trimmed, %lld KiB released",
              r.before_burst, r.trimmed, r.released);
        QVERIFY(r.before_burst > 0 && r.trimmed > 0 && r.released > 0);
        QVERIFY(r.malloc_works);
        // The 448 cached blocks sat on as many pages (1.75 MiB): most must be back.
        QVERIFY2(r.trimmed - r.released > 1024,
                 qPrintable(QStringLiteral("release() gave back %1 KiB of what malloc_trim left")
                                .arg(r.trimmed - r.released)));
        QVERIFY2(r.released - r.before_burst < 512,
                 qPrintable(QStringLiteral("%1 KiB stayed resident after the burst")
                                .arg(r.released - r.before_burst)));
    }
};

QTEST_GUILESS_MAIN(TestThreadCache)
#include "test_thread_cache.moc"
