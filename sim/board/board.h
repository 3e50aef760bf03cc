// The handheld's board as one object: it installs the PXA27x models (GPIO, OS timer,
// clock manager, AC'97 controller with its codec, DMA controller), the board registers
// and the shared page at their physical addresses,
// answers the HAL requests, drives the board's GPIO inputs and interrupts, and provides
// the in-process devices and programs around the drivers ("BKL1:", "PWB1:", the
// "Shell_Ready" event, "ctlpnl.exe"). Everything is installed by the constructor and
// removed by the destructor; one board at a time.
//
//   ce::clock::VirtualTimeScope clock;
//   sim::Board board;                      // a real unit: MX board, "Pellora MX"
//   board.SetAcPresent(true);              // GPIO 9 goes low
//   board.RaisePowerFail();                // GPIO 14 low, interrupt 34
//   EXPECT_TRUE(board.GpioOutput(26));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/mmio.h"
#include "ce/types.h"
#include "sim/board/board_map.h"
#include "sim/board/plain_registers.h"
#include "sim/board/pxa27x_gpio.h"
#include "sim/board/pxa27x_timer.h"

namespace sim {

namespace audio {
class Ac97Controller;
class AudioOutput;
class DmaController;
}  // namespace audio

// What kind of unit the board is, and which parts of it are there or fail. The defaults
// describe a real unit.
struct BoardDescription {
    bool mx_board = true;
    // The HAL's board-revision word; unset gives 0x30 on an MX board (revision field,
    // bits 3 to 8, at 6) and 0x28 otherwise (field 5).
    std::optional<DWORD> board_revision;
    bool board_revision_fails = false;

    // The screen the window system reports (GetSystemMetrics).
    int screen_width = 240;
    int screen_height = 320;
    std::u16string identification = u"Pellora MX";
    bool identification_fails = false;
    std::string device_id = "PMX01234";  // at most 8 characters reach the answer
    bool device_id_fails = false;

    bool ac_present = false;  // external power at start
    bool power_good = true;   // GPIO 14 at start

    bool backlight_present = true;
    bool power_button_present = true;
    // The power-button driver comes up this long after the board (0: at once).
    std::chrono::milliseconds power_button_delay{0};
    // Whether control code 1 to "PWB1:" really suspends the system.
    bool power_button_suspends = true;
    // When the shell creates and signals "Shell_Ready"; unset: never.
    std::optional<std::chrono::milliseconds> shell_ready_after = std::chrono::milliseconds(0);
    bool control_panel_present = true;

    // Regions (by any physical address in them) whose mapping fails from the start.
    std::vector<uint64_t> failing_mappings;

    // The board registers' values at power-on (offset 0 of each block, and 0x10 of C0).
    uint32_t regs_a0 = 0;
    uint32_t regs_10 = 0;
    uint32_t regs_c0 = 0;
    uint32_t regs_c0_10 = 0;

    // How long after its reset line is released and a warm reset is given the codec
    // reports ready.
    ce::clock::Nanos codec_ready_delay = std::chrono::microseconds(500);

    DWORD Revision() const { return board_revision.value_or(mx_board ? 0x30 : 0x28); }
};

// A control code that reached the backlight driver.
struct BacklightCall {
    DWORD code;
    DWORD input;  // the first 4 input bytes, little-endian (0 when fewer came)
    DWORD input_size;
    bool operator==(const BacklightCall&) const = default;
};

// A power-fail record the HAL received.
struct HalRecord {
    DWORD code;
    std::vector<uint8_t> bytes;
};

class Board {
  public:
    explicit Board(BoardDescription description = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardDescription& Description() const;

    // ---- Models, for the simulator and for tests that reach past the accessors.
    pxa27x::Gpio& Gpio();
    pxa27x::OsTimer& OsTimer();
    PlainRegisters& ClockManager();
    PlainRegisters& RegsC0();
    PlainRegisters& RegsA0();
    PlainRegisters& Regs10();
    // The shared page's memory; null on a board without one.
    uint8_t* SharedPage();
    // The audio path: the AC'97 controller with its codec (and the codec's fault
    // switches), the DMA controller, and what the listener hears at the line output and
    // at the speaker.
    audio::Ac97Controller& Ac97();
    audio::DmaController& Dma();
    audio::AudioOutput& LineOutput();
    audio::AudioOutput& SpeakerOutput();

    // ---- Lines and interrupts.
    void SetAcPresent(bool present);  // GPIO 9 low while present
    bool AcPresent() const;
    void SetPowerGood(bool good);  // GPIO 14
    // Main power fails: GPIO 14 goes low and interrupt 34 is raised. Without a time the
    // line stays low until SetPowerGood(true).
    void RaisePowerFail();
    // Main power fails for `low_for`: GPIO 14 goes low, interrupt 34 is raised, and GPIO 14
    // goes high again `low_for` later on the platform clock (the power came back).
    void RaisePowerFail(std::chrono::milliseconds low_for);
    // A short drop of main power that ends by itself, shorter than the driver's debounce
    // for a glitch the driver is to reject: the same as RaisePowerFail(low_for).
    void RaisePowerGlitch(std::chrono::milliseconds low_for);
    void RaiseExpansion();  // interrupt 46
    void RaiseInterrupt(DWORD sys_intr);
    bool GpioOutput(unsigned line) const;
    bool GpioLevel(unsigned line) const;
    bool AmplifierOn() const;  // bit 0 of the register at 0x100000A0

    // ---- Register traces and mapping faults, by any physical address in the region.
    std::vector<ce::mmio::Access> Trace(uint64_t region) const;
    void ClearTraces();
    bool FailMapping(uint64_t region, bool fail = true);

    // ---- HAL.
    std::vector<HalRecord> PowerFailRecords() const;
    void SetBoardRevisionFails(bool fails);
    void SetDeviceIdFails(bool fails);

    // ---- Devices and programs.
    std::vector<BacklightCall> BacklightCalls() const;
    int PowerButtonRequests() const;
    bool PowerButtonPresent() const;
    // Takes a device off the system ("PWB1:", "BKL1:").
    bool RemoveDevice(const std::u16string& name);
    std::vector<std::u16string> ControlPanelLaunches() const;
    // Creates (if need be) and signals "Shell_Ready" now.
    void SignalShellReady();
    bool ShellReadySignalled() const;

    struct State;

  private:
    void DropPower(std::chrono::milliseconds low_for);
    void MarkPowerDrop(const char* what, std::chrono::milliseconds low_for);

    std::shared_ptr<State> state_;
};

}  // namespace sim
