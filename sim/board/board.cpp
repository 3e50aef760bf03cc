// The board: installs its models, HAL handlers, devices and programs at construction and
// takes them away again at destruction.
//
// Delayed parts of the system (a power-button driver that comes up late, a shell that
// announces itself after a while) are platform threads that wait on the board's stop
// event for their delay, so they run on the platform clock and end with the board.
#include "sim/board/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ce/caller.h"
#include "ce/devices.h"
#include "ce/hal.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/process.h"
#include "ce/trace.h"
#include "ce_automation/window_automation.h"
#include "sim/board/board_state.h"

namespace sim {

namespace {

constexpr char16_t kBacklightName[] = u"BKL1:";
constexpr char16_t kPowerButtonName[] = u"PWB1:";
constexpr char16_t kShellReadyName[] = u"Shell_Ready";
constexpr char16_t kControlPanel[] = u"ctlpnl.exe";
constexpr uint32_t kRegsC0Word10 = 0x10;

using Registered = std::pair<uint64_t, const char*>;
// The regions that teardown removes and ClearTraces clears. A region newly installed by the
// constructor must be added here too, or it stays mapped after the board is gone. The shared page
// is listed although only an mx_board installs it.
constexpr Registered kRegions[] = {
    {board::kGpioBase, "gpio"},
    {board::kOsTimerBase, "os timer"},
    {board::kClockManagerBase, "clock manager"},
    {board::kAc97Base, "ac97 controller"},
    {board::kDmaBase, "dma controller"},
    {board::kBoardRegsC0, "board registers C0"},
    {board::kBoardRegsA0, "board registers A0"},
    {board::kBoardRegs10, "board register 10"},
    {board::kSharedPage, "shared page"},
};

// Ends the process, so the constructor never returns with a board that is only partly installed.
[[noreturn]] void InstallFailed(const char* what) {
    std::fprintf(stderr, "sim::Board: cannot install %s (is another board installed?)\n", what);
    std::fflush(stderr);
    std::abort();
}

void Install(uint64_t physical, uint32_t size, std::shared_ptr<ce::mmio::RegisterModel> model,
             const char* name) {
    if (!ce::mmio::AddRegion(physical, size, std::move(model), name)) InstallFailed(name);
}

// Writes `value` and its size to a handler's output, as KernelIoControl answers.
BOOL Answer(const void* value, DWORD size, void* out, DWORD out_size, DWORD* returned) {
    // The size test comes before any copy, so a short buffer receives nothing. For a DWORD answer,
    // an out_size of 3 fails and 4 passes.
    if (!out || out_size < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!ce::CopyToCaller(out, value, size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The count is optional: a caller that passes null still gets the answer and TRUE.
    if (returned) ce::CopyToCaller(returned, &size, sizeof size);
    return TRUE;
}

// The handlers hold the state by shared pointer, so it lives as long as they stay registered; the
// destructor has to unregister them to let it go. They read the fail flags on each call, which is
// why the setters can change the outcome after construction.
void InstallHal(const std::shared_ptr<Board::State>& state) {
    ce::hal::RegisterHandler(board::kHalBoardRevision,
                             [state](void*, DWORD, void* out, DWORD out_size, DWORD* returned) {
                                 if (state->revision_fails) {
                                     SetLastError(ERROR_NOT_SUPPORTED);
                                     return FALSE;
                                 }
                                 const DWORD revision = state->description.Revision();
                                 return Answer(&revision, sizeof revision, out, out_size, returned);
                             });
    ce::hal::RegisterHandler(
        board::kHalDeviceId, [state](void*, DWORD, void* out, DWORD out_size, DWORD* returned) {
            if (state->device_id_fails) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return FALSE;
            }
            // Zeroed first, so an id shorter than its field is followed by zeros. A longer one is
            // cut at kDeviceIdTextBytes, and the answer has the same size in both cases.
            uint8_t answer[board::kDeviceIdBytes] = {};
            const std::string& id = state->description.device_id;
            std::memcpy(answer + board::kDeviceIdTextOffset, id.data(),
                        std::min<size_t>(id.size(), board::kDeviceIdTextBytes));
            return Answer(answer, sizeof answer, out, out_size, returned);
        });
    // Both codes get the same handler; each captures its own code, so a record shows which of the
    // two was called.
    for (DWORD code : {board::kHalPowerFailMx, board::kHalPowerFail}) {
        ce::hal::RegisterHandler(code, [state, code](void* in, DWORD in_size, void*, DWORD,
                                                     DWORD* returned) {
            // A null input gives a record with no bytes, whatever size the caller claims.
            HalRecord record{code, std::vector<uint8_t>(in ? in_size : 0)};
            const bool readable = ce::CopyFromCaller(record.bytes.data(), in, record.bytes.size());
            // A call whose input cannot be read still leaves a record, only an empty one, so the
            // list shows each call even when the caller gets an error.
            if (!readable) record.bytes.clear();
            {
                // The lock covers only the append and is released before the caller's memory is
                // touched again.
                std::lock_guard guard(state->mutex);
                state->power_fail_records.push_back(std::move(record));
            }
            if (!readable) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            const DWORD none = 0;
            if (returned) ce::CopyToCaller(returned, &none, sizeof none);
            return TRUE;
        });
    }
    ce::hal::SetOemInfo(state->description.identification);
    ce::hal::SetOemInfoFails(state->description.identification_fails);
}

// The AC'97 controller watches its clock enable and the codec's reset line; the DMA
// controller looks again whenever the link changes, and catches up before the link or an
// output changes or shows what played, and when a thread starts to busy-wait.
void InstallAudio(Board::State& s) {
    // Builds the AC'97 controller first because the DMA controller is constructed with it, then
    // connects the observers, and only then makes the two register regions reachable and starts
    // the DMA thread.
    audio::Ac97Controller::Wiring wiring{s.gpio, s.clocks, s.regs_a0, s.line_output,
                                         s.speaker_output};
    s.ac97 = std::make_shared<audio::Ac97Controller>(std::move(wiring));
    s.ac97->SetReadyDelay(s.description.codec_ready_delay);
    s.dma = std::make_shared<audio::DmaController>(s.ac97, board::kIrqDma);
    // The observers below hold weak pointers, so the models that store them do not keep the
    // controllers alive. A callback that comes after a controller is gone finds nothing to lock
    // and does nothing.
    const std::weak_ptr<audio::Ac97Controller> ac97 = s.ac97;
    const std::weak_ptr<audio::DmaController> dma = s.dma;
    s.ac97->SetLinkObserver([dma] {
        if (auto d = dma.lock()) d->Kick();
    });
    // The DMA moves its bursts in blocks: what the link, the outputs and a busy-wait show
    // or change is brought up to date first.
    auto catch_up = [dma] {
        if (auto d = dma.lock()) d->CatchUp();
    };
    s.ac97->SetCatchUp(catch_up);
    s.line_output->SetCatchUp(catch_up);
    s.speaker_output->SetCatchUp(catch_up);
    // The spin observer must return a value, so with no controller left it answers kNever.
    s.timer->SetSpinObserver([dma] {
        auto d = dma.lock();
        return d ? d->Spinning() : ce::kernel::kNever;
    });
    s.gpio->SetChangeObserver([ac97] {
        if (auto a = ac97.lock()) a->ResetLineChanged();
    });
    // Writes to other clock registers are filtered out; only the clock enable register concerns
    // the controller.
    s.clocks->SetWriteObserver([ac97](uint32_t offset) {
        if (offset != pxa27x::clocks::kCKEN) return;
        if (auto a = ac97.lock()) a->ClockChanged();
    });
    // Only the word at offset 0 matters here, the same word AmplifierOn reads.
    s.regs_a0->SetWriteObserver([ac97](uint32_t offset) {
        if (offset != 0) return;
        if (auto a = ac97.lock()) a->BoardRegisterChanged();
    });
    Install(board::kAc97Base, board::kAc97Bytes, s.ac97, "ac97 controller");
    Install(board::kDmaBase, board::kDmaBytes, s.dma, "dma controller");
    // Started last, when every observer is in place and both regions exist, so the thread never
    // runs against a half-connected board.
    if (!s.dma->Start()) InstallFailed("the DMA controller's thread");
}

// Runs in the constructor or later on a board timer thread. The mutex is taken only after the
// registration, so PowerButtonPresent turns true no earlier than the device exists.
void RegisterPowerButton(const std::shared_ptr<Board::State>& state) {
    if (!ce::devices::RegisterDevice(kPowerButtonName, MakePowerButton(state)))
        InstallFailed("PWB1:");
    std::lock_guard guard(state->mutex);
    state->power_button_present = true;
}

// May run more than once, from the constructor, a timer or SignalShellReady: the first call
// creates the event and later ones set the same handle again. The event is manual-reset, so a
// program that opens it afterwards still finds it signalled.
void CreateShellReady(Board::State& state) {
    std::lock_guard guard(state.mutex);
    if (!state.shell_ready) state.shell_ready = CreateEventW(nullptr, TRUE, FALSE, kShellReadyName);
    if (state.shell_ready) SetEvent(state.shell_ready);
}

// A board part that comes up after a delay on the platform clock.
struct Delayed {
    // Keeps the state, and with it the stop event's handle value, reachable for as long as the
    // thread runs.
    std::shared_ptr<Board::State> state;
    DWORD delay_ms;
    std::function<void()> action;
};

DWORD DelayedThread(LPVOID parameter) {
    // The thread owns the job from here on and frees it on return, whether or not the action ran.
    std::unique_ptr<Delayed> job(static_cast<Delayed*>(parameter));
    ce::clock::SetThreadName("board timer");
    // A timeout means the full delay has passed. If the stop event ends the wait instead, the
    // board is closing and the action is skipped.
    if (WaitForSingleObject(job->state->stop, job->delay_ms) == WAIT_TIMEOUT) job->action();
    return 0;
}

// Runs the action once on its own thread after the delay. It needs the stop event to exist
// already, so the constructor creates that before its first call.
void After(const std::shared_ptr<Board::State>& state, std::chrono::milliseconds delay,
           std::function<void()> action) {
    auto* job = new Delayed{state, static_cast<DWORD>(delay.count()), std::move(action)};
    HANDLE thread = CreateThread(nullptr, 0, DelayedThread, job, 0, nullptr);
    // No thread took the job over, so it is still owned here.
    if (!thread) {
        delete job;
        InstallFailed("a board timer thread");
    }
    std::lock_guard guard(state->mutex);
    // The destructor waits on and closes each handle in this list; a thread left out of it could
    // outlive the board.
    state->threads.push_back(thread);
}

}  // namespace

// Sets the models to the described values before it installs them, so the first read through a
// region already sees the right contents. Handlers, devices and delayed parts follow, since they
// rely on the models and the state. A failure to install a region, a device or the stop event
// aborts the process.
Board::Board(BoardDescription description) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.description = std::move(description);
    const BoardDescription& d = s.description;

    s.regs_a0->SetWord(0, d.regs_a0);
    s.regs_10->SetWord(0, d.regs_10);
    s.regs_c0->SetWord(0, d.regs_c0);
    s.regs_c0->SetWord(kRegsC0Word10, d.regs_c0_10);
    s.gpio->SetInput(board::kGpioPowerGood, d.power_good);
    ce::automation::SetScreenSize(d.screen_width, d.screen_height);
    SetAcPresent(d.ac_present);

    Install(board::kGpioBase, board::kGpioBytes, s.gpio, "gpio");
    Install(board::kOsTimerBase, board::kOsTimerBytes, s.timer, "os timer");
    Install(board::kClockManagerBase, board::kClockManagerBytes, s.clocks, "clock manager");
    Install(board::kBoardRegsC0, board::kBoardRegsC0Bytes, s.regs_c0, "board registers C0");
    Install(board::kBoardRegsA0, board::kBoardRegsA0Bytes, s.regs_a0, "board registers A0");
    Install(board::kBoardRegs10, board::kBoardRegs10Bytes, s.regs_10, "board register 10");
    // Needs the gpio, clock, timer and register models, because it hooks observers into them.
    InstallAudio(s);
    if (d.mx_board) {
        s.shared_page =
            ce::mmio::AddRam(board::kSharedPage, board::kSharedPageBytes, "shared page");
        if (!s.shared_page) InstallFailed("shared page");
    }

    // Applied after the regions are in place, and before the constructor returns to anyone who
    // could map them.
    for (uint64_t physical : d.failing_mappings) ce::mmio::FailMapping(physical);

    // Set before the handlers are registered, so the first call already sees the described
    // behaviour.
    s.revision_fails = d.board_revision_fails;
    s.device_id_fails = d.device_id_fails;
    InstallHal(state_);

    // Manual-reset, so a single SetEvent releases every waiting timer thread and also stops any
    // that begins its wait later.
    s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s.stop) InstallFailed("the board's stop event");
    if (d.backlight_present && !ce::devices::RegisterDevice(kBacklightName, MakeBacklight(state_)))
        InstallFailed("BKL1:");
    if (d.power_button_present) {
        // Without a delay the device exists when the constructor returns; with one, say 500 ms, it
        // appears from a timer thread. The action captures the shared state, not the Board, and so
        // does not depend on the Board object itself.
        if (d.power_button_delay.count() <= 0)
            RegisterPowerButton(state_);
        else
            After(state_, d.power_button_delay, [state = state_] { RegisterPowerButton(state); });
    }
    // An empty value means the constructor never signals the shell, while a zero delay signals it
    // at once; SignalShellReady can still do it by hand.
    if (d.shell_ready_after) {
        if (d.shell_ready_after->count() <= 0)
            CreateShellReady(s);
        else
            After(state_, *d.shell_ready_after, [state = state_] { CreateShellReady(*state); });
    }
    if (d.control_panel_present) {
        // Stands in for the real program: a launch records its command line and ends at once with
        // exit code 0.
        ce::process::RegisterProgram(kControlPanel,
                                     [state = state_](const std::u16string& command_line) {
                                         std::lock_guard guard(state->mutex);
                                         state->control_panel_launches.push_back(command_line);
                                         return DWORD{0};
                                     });
    }
}

Board::~Board() {
    State& s = *state_;
    // The DMA thread goes first, while the models it works on are all still installed.
    s.dma->Stop();
    // End the timers and wait for every thread the board started; after that no new one
    // starts (a late suspend request only counts).
    std::vector<HANDLE> threads;
    {
        std::lock_guard guard(s.mutex);
        // Set under the mutex that also guards the thread list, and before that list is drained
        // below.
        s.closing = true;
    }
    SetEvent(s.stop);
    // The list is swapped out under the lock, but the waiting happens without it: a timer action
    // may need the same mutex to finish, and holding it here would deadlock. The loop repeats
    // because a thread can be added during the wait, and ends on a pass that finds the list empty.
    for (;;) {
        {
            std::lock_guard guard(s.mutex);
            threads.swap(s.threads);
        }
        if (threads.empty()) break;
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        threads.clear();
    }
    // Closed only now, since the timer threads wait on this handle until they end.
    CloseHandle(s.stop);

    if (s.description.control_panel_present) ce::process::UnregisterProgram(kControlPanel);
    // Both names are tried whatever the description says, and the result is ignored: the device
    // may never have been registered, or RemoveDevice may have taken it away.
    ce::devices::UnregisterDevice(kBacklightName);
    ce::devices::UnregisterDevice(kPowerButtonName);
    if (s.shell_ready) CloseHandle(s.shell_ready);

    for (DWORD code : {board::kHalBoardRevision, board::kHalDeviceId, board::kHalPowerFailMx,
                       board::kHalPowerFail})
        ce::hal::UnregisterHandler(code);
    // The identification and the screen size are settings outside the board's own state, so they
    // are put back for whatever runs next; the size comes from a default description.
    ce::hal::ResetOemInfo();
    ce::automation::SetScreenSize(BoardDescription{}.screen_width, BoardDescription{}.screen_height);
    InterruptDisable(board::kIrqPowerFail);
    InterruptDisable(board::kIrqExpansion);
    InterruptDisable(board::kIrqDma);
    for (const auto& [physical, name] : kRegions) ce::mmio::RemoveRegion(physical);
}

const BoardDescription& Board::Description() const {
    return state_->description;
}

// The references handed out by these accessors point into the board's state, so they must not be
// used after the board is destroyed.
pxa27x::Gpio& Board::Gpio() {
    return *state_->gpio;
}
pxa27x::OsTimer& Board::OsTimer() {
    return *state_->timer;
}
PlainRegisters& Board::ClockManager() {
    return *state_->clocks;
}
PlainRegisters& Board::RegsC0() {
    return *state_->regs_c0;
}
PlainRegisters& Board::RegsA0() {
    return *state_->regs_a0;
}
PlainRegisters& Board::Regs10() {
    return *state_->regs_10;
}
// Assigned only when the description says mx_board.
uint8_t* Board::SharedPage() {
    return state_->shared_page;
}
audio::Ac97Controller& Board::Ac97() {
    return *state_->ac97;
}
audio::DmaController& Board::Dma() {
    return *state_->dma;
}
audio::AudioOutput& Board::LineOutput() {
    return *state_->line_output;
}
audio::AudioOutput& Board::SpeakerOutput() {
    return *state_->speaker_output;
}

void Board::SetAcPresent(bool present) {
    state_->ac_present = present;
    ce::trace::Signal("external power", present ? 1 : 0);
    // The sense line is active low: power present drives it to 0, power absent to 1.
    state_->gpio->SetInput(board::kGpioAcSense, !present);
}

bool Board::AcPresent() const {
    return state_->ac_present;
}

void Board::SetPowerGood(bool good) {
    state_->gpio->SetInput(board::kGpioPowerGood, good);
}

// Leaves the power-good line low until SetPowerGood(true) is called. The line drops before the
// interrupt is raised, so code woken by the interrupt already reads it as low.
void Board::RaisePowerFail() {
    ce::trace::Mark("board", "main power fails");
    SetPowerGood(false);
    RaiseInterrupt(board::kIrqPowerFail);
}

void Board::RaisePowerFail(std::chrono::milliseconds low_for) {
    MarkPowerDrop("main power fails for", low_for);
    DropPower(low_for);
}

// Drops the line in exactly the same way as the timed RaisePowerFail; only the text of the trace
// mark differs.
void Board::RaisePowerGlitch(std::chrono::milliseconds low_for) {
    MarkPowerDrop("main power glitches for", low_for);
    DropPower(low_for);
}

// Returns at once; a board timer thread raises the line again after low_for. If the board is
// destroyed first, the timer is stopped and the line stays low.
void Board::DropPower(std::chrono::milliseconds low_for) {
    SetPowerGood(false);
    RaiseInterrupt(board::kIrqPowerFail);
    After(state_, low_for, [gpio = state_->gpio] { gpio->SetInput(board::kGpioPowerGood, true); });
}

void Board::MarkPowerDrop(const char* what, std::chrono::milliseconds low_for) {
    // Skips building the text when nobody listens. Otherwise a 20 ms drop is marked as, for
    // instance, "main power fails for 20 ms".
    if (!ce::trace::Listening()) return;
    ce::trace::Mark("board", std::string(what) + " " + std::to_string(low_for.count()) + " ms");
}

void Board::RaiseExpansion() {
    RaiseInterrupt(board::kIrqExpansion);
}

void Board::RaiseInterrupt(DWORD sys_intr) {
    ce::interrupts::Raise(sys_intr);
}

bool Board::GpioOutput(unsigned line) const {
    return state_->gpio->Output(line);
}

bool Board::GpioLevel(unsigned line) const {
    return state_->gpio->Level(line);
}

bool Board::AmplifierOn() const {
    // Worked out from the register on each call, so it follows the last value written to word 0
    // and there is no second copy to keep in step.
    return (state_->regs_a0->Word(0) & board::kAmplifierBit) != 0;
}

std::vector<ce::mmio::Access> Board::Trace(uint64_t region) const {
    return ce::mmio::Trace(region);
}

void Board::ClearTraces() {
    for (const auto& [physical, name] : kRegions) ce::mmio::ClearTrace(physical);
}

bool Board::FailMapping(uint64_t region, bool fail) {
    return ce::mmio::FailMapping(region, fail);
}

// Returns a copy made under the lock, as the handlers may append from other threads at any moment;
// the other list getters do the same.
std::vector<HalRecord> Board::PowerFailRecords() const {
    std::lock_guard guard(state_->mutex);
    return state_->power_fail_records;
}

// Takes effect with the next revision query, because the handler looks at the flag each time.
void Board::SetBoardRevisionFails(bool fails) {
    state_->revision_fails = fails;
}

void Board::SetDeviceIdFails(bool fails) {
    state_->device_id_fails = fails;
}

std::vector<BacklightCall> Board::BacklightCalls() const {
    std::lock_guard guard(state_->mutex);
    return state_->backlight_calls;
}

int Board::PowerButtonRequests() const {
    std::lock_guard guard(state_->mutex);
    return state_->power_button_requests;
}

bool Board::PowerButtonPresent() const {
    std::lock_guard guard(state_->mutex);
    return state_->power_button_present;
}

// The flag is cleared only after a successful removal, so a failed call changes nothing. The name
// must match "PWB1:" exactly for the flag to follow, colon included.
bool Board::RemoveDevice(const std::u16string& name) {
    if (!ce::devices::UnregisterDevice(name)) return false;
    if (name == kPowerButtonName) {
        std::lock_guard guard(state_->mutex);
        state_->power_button_present = false;
    }
    return true;
}

std::vector<std::u16string> Board::ControlPanelLaunches() const {
    std::lock_guard guard(state_->mutex);
    return state_->control_panel_launches;
}

// Can come before the delayed signal from the constructor; the timer then just sets the same event
// again.
void Board::SignalShellReady() {
    CreateShellReady(*state_);
}

bool Board::ShellReadySignalled() const {
    std::lock_guard guard(state_->mutex);
    // The handle is created and set under one lock, so its existence stands for the signal. The
    // event's own state is not checked: a program that resets it does not change this answer.
    return state_->shell_ready != nullptr;
}

}  // namespace sim
