// The start grows the main heap and has another thread make the new pages resident while the
// window's thread keeps allocating from them. The pages must end up resident, what the window's
// thread wrote there must stay as written, its allocations must come from them, and once the
// start is over the heap must trim again.
#include "app/program/heap_warmup.h"
#include "app/program/malloc_tuning.h"

#include <QtTest>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace nivo;

namespace {

std::size_t page_size() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// How many pages of [begin, end) are not resident.
std::size_t missing_pages(char* begin, char* end) {
    const std::size_t pages = static_cast<std::size_t>(end - begin) / page_size();
    std::vector<unsigned char> resident(pages);
    if (mincore(begin, static_cast<std::size_t>(end - begin), resident.data()) != 0)
        return pages;
    std::size_t missing = 0;
    for (unsigned char r : resident)
        missing += (r & 1) ? 0 : 1;
    return missing;
}

struct Block {
    unsigned char* data;
    std::size_t size;
    unsigned char fill;
};

} // namespace

class TestHeapWarmup : public QObject {
    Q_OBJECT

private slots:
    void warms_the_top_while_the_heap_is_in_use() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer's malloc has no glibc heap to warm");
#endif
        const HeapWarmup warmup;
        char* const begin = warmup.begin();
        char* const end = warmup.end();
        QVERIFY(begin && end);
        QVERIFY2(static_cast<std::size_t>(end - begin) + 2 * page_size() >= HeapWarmup::BYTES,
                 qPrintable(QString::number(end - begin)));
        QCOMPARE(reinterpret_cast<std::uintptr_t>(begin) % page_size(), std::uintptr_t(0));
        // The range is the heap's free top, up to the current break.
        QVERIFY(end <= static_cast<char*>(sbrk(0)));
        QVERIFY(static_cast<std::size_t>(static_cast<char*>(sbrk(0)) - begin) <=
                mallinfo2().keepcost);

        // As at the start: another thread fills the pages while this one allocates and writes
        // (about half a megabyte, so most pages are left for the other thread).
        std::thread filler([&warmup] { warmup.populate(); });
        std::vector<Block> blocks;
        bool from_warm_pages = false;
        for (int i = 0; i < 2000; ++i) {
            const std::size_t size = 16 + static_cast<std::size_t>(i % 61) * 8;
            auto* data = static_cast<unsigned char*>(std::malloc(size));
            QVERIFY(data);
            const auto fill = static_cast<unsigned char>(i * 7 + 1);
            std::memset(data, fill, size);
            blocks.push_back({data, size, fill});
            from_warm_pages |=
                reinterpret_cast<char*>(data) >= begin && reinterpret_cast<char*>(data) < end;
        }
        filler.join();
        QVERIFY(from_warm_pages);
        for (const Block& b : blocks)
            for (std::size_t k = 0; k < b.size; ++k)
                QCOMPARE(b.data[k], b.fill);
        QCOMPARE(missing_pages(begin, end), std::size_t(0));

        // Until the start is over, freeing does not give the warm pages back.
        for (const Block& b : blocks)
            std::free(b.data);
        QVERIFY(static_cast<char*>(sbrk(0)) >= end);
        QCOMPARE(missing_pages(begin, end), std::size_t(0));
        // Then the program's own thresholds hold again: a large free trims the top.
        HeapWarmup::settle();
        std::vector<void*> large;
        for (int i = 0; i < 40; ++i)
            large.push_back(std::malloc(64 * 1024));
        for (void* p : large)
            std::free(p);
        QVERIFY2(mallinfo2().keepcost <=
                     static_cast<std::size_t>(MALLOC_THRESHOLD_BYTES + MALLOC_TOP_PAD_BYTES),
                 qPrintable(QString::number(mallinfo2().keepcost)));
    }
};

QTEST_GUILESS_MAIN(TestHeapWarmup)
#include "test_heap_warmup.moc"
