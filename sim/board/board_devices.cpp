// The board's in-process stream devices.
//
// "BKL1:" stands for the backlight driver: it records each control code with its input
// and answers code 6 (AC power came or went, a 4-byte flag). "PWB1:" stands for the
// power-button driver: control code 1 asks it to suspend the device, which it does on a
// platform thread of its own through the power manager, so the caller goes on at once.
#include <cstring>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "sim/board/board_state.h"

namespace sim {

namespace {

constexpr DWORD kBacklightAcChanged = 6;
constexpr DWORD kPowerButtonSuspend = 1;

class Backlight : public ce::devices::StreamDevice {
  public:
    explicit Backlight(std::shared_ptr<Board::State> state) : state_(std::move(state)) {}

    BOOL IOControl(DWORD_PTR, DWORD code, BYTE* in, DWORD in_size, BYTE*, DWORD, DWORD*) override {
        BacklightCall call{code, 0, in_size};
        const bool readable =
            in_size < sizeof(DWORD) || ce::CopyFromCaller(&call.input, in, sizeof(DWORD));
        if (!readable) call.input = 0;
        {
            std::lock_guard guard(state_->mutex);
            state_->backlight_calls.push_back(call);
        }
        if (code != kBacklightAcChanged) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        if (in_size < sizeof(DWORD) || !readable) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return TRUE;
    }

  private:
    std::shared_ptr<Board::State> state_;
};

DWORD SuspendThread(LPVOID) {
    ce::clock::SetThreadName("power button suspend");
    ce::power::Suspend();
    return 0;
}

class PowerButton : public ce::devices::StreamDevice {
  public:
    explicit PowerButton(std::shared_ptr<Board::State> state) : state_(std::move(state)) {}

    BOOL IOControl(DWORD_PTR, DWORD code, BYTE*, DWORD, BYTE*, DWORD, DWORD*) override {
        if (code != kPowerButtonSuspend) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        std::lock_guard guard(state_->mutex);
        ++state_->power_button_requests;
        if (!state_->description.power_button_suspends || state_->closing) return TRUE;
        HANDLE thread = CreateThread(nullptr, 0, SuspendThread, nullptr, 0, nullptr);
        if (!thread) return FALSE;  // CreateThread left its last error
        ForgetFinishedThreads();
        state_->threads.push_back(thread);
        return TRUE;
    }

  private:
    // Closes the handles of threads that have ended, so a long run keeps no pile of them;
    // the state's lock is held.
    void ForgetFinishedThreads() {
        auto& threads = state_->threads;
        for (auto it = threads.begin(); it != threads.end();) {
            DWORD code = 0;
            if (GetExitCodeThread(*it, &code) && code != STILL_ACTIVE) {
                CloseHandle(*it);
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::shared_ptr<Board::State> state_;
};

}  // namespace

std::shared_ptr<ce::devices::StreamDevice> MakeBacklight(std::shared_ptr<Board::State> state) {
    return std::make_shared<Backlight>(std::move(state));
}

std::shared_ptr<ce::devices::StreamDevice> MakePowerButton(std::shared_ptr<Board::State> state) {
    return std::make_shared<PowerButton>(std::move(state));
}

}  // namespace sim
