// The board's shared state: what the models, HAL handlers, devices and the board's own
// threads read and record. Handlers and devices hold it by shared pointer, so a driver
// that still holds a device handle after the board went finds it intact.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/devices.h"
#include "ce/kobject.h"
#include "ce/types.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board.h"

namespace sim {

struct Board::State {
    BoardDescription description;
    std::shared_ptr<pxa27x::Gpio> gpio = std::make_shared<pxa27x::Gpio>();
    std::shared_ptr<pxa27x::OsTimer> timer = std::make_shared<pxa27x::OsTimer>();
    std::shared_ptr<PlainRegisters> clocks =
        std::make_shared<PlainRegisters>(pxa27x::clocks::kBlockBytes);
    std::shared_ptr<PlainRegisters> regs_c0 =
        std::make_shared<PlainRegisters>(board::kBoardRegsC0Bytes);
    std::shared_ptr<PlainRegisters> regs_a0 =
        std::make_shared<PlainRegisters>(board::kBoardRegsA0Bytes);
    std::shared_ptr<PlainRegisters> regs_10 =
        std::make_shared<PlainRegisters>(board::kBoardRegs10Bytes);
    uint8_t* shared_page = nullptr;
    std::shared_ptr<audio::AudioOutput> line_output =
        std::make_shared<audio::AudioOutput>("line output");
    std::shared_ptr<audio::AudioOutput> speaker_output =
        std::make_shared<audio::AudioOutput>("speaker output");
    std::shared_ptr<audio::Ac97Controller> ac97;
    std::shared_ptr<audio::DmaController> dma;

    std::atomic<bool> ac_present{false};
    std::atomic<bool> revision_fails{false};
    std::atomic<bool> device_id_fails{false};

    // Guards everything below.
    ce::kernel::HostMutex mutex;
    std::vector<HalRecord> power_fail_records;
    std::vector<BacklightCall> backlight_calls;
    int power_button_requests = 0;
    bool power_button_present = false;
    std::vector<std::u16string> control_panel_launches;
    HANDLE shell_ready = nullptr;
    // Threads the board started (timers, suspends); the destructor waits for them.
    std::vector<HANDLE> threads;
    // Manual-reset event that ends the board's timer threads early.
    HANDLE stop = nullptr;
    bool closing = false;
};

// The in-process devices.
std::shared_ptr<ce::devices::StreamDevice> MakeBacklight(std::shared_ptr<Board::State> state);
std::shared_ptr<ce::devices::StreamDevice> MakePowerButton(std::shared_ptr<Board::State> state);

}  // namespace sim
