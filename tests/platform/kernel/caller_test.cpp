// Guarded copies of caller memory: an unreadable or unwritable byte anywhere in the range
// is reported as failure, never as a signal. Every case runs on each copy method: the plain
// copy with fault recovery, the process_vm calls, and the pipe a host falls back to when it
// refuses them. A method this host cannot use is skipped with the reason.
#include "ce/caller.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "death_test_style.h"
#include "kernel/kernel_internal_util.h"

namespace {

using ce::kernel::CopyMethod;

const char* MethodName(CopyMethod method) {
    switch (method) {
        case CopyMethod::kFaultRecovery:
            return "FaultRecovery";
        case CopyMethod::kProcessVm:
            return "ProcessVm";
        case CopyMethod::kPipe:
            return "Pipe";
    }
    return "?";
}

// Three pages: readable and writable, then read-only, then no access at all.
class CallerMemoryTest : public ::testing::TestWithParam<CopyMethod> {
  protected:
    void SetUp() override {
        if (!ce::kernel::UseCopyMethod(GetParam()))
            GTEST_SKIP() << MethodName(GetParam()) << " copies are not available on this host "
                         << "(an emulator or sandbox refuses them); the platform uses "
                         << MethodName(ce::kernel::ChosenCopyMethod()) << " copies here";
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
        if (base_) munmap(base_, 3 * page_);
        ce::kernel::UseChosenCopyMethod();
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

INSTANTIATE_TEST_SUITE_P(EachMethod, CallerMemoryTest,
                         ::testing::Values(CopyMethod::kFaultRecovery, CopyMethod::kProcessVm,
                                           CopyMethod::kPipe),
                         [](const auto& info) { return MethodName(info.param); });

// A fault outside any guarded copy still ends the process as before: the recovery only
// catches faults inside a copy.
TEST(CallerMemoryDeathTest, AFaultOutsideAGuardedCopyStillEndsTheProcess) {
    UseFreshProcessDeathTests();
    uint32_t word = 0;
    ASSERT_TRUE(ce::CopyFromCaller(&word, &word, sizeof word));  // the handler is in place
    void* map = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_DEATH(word = *static_cast<volatile uint32_t*>(map), "");
    munmap(map, 4096);
}

// On a native host the plain copy with fault recovery is the one chosen at start.
TEST(CallerMemoryMethodTest, FaultRecoveryIsChosenWhereTheHostDeliversFaults) {
    const CopyMethod chosen = ce::kernel::ChosenCopyMethod();
    std::printf("guarded copies use %s copies on this host\n", MethodName(chosen));
    if (ce::kernel::UseCopyMethod(CopyMethod::kFaultRecovery)) {
        EXPECT_EQ(chosen, CopyMethod::kFaultRecovery);
        ce::kernel::UseChosenCopyMethod();
    }
}

}  // namespace
