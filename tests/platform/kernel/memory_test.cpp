// Local memory, the kernel's fault switches, the last error per thread, process
// permissions and the library-call switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/faults_internal.h"
#include "kernel/kernel_internal_util.h"
#include "ce/faults.h"
#include "ce/kernel.h"

namespace {

// Exercises the local heap, the countdown switches that inject failures, the last error per
// thread, the process permission word and the library-call counter. The heap tests share a fixture
// that notes the number of blocks in use before each test and compares it afterwards, so a test
// there must free what it allocates, even around an injected failure. Switches, permissions and
// the counter keep their state beyond one call, which is why the tests clear them, restore them or
// compare with a starting value.
class LocalMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { blocks_before_ = ce::kernel::LocalBlocksInUse(); }
    void TearDown() override {
        // A test that stops early may leave a switch armed; clearing it here keeps it from failing
        // an allocation in a later test.
        ce::faults::ClearKernelFaults();
        EXPECT_EQ(ce::kernel::LocalBlocksInUse(), blocks_before_) << "a block leaked";
    }
    size_t blocks_before_ = 0;
};

TEST_F(LocalMemoryTest, AllocatesZeroedAndFixedBlocks) {
    auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 4096));
    ASSERT_NE(zeroed, nullptr);
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    void* fixed = LocalAlloc(LMEM_FIXED, 64);
    ASSERT_NE(fixed, nullptr);
    std::memset(fixed, 0xAB, 64);  // the whole block is usable
    void* empty = LocalAlloc(LMEM_FIXED, 0);
    ASSERT_NE(empty, nullptr);  // zero bytes still gives a block of its own
    EXPECT_NE(empty, fixed);
    EXPECT_EQ(LocalFree(zeroed), nullptr);
    EXPECT_EQ(LocalFree(fixed), nullptr);
    EXPECT_EQ(LocalFree(empty), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST_F(LocalMemoryTest, UnknownFlagsAreRefused) {
    // Cleared first, so that the code read below must come from the refused call and not from an
    // earlier one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LocalAlloc(0x0002 /* a movable block */, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LocalMemoryTest, FreeingAForeignOrFreedBlockFailsWithoutHarm) {
    int on_stack = 0;
    SetLastError(ERROR_SUCCESS);
    // LocalFree returns null on success and the pointer it was given on failure, so equality with
    // the argument is the failure check.
    EXPECT_EQ(LocalFree(&on_stack), &on_stack);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    void* block = LocalAlloc(LPTR, 8);
    ASSERT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(block), block);  // a second free is refused, not a heap corruption
}

TEST_F(LocalMemoryTest, AllocationFaultHitsExactlyTheChosenCall) {
    // The count is one-based: 3 lets two allocations through, fails the third and leaves the
    // fourth alone.
    ce::faults::FailAllocation(3);
    void* first = LocalAlloc(LPTR, 8);
    void* second = LocalAlloc(LPTR, 8);
    SetLastError(ERROR_SUCCESS);
    void* third = LocalAlloc(LPTR, 8);
    // Read before the fourth allocation, which could otherwise change the error under test.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    void* fourth = LocalAlloc(LPTR, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);  // the switch fired once and is clear again
    for (void* block : {first, second, fourth}) LocalFree(block);

    ce::faults::FailAllocation(1);
    ce::faults::FailAllocation(0);  // cleared before it fired
    void* kept = LocalAlloc(LPTR, 8);
    EXPECT_NE(kept, nullptr);
    LocalFree(kept);
}

TEST(FaultSwitchTest, EachKindCountsOnItsOwnAndClears) {
    ce::faults::FailThreadCreation(2);
    ce::faults::FailEventCreation(1);
    // The two event queries leave the thread countdown at 2, so the thread queries answer no, yes,
    // no.
    EXPECT_TRUE(ce::faults::ShouldFailEventCreation());
    EXPECT_FALSE(ce::faults::ShouldFailEventCreation());
    EXPECT_FALSE(ce::faults::ShouldFailThreadCreation());
    EXPECT_TRUE(ce::faults::ShouldFailThreadCreation());
    EXPECT_FALSE(ce::faults::ShouldFailThreadCreation());

    ce::faults::FailAllocation(1);
    ce::faults::FailThreadCreation(1);
    ce::faults::FailEventCreation(1);
    ce::faults::ClearKernelFaults();
    EXPECT_FALSE(ce::faults::ShouldFailAllocation());
    EXPECT_FALSE(ce::faults::ShouldFailThreadCreation());
    EXPECT_FALSE(ce::faults::ShouldFailEventCreation());
}

TEST(FaultSwitchTest, FiresOnceAmongManyThreads) {
    // Four threads make 4 * 250 = 1000 queries, well past the 500th, so the switch must fire and
    // must not fire again. With fewer than 500 queries it would stay armed for later tests.
    ce::faults::FailEventCreation(500);
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) fired += ce::faults::ShouldFailEventCreation() ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fired.load(), 1);
}

TEST(LastErrorTest, EachThreadKeepsItsOwn) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    DWORD seen_by_other = 12345;
    std::thread other([&] {
        seen_by_other = GetLastError();  // a new thread starts with no error
        SetLastError(ERROR_BUSY);
    });
    // The join orders the other thread's write to the plain variable before the read below.
    other.join();
    EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ProcPermissionsTest, ReturnsThePreviousValueForRestoring) {
    const DWORD original = SetProcPermissions(0xFFFFFFFFu);
    EXPECT_EQ(ce::kernel::CurrentProcPermissions(), 0xFFFFFFFFu);
    // This one call checks the returned previous value and also puts the original permissions back
    // for later tests.
    EXPECT_EQ(SetProcPermissions(original), 0xFFFFFFFFu);
    EXPECT_EQ(ce::kernel::CurrentProcPermissions(), original);
}

TEST(ThreadLibraryCallsTest, CallsAreCounted) {
    const int before = ce::kernel::DisableThreadLibraryCallsCount();
    EXPECT_EQ(DisableThreadLibraryCalls(nullptr), TRUE);
    EXPECT_EQ(ce::kernel::DisableThreadLibraryCallsCount(), before + 1);
}

}  // namespace
