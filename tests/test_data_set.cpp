#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "data_set.h"

namespace {

// A fresh private mapping of PAGES pages, none of them mapped in yet.
struct FreshPages {
    explicit FreshPages(size_t pages) : page(sysconf(_SC_PAGESIZE)), count(pages) {
        base = static_cast<char*>(mmap(nullptr, page * count, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED) base = nullptr;
        // A huge page would map all of them at the first write.
        if (base != nullptr) madvise(base, page * count, MADV_NOHUGEPAGE);
    }
    ~FreshPages() {
        if (base != nullptr) munmap(base, page * count);
    }
    // Which pages are mapped in, one flag a page.
    std::vector<bool> resident() const {
        std::vector<unsigned char> flags(count);
        if (mincore(base, page * count, flags.data()) != 0) return {};
        std::vector<bool> result;
        for (unsigned char flag : flags) result.push_back(flag & 1);
        return result;
    }
    size_t page;
    size_t count;
    char* base = nullptr;
};

}  // namespace

TEST(FaultInPages, MapsEveryPageTheBufferSpansAndNoOther) {
    const long page = sysconf(_SC_PAGESIZE);
    const long ints_a_page = page / static_cast<long>(sizeof(int));
    const struct {
        const char* what;
        long start_byte;  // where the buffer starts in the mapping of 8 pages
        long count;       // its length in ints
        std::vector<bool> resident;
    } cases[] = {
        {"whole pages from a page's start", page, 2 * ints_a_page,
         {false, true, true, false, false, false, false, false}},
        // As malloc hands out a large block: past a header, so that two
        // pages' worth of ints reach into a third page.
        {"two pages' worth from 16 bytes into a page", page + 16, 2 * ints_a_page,
         {false, true, true, true, false, false, false, false}},
        {"one int, the last of its page", 4 * page - 4, 1,
         {false, false, false, true, false, false, false, false}},
        {"a part of one page", 5 * page + 100, 10,
         {false, false, false, false, false, true, false, false}},
        {"nothing", 2 * page, 0, {false, false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshPages pages(8);
        ASSERT_NE(pages.base, nullptr);
        ASSERT_EQ(pages.resident(), std::vector<bool>(8, false));
        fault_in_pages(reinterpret_cast<int*>(pages.base + c.start_byte), static_cast<int>(c.count));
        EXPECT_EQ(pages.resident(), c.resident);
    }
}

TEST(DistributeDataSet, AJobOfOneSendsNothingAndLeavesTheDataAsMade) {
    std::vector<int> data(1000);
    generate_data_set(data.data(), 1000);
    const std::vector<int> made = data;
    distribute_data_set(data.data(), 1000, 0, 1);
    EXPECT_EQ(data, made);
}
