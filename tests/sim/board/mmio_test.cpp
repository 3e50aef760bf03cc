// Register windows, register dispatch and traces, RAM, mapping failures and the
// common-buffer allocator, on a small model at an address no board part uses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ce/kernel.h"
#include "ce/mmio.h"
#include "death_test_style.h"

namespace {

using ce::mmio::Access;
using ce::mmio::MapEvent;

constexpr uint64_t kBlock = 0x50000100;  // not page aligned: the window keeps the offset
constexpr uint32_t kBlockBytes = 0x40;
constexpr uint64_t kRam = 0x60000000;
constexpr uint32_t kRamBytes = 0x2000;

// Registers that remember writes; reading offset 0x3C counts its reads (a side effect
// that shows each access reaches the model exactly once).
class Scratch : public ce::mmio::RegisterModel {
  public:
    // Offsets are in bytes from the start of the block. Indexing the map adds a zero entry for a
    // register never written, so an empty map shows that neither an ordinary read nor a write
    // arrived.
    uint32_t Read32(uint32_t offset) override {
        if (offset == 0x3C) return ++reads_of_counter;
        return words[offset];
    }
    void Write32(uint32_t offset, uint32_t value) override { words[offset] = value; }
    std::map<uint32_t, uint32_t> words;
    uint32_t reads_of_counter = 0;
};

// Passes the result through unchanged, with the last error left as MmMapIoSpace set it, which the
// failure cases go on to check.
PVOID Map(uint64_t physical, ULONG size) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    return MmMapIoSpace(pa, size, FALSE);
}

// Puts one register block and one RAM block in the global region table for each test and takes
// them out afterwards, so the next test can add the same addresses.
class MmioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ce::mmio::AddRegion(kBlock, kBlockBytes, model, "scratch"));
        ram = ce::mmio::AddRam(kRam, kRamBytes, "ram");
        ASSERT_NE(ram, nullptr);
        // Starts the log empty, so tests can check entries by index.
        ce::mmio::ClearMappingLog();
    }
    void TearDown() override {
        ce::mmio::RemoveRegion(kBlock);
        ce::mmio::RemoveRegion(kRam);
    }
    // Shared with the region table once SetUp has added the block. The tests keep this reference
    // to look at what reached the model.
    std::shared_ptr<Scratch> model = std::make_shared<Scratch>();
    uint8_t* ram = nullptr;
};

TEST_F(MmioTest, RegisterAccessesReachTheModelInOrderAndAreTraced) {
    auto* regs = static_cast<volatile ULONG*>(Map(kBlock, kBlockBytes));
    ASSERT_NE(regs, nullptr);
    // The block starts 0x100 into a page, and the pointer handed out must have the same offset
    // within its page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(regs) % 4096, kBlock % 4096);

    // The pointer counts 32-bit words, so regs + 1 is byte offset 4 and regs + 15 below is 0x3C,
    // the counting register.
    WRITE_REGISTER_ULONG(regs + 1, 0xA5A5A5A5);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xA5A5A5A5u);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 15), 1u);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 15), 2u);
    // A 16-bit write changes only its half of the word that holds it.
    auto* halves = reinterpret_cast<volatile USHORT*>(regs);
    // The fourth half-word is at byte 6, the upper half of the word at 4: 0xA5A5A5A5 becomes
    // 0x1234A5A5. The byte read at 7 then gives the top byte, 0x12.
    WRITE_REGISTER_USHORT(halves + 3, 0x1234);
    EXPECT_EQ(model->words[4], 0x1234A5A5u);
    EXPECT_EQ(READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(regs) + 7), 0x12);

    // The trace keeps the address, value and width that the caller used, so the narrow accesses
    // appear as 2 and 1 bytes although the model works in whole words.
    const std::vector<Access> expected = {
        {Access::Kind::kWrite, kBlock + 4, 0xA5A5A5A5, 4},
        {Access::Kind::kRead, kBlock + 4, 0xA5A5A5A5, 4},
        {Access::Kind::kRead, kBlock + 0x3C, 1, 4},
        {Access::Kind::kRead, kBlock + 0x3C, 2, 4},
        {Access::Kind::kWrite, kBlock + 6, 0x1234, 2},
        {Access::Kind::kRead, kBlock + 7, 0x12, 1},
    };
    EXPECT_EQ(ce::mmio::Trace(kBlock + 0x20), expected);  // any address of the region
    ce::mmio::ClearTrace(kBlock);
    EXPECT_TRUE(ce::mmio::Trace(kBlock).empty());
    MmUnmapIoSpace(const_cast<ULONG*>(regs), kBlockBytes);
}

TEST_F(MmioTest, RequestsNoRegionCoversOrThatFailGiveNull) {
    struct Case {
        const char* what;
        uint64_t physical;
        ULONG size;
        DWORD error;
    };
    // A request must fit inside one region from end to end. From offset 0x3C, 8 bytes would end at
    // 0x44, beyond the block's 0x40; from 4 bytes before the base, only the second half is
    // covered.
    const Case cases[] = {
        {"nothing there", 0x70000000, 4, ERROR_INVALID_PARAMETER},
        {"runs past the region", kBlock + 0x3C, 8, ERROR_INVALID_PARAMETER},
        {"starts before the region", kBlock - 4, 8, ERROR_INVALID_PARAMETER},
        {"empty", kBlock, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clearing the last error first keeps a value from the previous case from passing as this
        // one's.
        SetLastError(0);
        EXPECT_EQ(Map(c.physical, c.size), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // Names an address inside the block, yet a mapping at its base fails: the setting belongs to
    // the whole region.
    ASSERT_TRUE(ce::mmio::FailMapping(kBlock + 8));
    EXPECT_EQ(Map(kBlock, 4), nullptr);
    PVOID memory = Map(kRam, 4);
    EXPECT_NE(memory, nullptr);  // only the chosen region fails
    // Passing false lifts the failure, and the block maps again.
    ASSERT_TRUE(ce::mmio::FailMapping(kBlock, false));
    PVOID window = Map(kBlock + 0x10, 4);
    EXPECT_NE(window, nullptr);
    EXPECT_FALSE(ce::mmio::FailMapping(0x70000000));

    const auto log = ce::mmio::MappingLog();
    // Four failed cases, then the forced failure, the RAM window and the last window make seven.
    // Failed attempts are logged with false, while FailMapping itself leaves no entry.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[4], (MapEvent{MapEvent::Kind::kMap, kBlock, 4, false}));
    EXPECT_EQ(log[6], (MapEvent{MapEvent::Kind::kMap, kBlock + 0x10, 4, true}));
    MmUnmapIoSpace(window, 4);
    MmUnmapIoSpace(memory, 4);
}

TEST_F(MmioTest, UnmapReleasesExactlyTheWindowGiven) {
    PVOID first = Map(kBlock, kBlockBytes);
    PVOID second = Map(kBlock + 0x20, 4);
    PVOID memory = Map(kRam, 16);
    ASSERT_TRUE(first && second && memory);
    // The two windows overlap but are counted separately, so releasing one must leave the other
    // open.
    EXPECT_EQ(ce::mmio::OpenWindows(kBlock), 2);
    EXPECT_EQ(ce::mmio::OpenWindows(kRam), 1);

    MmUnmapIoSpace(second, 4);
    EXPECT_EQ(ce::mmio::OpenWindows(kBlock), 1);
    // The address of a local was never handed out as a window, so there is no physical address to
    // log: the entry holds 0 and false.
    int not_a_window = 0;
    MmUnmapIoSpace(&not_a_window, 4);  // recorded, nothing else happens
    MmUnmapIoSpace(first, kBlockBytes);
    MmUnmapIoSpace(memory, 16);
    EXPECT_EQ(ce::mmio::OpenWindows(kBlock), 0);
    EXPECT_EQ(ce::mmio::OpenWindows(kRam), 0);

    const auto log = ce::mmio::MappingLog();
    // Three maps and four unmaps, so index 3 is the first unmap.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[3], (MapEvent{MapEvent::Kind::kUnmap, kBlock + 0x20, 4, true}));
    EXPECT_EQ(log[4], (MapEvent{MapEvent::Kind::kUnmap, 0, 4, false}));
    EXPECT_EQ(log[6], (MapEvent{MapEvent::Kind::kUnmap, kRam, 16, true}));
}

TEST_F(MmioTest, RamIsPlainMemoryThroughEveryPath) {
    auto* window = static_cast<uint8_t*>(Map(kRam + 0x100, 0x20));
    // RAM needs no separate window: the mapping is a pointer into the block that AddRam returned,
    // so writes on one side show on the other.
    ASSERT_EQ(window, ram + 0x100);
    // 0x100 + 0xFD is 0x1FD, the offset read back through HostAddress below.
    window[0xFD] = 1;  // past the window but inside the RAM: still memory
    window[3] = 7;
    EXPECT_EQ(ce::mmio::HostAddress(kRam + 0x103, 1)[0], 7);
    EXPECT_EQ(ce::mmio::HostAddress(kRam + 0x1FD, 1)[0], 1);
    // Only 2 of the 4 bytes exist, and a range that is partly covered gives null.
    EXPECT_EQ(ce::mmio::HostAddress(kRam + kRamBytes - 2, 4), nullptr);  // runs past the end

    auto* words = reinterpret_cast<volatile ULONG*>(window);
    WRITE_REGISTER_ULONG(words + 1, 0x11223344);
    // The word is stored low byte first, so 0x11223344 lies in memory as 44 33 22 11.
    EXPECT_EQ(std::memcmp(window + 4, "\x44\x33\x22\x11", 4), 0);
    EXPECT_TRUE(ce::mmio::Trace(kRam).empty());  // RAM traces only when asked
    ce::mmio::SetTraceEnabled(kRam, true);
    EXPECT_EQ(READ_REGISTER_ULONG(words + 1), 0x11223344u);
    // Only the read made after tracing was enabled counts; the earlier write is not added
    // afterwards.
    EXPECT_EQ(ce::mmio::Trace(kRam).size(), 1u);
    MmUnmapIoSpace(window, 0x20);
}

TEST_F(MmioTest, RegionsDoNotOverlapAndRemovedBlocksReadAllOnes) {
    // The four refusals cover the block's last word, a range straddling its start, the last byte
    // of the RAM, and a region of no size.
    EXPECT_FALSE(ce::mmio::AddRegion(kBlock + 0x3C, 4, model, "overlap"));
    EXPECT_FALSE(ce::mmio::AddRegion(kBlock - 4, 8, model, "overlap"));
    EXPECT_EQ(ce::mmio::AddRam(kRam + kRamBytes - 1, 16, "overlap"), nullptr);
    EXPECT_FALSE(ce::mmio::AddRegion(0x70000000, 0, model, "empty"));

    auto* regs = static_cast<volatile ULONG*>(Map(kBlock, 8));
    ASSERT_NE(regs, nullptr);
    // Removed while a window on it is still mapped. The pointer stays usable for register calls,
    // which now read all ones and drop writes.
    ASSERT_TRUE(ce::mmio::RemoveRegion(kBlock));
    EXPECT_EQ(READ_REGISTER_ULONG(regs), 0xFFFFFFFFu);
    WRITE_REGISTER_ULONG(regs, 5);
    // Reading would also have added an entry, so the empty map shows that neither access reached
    // the model.
    EXPECT_TRUE(model->words.empty());
    // A window left mapped (a library that keeps its mapping for the process) holds on to
    // nothing of the removed block: its model, and the board behind it, can go.
    const std::weak_ptr<Scratch> gone = model;
    model.reset();
    // The fixture's reference was the last one; if the open window or the region table still held
    // the model, it would not have expired.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(READ_REGISTER_ULONG(regs), 0xFFFFFFFFu);
    MmUnmapIoSpace(const_cast<ULONG*>(regs), 8);
}

using MmioDeathTest = MmioTest;

TEST_F(MmioDeathTest, RawAccessToARegisterWindowFaults) {
    UseFreshProcessDeathTests();
    auto* regs = static_cast<volatile ULONG*>(Map(kBlock, kBlockBytes));
    ASSERT_NE(regs, nullptr);
    // A plain load or store through the pointer must kill the process, so code that skips the
    // register calls is noticed. EXPECT_DEATH runs the statement in a child process, and the test
    // itself carries on.
    EXPECT_DEATH((void)regs[1], "");
    EXPECT_DEATH(regs[1] = 1, "");
    // Register calls past the window's end or off the register width fail loudly too.
    EXPECT_DEATH(READ_REGISTER_ULONG(regs + kBlockBytes / 4), "outside the mapped window");
    // Byte offset 2 lies inside the window but is not a multiple of 4, so it is the alignment
    // check that stops this read.
    EXPECT_DEATH(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(
                     reinterpret_cast<volatile UCHAR*>(regs) + 2)),
                 "misaligned");
    EXPECT_TRUE(model->words.empty());
    MmUnmapIoSpace(const_cast<ULONG*>(regs), kBlockBytes);
}

// ---- Common buffers ------------------------------------------------------------------

DMA_ADAPTER_OBJECT Adapter() {
    // Zeroes the structure and fills in its size, which the allocator checks before it accepts the
    // adapter.
    DMA_ADAPTER_OBJECT adapter{};
    adapter.ObjectSize = sizeof adapter;
    adapter.InterfaceType = Internal;
    return adapter;
}

TEST(CommonBufferTest, BuffersAreContiguousDistinctAndReachableByPhysicalAddress) {
    static_assert(sizeof(DMA_ADAPTER_OBJECT) == 12);
    DMA_ADAPTER_OBJECT adapter = Adapter();
    PHYSICAL_ADDRESS descriptors{}, buffer{};
    auto* d = static_cast<uint8_t*>(HalAllocateCommonBuffer(&adapter, 32, &descriptors, FALSE));
    auto* b = static_cast<uint8_t*>(HalAllocateCommonBuffer(&adapter, 8192, &buffer, FALSE));
    ASSERT_TRUE(d && b);
    // Even the 32-byte buffer starts on a page boundary, and both lie inside the common-buffer
    // pool.
    for (const PHYSICAL_ADDRESS& pa : {descriptors, buffer}) {
        const auto physical = static_cast<uint64_t>(pa.QuadPart);
        EXPECT_EQ(physical % 4096, 0u);
        EXPECT_GE(physical, ce::mmio::kCommonBufferBase);
        EXPECT_LT(physical, ce::mmio::kCommonBufferBase + ce::mmio::kCommonBufferBytes);
    }
    EXPECT_NE(descriptors.QuadPart, buffer.QuadPart);
    // The second page is found 4096 bytes on in both address spaces, so the buffer is contiguous
    // physically as well as in host memory.
    EXPECT_EQ(ce::mmio::HostAddress(buffer.QuadPart + 4096, 4096), b + 4096);
    b[8191] = 0x5A;
    EXPECT_EQ(*ce::mmio::HostAddress(buffer.QuadPart + 8191, 1), 0x5A);
    // Mapping the buffer's physical address gives back the pointer the allocator returned.
    EXPECT_EQ(Map(buffer.QuadPart, 8192), b);
    MmUnmapIoSpace(b, 8192);

    // The physical address belongs to one buffer and the pointer to the other. Freeing needs a
    // matching pair, so the buffer must still be reachable afterwards.
    HalFreeCommonBuffer(&adapter, 8192, buffer, d, FALSE);  // wrong pair: nothing freed
    EXPECT_NE(ce::mmio::HostAddress(buffer.QuadPart, 1), nullptr);
    HalFreeCommonBuffer(&adapter, 8192, buffer, b, FALSE);
    EXPECT_EQ(ce::mmio::HostAddress(buffer.QuadPart, 1), nullptr);
    // The freed range is handed out again.
    PHYSICAL_ADDRESS again{};
    void* c = HalAllocateCommonBuffer(&adapter, 4096, &again, FALSE);
    // The smaller request lands at the start of the 8192 bytes just freed, so the range was really
    // returned to the pool.
    EXPECT_EQ(again.QuadPart, buffer.QuadPart);
    HalFreeCommonBuffer(&adapter, 4096, again, c, FALSE);
    HalFreeCommonBuffer(&adapter, 32, descriptors, d, FALSE);
}

TEST(CommonBufferTest, BadRequestsAndInjectedFailuresGiveNull) {
    DMA_ADAPTER_OBJECT adapter = Adapter();
    DMA_ADAPTER_OBJECT wrong_size = Adapter();
    // The structure is 12 bytes, so a stated size of 8 marks an adapter of another layout.
    wrong_size.ObjectSize = 8;
    PHYSICAL_ADDRESS pa{};
    struct Case {
        const char* what;
        PDMA_ADAPTER_OBJECT adapter;
        ULONG length;
        PPHYSICAL_ADDRESS physical;
    };
    const Case cases[] = {
        {"no adapter", nullptr, 32, &pa},
        {"adapter of another size", &wrong_size, 32, &pa},
        {"unreadable adapter", reinterpret_cast<PDMA_ADAPTER_OBJECT>(8), 32, &pa},
        {"nothing to allocate", &adapter, 0, &pa},
        {"no place for the address", &adapter, 32, nullptr},
        {"more than the pool", &adapter, static_cast<ULONG>(ce::mmio::kCommonBufferBytes) + 1, &pa},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(HalAllocateCommonBuffer(c.adapter, c.length, c.physical, FALSE), nullptr)
            << c.what;
        // Asks only that some error is set, since the cases may differ in which one.
        EXPECT_NE(GetLastError(), 0u) << c.what;
    }

    // The argument picks which coming allocation fails: the first still succeeds and the second
    // gives null.
    ce::mmio::FailCommonBufferAllocation(2);
    void* first = HalAllocateCommonBuffer(&adapter, 32, &pa, FALSE);
    // Keeps the first buffer's address, because pa is handed to the failing call as well and the
    // free below needs the original pair.
    const PHYSICAL_ADDRESS first_pa = pa;
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(HalAllocateCommonBuffer(&adapter, 32, &pa, FALSE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    HalFreeCommonBuffer(&adapter, 32, first_pa, first, FALSE);
}

}  // namespace
