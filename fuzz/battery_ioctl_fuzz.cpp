// Fuzz target for "BAT1:" on the booted CellWatch: the simulated handheld boots once (the
// device manager loads CellWatch as devsim does, the microcontroller model answers on
// "PIC1:", everything on the virtual clock), and each input is a sequence of control
// codes with random input and output sizes and buffers, among them null pointers,
// addresses that are not mapped, read-only memory and buffers that end at an unmapped
// page, with device time passing and external power coming and going between calls.
//
// What must hold for every call:
// - it returns, and its last error is the documented one: 87 for missing or wrong-size
//   arguments and for buffers that cannot be read or written, 31 for a short buffer of a
//   private code or a snapshot that could not be copied out, 0 otherwise;
// - a refused call writes nothing; a code writes no byte beyond what it answers;
// - what it answers is right (the levels 3, no change notification, byte counts) and the
//   status it copies is in its ranges;
// - afterwards a status read without refresh does not wait (device time stands still
//   across it) and shows a record in its ranges.
//
//   battery_ioctl_fuzz fuzz/battery_ioctl_corpus
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/regfile.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "tools/devsim/device/record_ranges.h"

namespace {

using std::chrono::milliseconds;

constexpr size_t kPage = 4096;
constexpr size_t kArenaBytes = 2 * kPage;
constexpr BYTE kPattern = 0xC5;

// Where a caller's buffer lies.
enum class Place { kNull, kWritable, kReadOnly, kUnmapped, kWild };

struct Buffer {
    Place place = Place::kNull;
    size_t length = 0;  // bytes before the unmapped page that follows the buffer
    BYTE* address = nullptr;

    bool Readable(size_t n) const {
        return n == 0 ||
               ((place == Place::kWritable || place == Place::kReadOnly) && n <= length);
    }
    bool Writable(size_t n) const { return n == 0 || (place == Place::kWritable && n <= length); }
};

// Two pages of memory followed by an unmapped page, so that a buffer can end right at it.
struct Arena {
    explicit Arena(int protection) {
        void* map = mmap(nullptr, kArenaBytes + kPage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) __builtin_trap();
        base = static_cast<BYTE*>(map);
        std::memset(base, kPattern, kArenaBytes);
        mprotect(base + kArenaBytes, kPage, PROT_NONE);
        if (protection != (PROT_READ | PROT_WRITE)) mprotect(base, kArenaBytes, protection);
    }
    BYTE* End() const { return base + kArenaBytes; }
    void Refill() { std::memset(base, kPattern, kArenaBytes); }
    BYTE* base;
};

// The booted handheld, for the whole run.
struct Unit {
    ce::clock::VirtualTimeScope clock;
    std::string root;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::pic::Attachment> pic;
    HANDLE bat = INVALID_HANDLE_VALUE;
    bool ac = false;
    Arena in{PROT_READ | PROT_WRITE}, out{PROT_READ | PROT_WRITE}, count{PROT_READ | PROT_WRITE};
    Arena read_only{PROT_READ};
    BYTE* unmapped = static_cast<BYTE*>(
        mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));

    Unit() {
        ce::registry::UseMemoryHive();
        std::string error;
        if (!ce::registry::ImportRegFile(CE_PLATFORM_REG, &error)) __builtin_trap();
        char pattern[] = "/tmp/battery-ioctl-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) __builtin_trap();
        root = pattern;
        ce::files::SetDeviceRoot(root);
        board = std::make_unique<sim::Board>();
        sim::pic::PicConfig config;
        config.backend = sim::pic::Backend::kLine;
        sim::Board* b = board.get();
        config.on_ac_change = [b](bool present) { b->SetAcPresent(present); };
        pic = sim::pic::Attach(config, &error);
        if (!pic) __builtin_trap();
        bool up = false;
        for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
            if (driver.device_name == u"BAT1:") up = true;
        if (!up) __builtin_trap();
        bat = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
        if (bat == INVALID_HANDLE_VALUE) __builtin_trap();
        clock.RunFor(milliseconds(2000));  // the first gauge cycle has run
    }

    void SetAc(bool present) {
        ac = present;
        pic->firmware()->SetExternalPower(present);
        board->SetAcPresent(present);
    }
};

// The device's threads run until the process ends; the process must not tear down the
// platform's objects under them, so it ends without running the destructors of statics.
void EndWithoutTeardown() {
    std::fflush(nullptr);
    _exit(0);
}

Unit& TheUnit() {
    static Unit* unit = [] {
        Unit* u = new Unit;  // the device stays up between inputs
        std::atexit(EndWithoutTeardown);
        return u;
    }();
    return *unit;
}

Buffer Choose(FuzzedDataProvider& input, Arena& arena, Unit& unit) {
    Buffer b;
    b.place = input.PickValueInArray(
        {Place::kNull, Place::kWritable, Place::kWritable, Place::kWritable, Place::kReadOnly,
         Place::kUnmapped, Place::kWild});
    b.length = input.ConsumeIntegralInRange<size_t>(0, 80);
    if (input.ConsumeBool()) b.length = input.ConsumeIntegralInRange<size_t>(0, kArenaBytes);
    switch (b.place) {
        case Place::kNull:
            b.length = 0;
            break;
        case Place::kWritable:
            b.address = arena.End() - b.length;
            break;
        case Place::kReadOnly:
            b.address = unit.read_only.End() - b.length;
            break;
        case Place::kUnmapped:
            b.address = unit.unmapped + input.ConsumeIntegralInRange<size_t>(0, kPage - 1);
            break;
        case Place::kWild:
            b.address = reinterpret_cast<BYTE*>(input.PickValueInArray<uintptr_t>(
                {0x10, 0xFFF, 0xFFFF800000000000ull, UINTPTR_MAX - 3}));
            break;
    }
    return b;
}

DWORD ChooseSize(FuzzedDataProvider& input, const Buffer& b) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return static_cast<DWORD>(b.length);
        case 1:
            return input.PickValueInArray<DWORD>({0, 1, 2, 4, 8, 11, 12, 24, 40, 55, 56, 57, 64});
        case 2:
            return input.ConsumeIntegralInRange<DWORD>(0, 300);
        default:
            return input.ConsumeIntegral<DWORD>();
    }
}

DWORD ChooseCode(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return input.PickValueInArray<DWORD>(
                {IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2,
                 IOCTL_BATTERY_GETLIFETIMEINFO, IOCTL_BATTERY_GETLEVELS,
                 IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION, IOCTL_BATTERY_POSTTIMECHANGE});
        case 1:
            return input.ConsumeIntegralInRange<DWORD>(0, 11);
        case 2:
            return IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX + input.ConsumeIntegralInRange<DWORD>(0, 24);
        default:
            return input.ConsumeIntegral<DWORD>();
    }
}

// What a private code needs and touches: bytes it requires, bytes it reads or writes,
// and the byte count it reports (0 for none).
struct PrivateNeeds {
    DWORD in_required, in_touched, out_required, out_touched, count;
};
PrivateNeeds NeedsOf(DWORD code) {
    switch (code) {
        case GAUGE_GET_VEHICLE: return {0, 0, 4, 1, 4};
        case GAUGE_SET_VEHICLE: return {1, 1, 0, 0, 0};
        case GAUGE_GET_PERCENT: return {0, 0, 1, 1, 1};
        case GAUGE_SET_PERCENT: return {1, 1, 0, 0, 0};
        case GAUGE_GET_CAPACITY: return {0, 0, 2, 2, 2};
        case GAUGE_SET_CAPACITY: return {4, 4, 0, 0, 0};
        case GAUGE_GET_TEMPERATURE: return {0, 0, 4, 4, 4};
        case GAUGE_GET_STATUS: return {0, 0, 12, 12, 0};
        default: return {0, 0, 0, 0, 0};
    }
}

// The result a call must give, and how much of the output and the count it may write.
struct Expected {
    DWORD error = ERROR_SUCCESS;
    bool also_87 = false;    // a time conversion or shift that the record refuses
    size_t out_written = 0;  // bytes of the output that may change
    bool count_written = false;
    DWORD count = 0;         // the byte count, when it is written on success
};

Expected Expect(DWORD code, const Buffer& in, DWORD in_size, const Buffer& out, DWORD out_size,
                const Buffer& count) {
    Expected e;
    const bool has_count = count.place != Place::kNull;
    auto refuse = [&e](DWORD error) {
        e.error = error;
        e.out_written = 0;
        e.count_written = false;
        return e;
    };
    switch (code) {
        case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX:
        case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2: {
            const bool ex2 = code == IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;
            const DWORD copied = ex2 ? sizeof(SYSTEM_POWER_STATUS_EX2) : 24;
            if (!in.address || in_size != 4 || !out.address || !has_count ||
                (ex2 ? out_size < copied : out_size != copied))
                return refuse(ERROR_INVALID_PARAMETER);
            if (!in.Readable(4)) return refuse(ERROR_INVALID_PARAMETER);
            e.out_written = copied;
            e.count_written = true;
            e.count = copied;
            if (!count.Writable(4)) e.error = ERROR_INVALID_PARAMETER;
            else if (!out.Writable(copied)) e.error = ERROR_GEN_FAILURE, e.count = 0;
            return e;
        }
        case IOCTL_BATTERY_GETLIFETIMEINFO:
            if (!out.address || out_size != sizeof(BATTERY_LIFETIME_INFO))
                return refuse(ERROR_INVALID_PARAMETER);
            e.out_written = sizeof(BATTERY_LIFETIME_INFO);
            e.count_written = has_count;
            e.count = sizeof(BATTERY_LIFETIME_INFO);
            e.also_87 = true;
            if (!out.Writable(e.out_written) || (has_count && !count.Writable(4)))
                e.error = ERROR_INVALID_PARAMETER;
            return e;
        case IOCTL_BATTERY_GETLEVELS:
        case IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION:
            if (!out.address || out_size != 4 || !has_count) return refuse(ERROR_INVALID_PARAMETER);
            e.out_written = 4;
            e.count_written = true;
            e.count = 4;
            if (!out.Writable(4) || !count.Writable(4)) e.error = ERROR_INVALID_PARAMETER;
            return e;
        case IOCTL_BATTERY_POSTTIMECHANGE:
            if (!in.address || in_size != 8 || !out.address || out_size != 4)
                return refuse(ERROR_INVALID_PARAMETER);
            if (!in.Readable(8) || !out.Readable(4)) return refuse(ERROR_INVALID_PARAMETER);
            e.also_87 = true;  // a shift the last-change time cannot take
            return e;
        default: {
            const PrivateNeeds n = NeedsOf(code);
            if ((n.in_required && (!in.address || in_size < n.in_required)) ||
                (n.out_required && (!out.address || out_size < n.out_required)))
                return refuse(ERROR_GEN_FAILURE);
            if (!in.Readable(n.in_touched)) return refuse(ERROR_INVALID_PARAMETER);
            e.out_written = n.out_touched;
            e.count_written = n.count && has_count;
            e.count = n.count;
            if (!out.Writable(n.out_touched) || (e.count_written && !count.Writable(4)))
                e.error = ERROR_INVALID_PARAMETER;
            return e;
        }
    }
}

// The bytes of an arena buffer that are not the pattern, from `from` on.
bool ChangedFrom(const Buffer& b, size_t from) {
    if (b.place != Place::kWritable) return false;
    for (size_t i = from; i < b.length; ++i)
        if (b.address[i] != kPattern) return true;
    return false;
}

void CheckStatusReadDoesNotWait(Unit& unit) {
    SYSTEM_POWER_STATUS_EX2 status{};
    DWORD refresh = 0, count = 0;
    const auto before = unit.clock.Now();
    if (!DeviceIoControl(unit.bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
                         &status, sizeof status, &count, nullptr))
        __builtin_trap();
    if (unit.clock.Now() != before) __builtin_trap();  // the read waited for the gauge
    std::string why;
    if (count != sizeof status || !devsim::RecordInRanges(status, &why)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Unit& unit = TheUnit();
    FuzzedDataProvider input(data, size);
    for (int call = 0; call < 16 && input.remaining_bytes() > 0; ++call) {
        if (input.ConsumeBool()) {
            if (input.ConsumeIntegralInRange<int>(0, 7) == 0) unit.SetAc(!unit.ac);
            unit.clock.RunFor(milliseconds(input.ConsumeIntegralInRange<int>(0, 6000)));
        }
        unit.in.Refill();
        unit.out.Refill();
        unit.count.Refill();
        const DWORD code = ChooseCode(input);
        const Buffer in = Choose(input, unit.in, unit);
        const Buffer out = Choose(input, unit.out, unit);
        const Buffer count = Choose(input, unit.count, unit);
        const DWORD in_size = ChooseSize(input, in);
        const DWORD out_size = ChooseSize(input, out);
        // The input bytes the code reads: a refresh flag, a time change, a value to set.
        if (in.place == Place::kWritable) {
            const std::string bytes = input.ConsumeBytesAsString(std::min<size_t>(in.length, 16));
            std::memcpy(in.address, bytes.data(), bytes.size());
        }
        if (out.place == Place::kWritable && code == IOCTL_BATTERY_POSTTIMECHANGE && out.length >= 4)
            out.address[input.ConsumeIntegralInRange<size_t>(0, 3)] = input.ConsumeIntegral<BYTE>();
        const std::string in_before(reinterpret_cast<const char*>(unit.in.base), kArenaBytes);
        const std::string out_before(reinterpret_cast<const char*>(unit.out.base), kArenaBytes);

        const Expected expected = Expect(code, in, in_size, out, out_size, count);
        SetLastError(0xDEAD);
        const BOOL ok = DeviceIoControl(unit.bat, code, in.address, in_size, out.address, out_size,
                                        reinterpret_cast<DWORD*>(count.address), nullptr);
        const DWORD error = GetLastError();

        if ((ok != FALSE) != (error == ERROR_SUCCESS)) __builtin_trap();
        const bool allowed = error == expected.error ||
                             (expected.also_87 && expected.error == ERROR_SUCCESS &&
                              error == ERROR_INVALID_PARAMETER);
        if (!allowed) __builtin_trap();
        // No control code writes to its input.
        if (std::memcmp(in_before.data(), unit.in.base, kArenaBytes) != 0) __builtin_trap();
        // Nothing beyond what the code answers, and nothing at all when refused up front.
        if (code == IOCTL_BATTERY_POSTTIMECHANGE) {
            if (std::memcmp(out_before.data(), unit.out.base, kArenaBytes) != 0) __builtin_trap();
        } else if (ChangedFrom(out, expected.out_written)) {
            __builtin_trap();
        }
        if (!expected.count_written && ChangedFrom(count, 0)) __builtin_trap();
        if (error == ERROR_SUCCESS) {
            if (expected.count_written &&
                std::memcmp(count.address, &expected.count, sizeof expected.count) != 0)
                __builtin_trap();
            DWORD answer = 0;
            if (code == IOCTL_BATTERY_GETLEVELS || code == IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION) {
                std::memcpy(&answer, out.address, 4);
                if (answer != (code == IOCTL_BATTERY_GETLEVELS ? 3u : 0u)) __builtin_trap();
            }
            if (code == IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2) {
                SYSTEM_POWER_STATUS_EX2 status;
                std::memcpy(&status, out.address, sizeof status);
                std::string why;
                if (!devsim::RecordInRanges(status, &why)) __builtin_trap();
            }
        } else if (expected.count_written && error == ERROR_GEN_FAILURE &&
                   std::memcmp(count.address, &expected.count, sizeof expected.count) != 0) {
            __builtin_trap();  // a snapshot that could not be copied reports 0 bytes
        }
        CheckStatusReadDoesNotWait(unit);
    }
    return 0;
}
