// The simulated handheld with SonicBay booted, once for a fuzz target's whole run: the
// default device image without the battery driver (its gauge cycles would only cost
// time), the device manager loading SonicBay as "WAV1:" on the board's AC'97 controller,
// codec and DMA controller, everything on the virtual clock. The device's threads run
// until the process ends, so the process ends without tearing the platform down under
// them.
//
//   fuzz::BootedSonicBay& unit = fuzz::BootedSonicBay::Get();   // on the fuzzer's thread
//   unit.clock.RunFor(std::chrono::milliseconds(20));
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/regfile.h"
#include "ce/registry.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board.h"

namespace fuzz {

struct BootedSonicBay {
    ce::clock::VirtualTimeScope clock;
    std::unique_ptr<sim::Board> board;
    HANDLE wav = INVALID_HANDLE_VALUE;
    DWORD rate = 0;  // the output rate, Hz

    static BootedSonicBay& Get() {
        // The device stays up between inputs. At exit the process ends at once, before
        // this thread's end leaves the clock with only the driver's threads, all waiting
        // without a deadline (a deadlock report): this thread's own exit object, made
        // after the clock's, goes first.
        struct EndAtExit {
            ~EndAtExit() {
                std::fflush(nullptr);
                _exit(0);
            }
        };
        static BootedSonicBay* unit = new BootedSonicBay;
        thread_local EndAtExit end_at_exit;
        (void)end_at_exit;
        return *unit;
    }

    // What the board's models keep for tests (frames played, DMA runs, codec writes and
    // speaker changes) goes at the start of each input, so a long run neither grows nor
    // slows down. Only between inputs: a DMA run in progress keeps its record.
    void ForgetHistory() {
        board->LineOutput().Clear();
        board->SpeakerOutput().Clear();
        board->Dma().ClearHistory();
        board->Ac97().ClearCodecWrites();
        board->Ac97().ClearSpeakerChanges();
    }

  private:
    BootedSonicBay() {
        ce::registry::UseMemoryHive();
        std::string error;
        if (!ce::registry::ImportRegFile(CE_PLATFORM_REG, &error)) __builtin_trap();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
        board = std::make_unique<sim::Board>();
        bool up = false;
        for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
            if (driver.device_name == u"WAV1:") up = true;
        if (!up) __builtin_trap();
        wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
        if (wav == INVALID_HANDLE_VALUE) __builtin_trap();
        constexpr DWORD kGetOutputRate = 3;  // SonicBay's control code
        if (!DeviceIoControl(wav, kGetOutputRate, nullptr, 0, &rate, sizeof rate, nullptr, nullptr) ||
            rate == 0)
            __builtin_trap();
    }
};

}  // namespace fuzz

// The device keeps memory for the whole run (its threads, the drivers' buffers), so the
// per-input leak check has nothing to find and would scan the heap after every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args(*argv, *argv + *argc);
    static char no_leaks[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, no_leaks);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}
