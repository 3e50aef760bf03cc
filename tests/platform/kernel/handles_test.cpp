// The handle table: a closed handle stays invalid also once its slot serves a new object,
// an object closed while a call holds it lives until that call returns, and lookups that
// race with closes never reach a destroyed object.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "ce/kernel.h"
#include "ce/kobject.h"
#include "spawn.h"

namespace {

// Counts its living instances and carries a word that a destroyed one no longer has.
class Probe : public ce::kernel::Object {
  public:
    static constexpr uint32_t kAlive = 0xA11CE;
    explicit Probe(std::atomic<int>* living) : living_(living) { ++*living_; }
    ~Probe() override {
        mark = 0;
        --*living_;
    }
    std::string Describe() const override { return "probe"; }
    volatile uint32_t mark = kAlive;

  private:
    std::atomic<int>* living_;
};

TEST(HandleTableTest, AClosedHandleStaysInvalidWhileItsSlotServesNewObjects) {
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Enough opens and closes for every free slot to be used again many times, and enough
    // open at once for the table to grow past its first block of slots.
    std::set<HANDLE> seen;
    for (int i = 0; i < 2000; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(h, closed);
        seen.insert(h);
        ASSERT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(seen.size(), 2000u);  // no value came back while the table reused slots
    std::vector<HANDLE> open(1000);
    for (HANDLE& h : open) ASSERT_NE(h = CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    for (HANDLE h : open) EXPECT_TRUE(SetEvent(h));
    for (HANDLE h : open) EXPECT_TRUE(CloseHandle(h));

    EXPECT_FALSE(SetEvent(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(HandleTableTest, AnObjectClosedDuringACallLivesUntilTheCallReturns) {
    std::atomic<int> living{0};
    HANDLE h = ce::kernel::InsertHandle(std::make_shared<Probe>(&living));
    {
        ce::kernel::Pinned<Probe> call(h);
        ASSERT_TRUE(call);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(ce::kernel::LookupHandle(h), nullptr);  // closed for every new call
        EXPECT_FALSE(ce::kernel::Pinned<Probe>(h));
        EXPECT_EQ(living.load(), 1);
        EXPECT_EQ(call->mark, Probe::kAlive);
    }
    EXPECT_EQ(living.load(), 0);  // the call's return let it go
    EXPECT_FALSE(ce::kernel::Pinned<Probe>(h));
    // A handle of another kind, or no handle at all, holds nothing.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(ce::kernel::Pinned<Probe>(e));
    EXPECT_FALSE(ce::kernel::Pinned<Probe>(reinterpret_cast<HANDLE>(0x12345)));
    EXPECT_FALSE(ce::kernel::Pinned<Probe>(INVALID_HANDLE_VALUE));
    CloseHandle(e);
}

TEST(HandleTableTest, LookupsRacingWithClosesNeverReachADestroyedObject) {
    std::atomic<int> living{0};
    constexpr int kHandles = 8;
    std::atomic<HANDLE> handles[kHandles];
    for (auto& h : handles) h = ce::kernel::InsertHandle(std::make_shared<Probe>(&living));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto reader = [&]() -> DWORD {
        for (unsigned i = 0; !stop.load(); ++i) {
            ce::kernel::Pinned<Probe> call(handles[i % kHandles].load());
            if (call && call->mark != Probe::kAlive) ++bad;
        }
        return 0;
    };
    HANDLE threads[4];
    for (HANDLE& t : threads) t = Spawn(&reader);
    for (int round = 0; round < 20000; ++round) {
        auto& slot = handles[round % kHandles];
        HANDLE old = slot.exchange(ce::kernel::InsertHandle(std::make_shared<Probe>(&living)));
        CloseHandle(old);
    }
    stop = true;
    for (HANDLE t : threads) Join(t);
    EXPECT_EQ(bad.load(), 0);
    for (auto& h : handles) CloseHandle(h.load());
    EXPECT_EQ(living.load(), 0);
}

}  // namespace
