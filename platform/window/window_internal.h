// Inside the window system: the per-thread message queues and the modal loops that the
// dialog, control and automation code share, over the window table (window_table.h).
//
// Two locks: the window lock guards the window table and every window's state (never held
// while a window procedure runs or while waiting); the kernel lock guards the message
// queues, so that a thread waiting for a message is a platform wait the virtual clock sees.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kobject.h"
#include "ce/window.h"
#include "window/window_table.h"

namespace ce::window {

// Removes a top-level window and its controls; activation moves to its owner.
void Destroy(HWND hwnd);

// Messages the automation posts as input that no program posts.
constexpr UINT kMsgArrow = 0x7FF0;       // up-down arrow: wParam 1 up, lParam held ms
constexpr UINT kMsgSwitchAway = 0x7FF1;  // another program takes the foreground

// ---- Message queues (kernel lock) ------------------------------------------------------

struct Posted {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint64_t seq;
};

struct Sent {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    // Where the sender waits (its own queue's arrivals): it serves messages sent to it
    // meanwhile, and is woken when this one is done.
    ce::kernel::WaitQueue* sender_wakes = nullptr;
};

struct ThreadQueue {
    DWORD thread_id = 0;
    std::deque<Posted> posted;
    std::deque<Sent*> sent;
    ce::kernel::WaitQueue arrivals;  // the owner waits here for a message
    ce::kernel::WaitQueue idle;      // the automation waits here for input to be handled
    bool waiting = false;            // the owner waits with nothing left to handle
    int loop_depth = 0;              // modal loops running on the owner
    int windows = 0;                 // top-level windows of the owner not yet destroyed
    bool alive = true;
    uint64_t next_seq = 0;
    uint64_t taken_seq = 0;
};

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> OwnQueue();
// Counts a top-level window the calling thread has made (Destroy counts it out), so that
// the thread's end looks for windows it left only when it left some.
void CountOwnWindow();
// Posts to the queue of the window's thread; the sequence number, or 0 when nobody takes it.
uint64_t PostTo(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Waits (a platform wait) until the thread has handled every message up to `seq` and
// waits for input again, or has left its modal loops, or has ended.
void Settle(DWORD thread_id, uint64_t seq);

// Runs the window's procedure on the calling thread.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Runs a modal loop for `dialog` on the calling thread until it ends; `before` runs once
// the loop counts as running (to show the dialog), `after` when it has ended (to take the
// dialog down), with false when a WM_QUIT ended it. Returns that flag.
bool RunModal(HWND dialog, const std::function<void()>& before,
              const std::function<void(bool completed)>& after);
// Keyboard handling of dialogs; true when the message was consumed.
bool DialogKey(HWND dialog, const MSG& message);
// Focus order: the first enabled, visible tab stop of the dialog after `from` (from the
// start when `from` is none of its controls), wrapping around; null when there is none.
HWND NextTabStop(HWND dialog, HWND from);

// ---- Shared helpers ------------------------------------------------------------------

// MulDiv with rounding, as dialog units become pixels.
int Scale(int value, int numerator, int denominator);
// A control's rectangle on the screen (window lock held).
RECT ScreenRectLocked(const Window& window);

// The byte span of a loaded resource that `address` points into: how many bytes are left
// in it, or 0 when it is not inside one.
size_t ResourceBytesAt(const void* address);

}  // namespace ce::window
