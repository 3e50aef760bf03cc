// Guarded copies of caller memory: an unreadable or unwritable byte anywhere in the range
// is reported as failure, never as a signal. Every case runs on both copy methods: the
// process_vm calls and the pipe a host falls back to when it refuses them.
#include "ce/caller.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/kernel_internal_util.h"

namespace {

// Three pages: readable and writable, then read-only, then no access at all.
class CallerMemoryTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ce::kernel::ForcePipeCopies(GetParam());
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map =
            mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<uint8_t*>(map);
        std::memset(base_, 0x5A, 3 * page_);
        ASSERT_EQ(mprotect(ReadOnly(), page_, PROT_READ), 0);
        ASSERT_EQ(mprotect(Unmapped(), page_, PROT_NONE), 0);
    }
    void TearDown() override {
        munmap(base_, 3 * page_);
        ce::kernel::ForcePipeCopies(false);
    }

    uint8_t* Good() { return base_; }
    uint8_t* ReadOnly() { return base_ + page_; }
    uint8_t* Unmapped() { return base_ + 2 * page_; }

    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_P(CallerMemoryTest, CopiesGoodMemoryBothWays) {
    const uint32_t value = 0x12345678;
    ASSERT_TRUE(ce::CopyToCaller(Good() + 3, &value, sizeof value));  // unaligned on purpose
    uint32_t back = 0;
    ASSERT_TRUE(ce::CopyFromCaller(&back, Good() + 3, sizeof back));
    EXPECT_EQ(back, value);
    EXPECT_TRUE(ce::CopyFromCaller(&back, ReadOnly(), sizeof back));  // read-only reads fine
    EXPECT_TRUE(ce::IsReadable(ReadOnly(), page_));
    EXPECT_TRUE(ce::IsWritable(Good(), page_));
}

TEST_P(CallerMemoryTest, UnmappedAndReadOnlyPagesFail) {
    uint32_t word = 0;
    EXPECT_FALSE(ce::CopyFromCaller(&word, Unmapped(), sizeof word));
    EXPECT_FALSE(ce::CopyToCaller(Unmapped(), &word, sizeof word));
    EXPECT_FALSE(ce::CopyToCaller(ReadOnly(), &word, sizeof word));
    EXPECT_EQ(ReadOnly()[0], 0x5A);
    EXPECT_FALSE(ce::IsReadable(Unmapped(), 1));
    EXPECT_FALSE(ce::IsWritable(ReadOnly(), 1));
    EXPECT_FALSE(ce::CopyFromCaller(&word, nullptr, sizeof word));
    EXPECT_FALSE(ce::CopyToCaller(nullptr, &word, sizeof word));
}

TEST_P(CallerMemoryTest, RangeStraddlingAGoodAndABadPageFails) {
    std::vector<uint8_t> buffer(64);
    uint8_t* read_straddle = Unmapped() - 16;  // 16 readable bytes, then the unmapped page
    EXPECT_FALSE(ce::CopyFromCaller(buffer.data(), read_straddle, buffer.size()));
    EXPECT_FALSE(ce::IsReadable(read_straddle, buffer.size()));
    EXPECT_TRUE(ce::IsReadable(read_straddle, 16));  // the good part alone is fine

    uint8_t* write_straddle = ReadOnly() - 16;  // 16 writable bytes, then the read-only page
    EXPECT_FALSE(ce::CopyToCaller(write_straddle, buffer.data(), buffer.size()));
    EXPECT_TRUE(ce::IsWritable(write_straddle, 16));
    std::memset(write_straddle, 0x77, 16);
    EXPECT_FALSE(ce::IsWritable(write_straddle, buffer.size()));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(write_straddle[i], 0x77);  // the probe wrote back
}

TEST_P(CallerMemoryTest, ZeroSizeSucceedsEvenOnBadAddresses) {
    EXPECT_TRUE(ce::CopyFromCaller(nullptr, Unmapped(), 0));
    EXPECT_TRUE(ce::CopyToCaller(Unmapped(), nullptr, 0));
    EXPECT_TRUE(ce::IsReadable(nullptr, 0));
    EXPECT_TRUE(ce::IsWritable(nullptr, 0));
}

TEST_P(CallerMemoryTest, LargeRangesCopyInChunksAndAFaultAfterwardsStillCounts) {
    // Larger than one chunk of either method, with a pattern that shows misplaced bytes.
    std::vector<uint8_t> source(3 * 1024 * 1024 + 123);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> dest(source.size());
    ASSERT_TRUE(ce::CopyFromCaller(dest.data(), source.data(), source.size()));
    EXPECT_EQ(dest, source);
    std::fill(dest.begin(), dest.end(), 0);
    ASSERT_TRUE(ce::CopyToCaller(dest.data(), source.data(), source.size()));
    EXPECT_EQ(dest, source);

    // A failed copy leaves nothing behind for the next one (the pipe is drained).
    uint8_t small[32] = {};
    EXPECT_FALSE(ce::CopyFromCaller(small, Unmapped() - 16, sizeof small));
    const uint8_t fresh[4] = {1, 2, 3, 4};
    uint8_t out[4] = {};
    ASSERT_TRUE(ce::CopyFromCaller(out, fresh, sizeof out));
    EXPECT_EQ(std::memcmp(out, fresh, sizeof out), 0);
}

TEST_P(CallerMemoryTest, RangeThatWrapsTheAddressSpaceFails) {
    uint8_t byte = 0;
    const auto* top = reinterpret_cast<const void*>(UINTPTR_MAX - 3);
    EXPECT_FALSE(ce::CopyFromCaller(&byte, top, 8));
    EXPECT_FALSE(ce::IsReadable(Good(), SIZE_MAX));
}

INSTANTIATE_TEST_SUITE_P(BothMethods, CallerMemoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pipe" : "ProcessVm"; });

}  // namespace
