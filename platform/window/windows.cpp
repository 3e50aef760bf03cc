// Windows, message queues and activation: SendMessageW and PostMessageW
// across threads, the message loop that modal dialogs and message boxes run, the z-order
// with top-most windows, and the foreground window with its WM_ACTIVATE messages.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce_automation/window_automation.h"
#include "window/window_internal.h"
#include "window/window_table.h"

namespace ce::window {
namespace {

// Message queues by thread id; kernel lock.
std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>>& Queues() {
    // Not freed, because a QueueHolder destroyed late in the program's life still erases its entry
    // here.
    static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>>;
    return *queues;
}

// Returns shared ownership, so a Settle or SendMessageW that found the queue can go on reading it
// after the ending thread has erased it from the map.
std::shared_ptr<ThreadQueue> QueueOfLocked(DWORD thread_id) {
    auto& queues = Queues();
    auto it = queues.find(thread_id);
    return it == queues.end() ? nullptr : it->second;
}

void DestroyWindowsOfThread(DWORD thread_id);

// The calling thread's queue; retired when the thread ends, so that senders and the
// automation never wait for a thread that is gone.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        // The thread is no longer a platform thread here: it looks into the window table
        // (whose lock others wait for as platform threads) only when it left windows.
        bool left_windows = false;
        {
            auto lock = ce::kernel::LockKernel();
            left_windows = queue->windows > 0;
            // The flag, the removal from the map and the release of the waiters happen under one
            // hold of the kernel lock, so no sender can add a message between them that nobody
            // would answer.
            queue->alive = false;
            Queues().erase(queue->thread_id);
            // Senders still waiting get the result their Sent started with, 0. Each Sent lives on
            // its sender's stack, so it must not be touched once this lock is released.
            for (Sent* sent : queue->sent) {
                sent->done = true;
                ce::kernel::NotifyAll(*sent->sender_wakes);
            }
            queue->sent.clear();
            queue->posted.clear();
            ce::kernel::NotifyAll(queue->idle);
        }
        // Runs after the kernel lock is released, since Destroy takes the window lock, then the
        // kernel lock, and may send messages. The queue is out of the map by now, so Destroy finds
        // no window count to lower.
        if (left_windows) DestroyWindowsOfThread(queue->thread_id);
    }
};
thread_local QueueHolder t_queue;

void NotifyIdleLocked(ThreadQueue& q) {
    ce::kernel::NotifyAll(q.idle);
}

// Handles the oldest message sent to the queue's thread, if there is one: its window
// procedure runs without the kernel lock, and the sender is woken with the result. The
// kernel lock is held on entry and on return.
bool ServeOneSent(std::unique_lock<std::mutex>& lock, ThreadQueue& q) {
    if (q.sent.empty()) return false;
    Sent* sent = q.sent.front();
    // Taken off the queue before the lock is released: the window procedure may send or peek and
    // so come back into this function, which must not run the same message twice.
    q.sent.pop_front();
    lock.unlock();
    const LRESULT result = CallProc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    lock.lock();
    // The result is stored before done is set, and both under the lock. As soon as the lock is
    // free the sender may return, and the Sent on its stack is gone with it.
    sent->result = result;
    sent->done = true;
    ce::kernel::NotifyAll(*sent->sender_wakes);
    return true;
}

// Takes the next message for a modal loop, handling sent messages on the way. False for
// WM_QUIT.
bool NextMessage(ThreadQueue& q, Posted* out) {
    // Sent messages go ahead of posted ones, and after each one both queues are looked at again,
    // because its procedure ran without the lock and may have posted or ended something. The
    // thread blocks only when both are empty.
    auto lock = ce::kernel::LockKernel();
    for (;;) {
        if (ServeOneSent(lock, q)) continue;
        if (!q.posted.empty()) {
            *out = q.posted.front();
            q.posted.pop_front();
            // Records how far the loop has got, not that the message is handled; Settle also needs
            // to see the queue waiting again.
            q.taken_seq = out->seq;
            // The message is filled in for WM_QUIT as well, since RunModal reads the exit code
            // from its wParam.
            return out->message != WM_QUIT;
        }
        // Set before the wake-up and under the same lock, so a Settle that is woken finds the flag
        // already true.
        q.waiting = true;
        NotifyIdleLocked(q);
        ce::kernel::BlockOn(lock, q.arrivals, ce::kernel::kNever,
                            "GetMessageW (waiting for input)");
        q.waiting = false;
    }
}

uint64_t PostToQueue(DWORD thread_id, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto lock = ce::kernel::LockKernel();
    std::shared_ptr<ThreadQueue> q = QueueOfLocked(thread_id);
    if (!q || !q->alive) return 0;
    // Numbers start at 1, which leaves 0 free to mean that no queue took the message. They are
    // given out under the kernel lock, so they rise in queue order.
    const uint64_t seq = ++q->next_seq;
    q->posted.push_back({hwnd, message, wParam, lParam, seq});
    ce::kernel::NotifyAll(q->arrivals);
    return seq;
}

void DeliverLocal(const Posted& m) {
    if (!m.hwnd) return;  // a thread message other than WM_QUIT: nothing handles it here
    CallProc(m.hwnd, m.message, m.wParam, m.lParam);
}

// Moves a window to the front of its group: a top-most one to the very front, another behind the
// leading top-most ones. With T1 and T2 top-most and the order T1, T2, A, B, raising B gives T1,
// T2, B, A. The window is removed first, so it is not listed twice.
void BringToFrontLocked(State& s, HWND hwnd, bool topmost) {
    auto& z = s.z_order;
    z.erase(std::remove(z.begin(), z.end(), hwnd), z.end());
    auto it = z.begin();
    if (!topmost)
        while (it != z.end()) {
            auto w = FindLocked(*it);
            if (!w || !w->topmost) break;
            ++it;
        }
    z.insert(it, hwnd);
}

void DestroyWindowsOfThread(DWORD thread_id) {
    // The handles are gathered under the window lock and destroyed after it is released, because
    // Destroy takes that lock itself and also changes the table being walked.
    std::vector<HWND> doomed;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        for (const auto& w : s.table)
            if (w && !w->destroyed && IsTopLevel(w->kind) && w->thread_id == thread_id)
                doomed.push_back(w->hwnd);
    }
    for (HWND hwnd : doomed) Destroy(hwnd);
}

}  // namespace

RECT ScreenRectLocked(const Window& w) {
    if (!w.parent) return w.rect;
    auto parent = FindLocked(w.parent);
    // A control's rectangle is relative to its dialog's client area, and the client area is kept
    // in screen coordinates. With the client area at left 13, a control at left 10 is at 23 on the
    // screen.
    const LONG dx = parent ? parent->client.left : 0, dy = parent ? parent->client.top : 0;
    return RECT{w.rect.left + dx, w.rect.top + dy, w.rect.right + dx, w.rect.bottom + dy};
}

int Scale(int value, int numerator, int denominator) {
    // The product is formed in 64 bits so that it cannot overflow an int. Halves round away from
    // zero: 7 * 6 / 4 is 10.5 and gives (42 + 2) / 4 = 11, and -7 gives -11. The denominator must
    // not be zero.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : -((-product + half) / denominator));
}

// Works in three steps: the records leave the table under the window lock, the owning thread's
// count drops under the kernel lock, and listeners and the newly active owner are told with
// neither lock held. The local shared pointer keeps the record readable after its slot is emptied.
void Destroy(HWND hwnd) {
    HWND activate = nullptr;
    DWORD owner_thread = 0;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        // A second call for the same handle ends here, so the window is not counted out twice.
        if (!w) return;
        owner_thread = w->thread_id;
        for (HWND child : w->children) {
            auto c = FindLocked(child);
            if (!c) continue;
            // The flag is for code that still holds a shared pointer to the record; removal from
            // the table only stops new lookups.
            c->destroyed = true;
            RemoveLocked(child);
        }
        w->destroyed = true;
        RemoveLocked(hwnd);
        s.z_order.erase(std::remove(s.z_order.begin(), s.z_order.end(), hwnd), s.z_order.end());
        if (s.foreground == hwnd) {
            s.foreground = nullptr;
            auto owner = FindLocked(w->owner);
            // A disabled or hidden owner does not get the activation, and then no window is in the
            // foreground. Code that disabled the owner for a modal window must enable it before
            // destroying that window.
            if (owner && IsTopLevel(owner->kind) && owner->visible && owner->enabled) {
                s.foreground = owner->hwnd;
                activate = owner->hwnd;
            }
        }
    }
    {
        auto lock = ce::kernel::LockKernel();
        // There is no queue when the thread has already ended or when no thread handles the
        // window.
        if (std::shared_ptr<ThreadQueue> q = QueueOfLocked(owner_thread)) --q->windows;
    }
    Changed();
    if (activate) SendMessageW(activate, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
}

std::shared_ptr<ThreadQueue> OwnQueue() {
    // Needs no lock, because t_queue belongs to the calling thread. The kernel lock below is for
    // the shared map.
    if (!t_queue.queue) {
        const DWORD id = GetCurrentThreadId();
        auto q = std::make_shared<ThreadQueue>();
        q->thread_id = id;
        auto lock = ce::kernel::LockKernel();
        Queues()[id] = q;
        t_queue.queue = q;
    }
    return t_queue.queue;
}

void CountOwnWindow() {
    std::shared_ptr<ThreadQueue> q = OwnQueue();
    auto lock = ce::kernel::LockKernel();
    ++q->windows;
}

uint64_t PostTo(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Find has released the window lock by the time PostToQueue takes the kernel lock, so the two
    // are not held together.
    auto w = Find(hwnd);
    if (!w || w->thread_id == 0) return 0;
    return PostToQueue(w->thread_id, hwnd, message, wParam, lParam);
}

void Settle(DWORD thread_id, uint64_t seq) {
    auto lock = ce::kernel::LockKernel();
    std::shared_ptr<ThreadQueue> q = QueueOfLocked(thread_id);
    if (!q) return;
    // Having taken the message is not enough, since its procedure may still be running. After
    // message 5 is taken, taken_seq is 5 but waiting stays false until the loop comes back and
    // finds both queues empty. Leaving the outermost loop or ending the thread also ends the wait.
    while (q->alive && q->loop_depth > 0 &&
           !(q->taken_seq >= seq && q->waiting && q->sent.empty() && q->posted.empty()))
        ce::kernel::BlockOn(lock, q->idle, ce::kernel::kNever,
                            "window automation (waiting for the dialog to take the input)");
}

bool RunModal(HWND dialog, const std::function<void()>& before,
              const std::function<void(bool completed)>& after) {
    std::shared_ptr<ThreadQueue> q = OwnQueue();
    {
        auto lock = ce::kernel::LockKernel();
        // Raised before the dialog is shown, so that a Settle made as soon as the dialog can be
        // seen waits for this loop instead of returning at once.
        ++q->loop_depth;
    }
    if (before) before();
    bool quit = false;
    WPARAM quit_code = 0;
    for (;;) {
        {
            // Looked up afresh on each pass, because any message handled in the last one may have
            // ended or destroyed the dialog.
            auto w = Find(dialog);
            if (!w || w->ended) break;
        }
        Posted m{};
        if (!NextMessage(*q, &m)) {
            quit = true;
            quit_code = m.wParam;
            break;
        }
        const MSG msg{m.hwnd, m.message, m.wParam, m.lParam, 0, {0, 0}};
        // Dialog keys are tried first; a message consumed there does not reach the window
        // procedure.
        if (DialogKey(dialog, msg)) continue;
        DeliverLocal(m);
    }
    // The dialog is gone before the loop counts as left, so that whoever waits for the
    // input to be handled finds it gone.
    if (after) after(!quit);
    {
        auto lock = ce::kernel::LockKernel();
        // The wake-up has to follow the change: a waiting Settle tests loop_depth only when it is
        // woken.
        --q->loop_depth;
        NotifyIdleLocked(*q);
    }
    // The loop of the caller sees the WM_QUIT too.
    if (quit) PostQuitMessage(static_cast<int>(quit_code));
    return !quit;
}

}  // namespace ce::window

using namespace ce::window;

CE_EXPORT HWND GetDesktopWindow() {
    return TheState().desktop;
}

CE_EXPORT int GetSystemMetrics(int index) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    switch (index) {
        case SM_CXSCREEN:
            return s.screen_width;
        case SM_CYSCREEN:
            return s.screen_height;
        case SM_CYCAPTION:
            return 18;
        case SM_CXBORDER:
        case SM_CYBORDER:
            return 1;
        case SM_CXDLGFRAME:
        case SM_CYDLGFRAME:
            return 3;
        default:
            return 0;
    }
}

// Runs the procedure directly for a window of the calling thread. For another thread's window it
// queues a Sent, wakes that thread and blocks until the answer is stored. An unknown handle sets
// the last error and gives 0.
CE_EXPORT LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    ce::kernel::SchedulingPoint();
    auto w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->thread_id == 0) return 0;  // the desktop and other programs' windows
    const DWORD me = GetCurrentThreadId();
    if (w->thread_id == me) return CallProc(hwnd, message, wParam, lParam);
    // While it waits the sender handles what is sent to it, so that two threads sending to
    // each other both get their answers. A thread without a queue has no window, and so
    // nothing sent to it.
    const std::shared_ptr<ThreadQueue> own = t_queue.queue;
    // Used only by a sender that has no queue of its own to wait on.
    ce::kernel::WaitQueue answered;
    // Can live on the stack because, once it is queued, this function does not return before done
    // is set.
    Sent sent;
    sent.hwnd = hwnd;
    sent.message = message;
    sent.wParam = wParam;
    sent.lParam = lParam;
    sent.sender_wakes = own ? &own->arrivals : &answered;
    auto lock = ce::kernel::LockKernel();
    std::shared_ptr<ThreadQueue> q = QueueOfLocked(w->thread_id);
    // Nothing is queued for a thread that has ended, as no one would ever set done.
    if (!q || !q->alive) return 0;
    q->sent.push_back(&sent);
    ce::kernel::NotifyAll(q->arrivals);
    // The arrivals queue is also notified for posted messages and for messages sent to this
    // thread, so each wake-up checks done again. If A sends to B and B's procedure sends to A, A
    // serves that message here, B gets its answer and finishes, and A's own message is then done.
    while (!sent.done) {
        if (own && ServeOneSent(lock, *own)) continue;
        ce::kernel::BlockOn(lock, *sent.sender_wakes, ce::kernel::kNever, "SendMessageW");
    }
    return sent.result;
}

CE_EXPORT BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    ce::kernel::SchedulingPoint();
    if (!hwnd) {
        // Creates the queue if need be, so that a message posted to the calling thread itself has
        // somewhere to go.
        OwnQueue();
        return PostToQueue(GetCurrentThreadId(), nullptr, message, wParam, lParam) ? TRUE : FALSE;
    }
    auto w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->thread_id == 0) return TRUE;  // nobody reads it
    return PostToQueue(w->thread_id, hwnd, message, wParam, lParam) ? TRUE : FALSE;
}

CE_EXPORT BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
    // Also fails for a running thread that has no queue yet; one is made the first time the thread
    // calls something that uses OwnQueue.
    if (!PostToQueue(thread_id, nullptr, message, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

CE_EXPORT void PostQuitMessage(int exit_code) {
    OwnQueue();
    // The quit is an ordinary entry in the queue, so messages posted before it are still taken
    // first.
    PostToQueue(GetCurrentThreadId(), nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
}

// Does not block, and the window and message range arguments are ignored: the oldest posted
// message is the one reported.
CE_EXPORT BOOL PeekMessageW(LPMSG message, HWND, UINT, UINT, UINT remove) {
    std::shared_ptr<ThreadQueue> q = OwnQueue();
    auto lock = ce::kernel::LockKernel();
    // Messages sent to the thread are handled first, as they are by every message call.
    while (ServeOneSent(lock, *q)) {
    }
    if (q->posted.empty()) return FALSE;
    // A reference into the queue, so the message is copied out and its number read before
    // pop_front ends its life.
    const Posted& m = q->posted.front();
    if (message) *message = MSG{m.hwnd, m.message, m.wParam, m.lParam, 0, {0, 0}};
    // Without PM_REMOVE the message stays first in the queue and taken_seq does not move, so
    // Settle does not count it as taken.
    if (remove & PM_REMOVE) {
        q->taken_seq = m.seq;
        q->posted.pop_front();
    }
    return TRUE;
}

CE_EXPORT BOOL GetMessageW(LPMSG message, HWND, UINT, UINT) {
    std::shared_ptr<ThreadQueue> q = OwnQueue();
    {
        auto lock = ce::kernel::LockKernel();
        // Counts the call as a running loop while it waits, in the same way as RunModal.
        ++q->loop_depth;
    }
    Posted m{};
    const bool more = NextMessage(*q, &m);
    {
        auto lock = ce::kernel::LockKernel();
        --q->loop_depth;
    }
    // Filled in for WM_QUIT too, so the caller can read the exit code from wParam when FALSE is
    // returned.
    if (message) *message = MSG{m.hwnd, m.message, m.wParam, m.lParam, 0, {0, 0}};
    return more ? TRUE : FALSE;
}

CE_EXPORT BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

CE_EXPORT LRESULT DispatchMessageW(const MSG* message) {
    if (!message || !message->hwnd) return 0;
    // Going through SendMessageW means that a message for another thread's window runs on that
    // thread, and this call waits for it.
    return SendMessageW(message->hwnd, message->message, message->wParam, message->lParam);
}

CE_EXPORT BOOL IsDialogMessageW(HWND dialog, LPMSG message) {
    return message && DialogKey(dialog, *message) ? TRUE : FALSE;
}

CE_EXPORT HWND GetForegroundWindow() {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    return s.foreground;
}

// The target is settled and made foreground under the window lock, and the WM_ACTIVATE messages go
// out after it is released, first to the window losing the activation and then to the one gaining
// it.
CE_EXPORT BOOL SetForegroundWindow(HWND hwnd) {
    HWND old = nullptr, target = nullptr;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A control stands for its dialog, since only whole windows are activated.
        if (w->parent) w = FindLocked(w->parent);
        if (!w) return FALSE;
        // A disabled window under a modal box of its own hands the activation to the box.
        if (!w->enabled)
            for (HWND candidate : s.z_order) {
                auto popup = FindLocked(candidate);
                if (popup && popup->owner == w->hwnd && popup->enabled && popup->visible) {
                    w = popup;
                    break;
                }
            }
        target = w->hwnd;
        // No listener is told and no message is sent when nothing changes.
        if (s.foreground == target) return TRUE;
        old = s.foreground;
        s.foreground = target;
        // The desktop and the other program can be in the foreground but have no place in the
        // z-order.
        if (IsTopLevel(w->kind)) BringToFrontLocked(s, target, w->topmost);
    }
    Changed();
    if (old)
        SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0),
                     reinterpret_cast<LPARAM>(target));
    // The old window's procedure has just run and may have moved the foreground elsewhere; the
    // target is then not told that it is active.
    if (GetForegroundWindow() == target)
        SendMessageW(target, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(old));
    return TRUE;
}

CE_EXPORT BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy,
                            UINT flags) {
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w || w->kind == Kind::kDesktop || w->kind == Kind::kOtherProgram) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        const LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
        // The client area's offset from the window's corner is noted before the rectangle changes,
        // so that the frame keeps its thickness below.
        const LONG client_dx = w->client.left - w->rect.left,
                   client_dy = w->client.top - w->rect.top;
        const LONG client_w = w->client.right - w->client.left;
        const LONG client_h = w->client.bottom - w->client.top;
        RECT r = w->rect;
        if (!(flags & SWP_NOMOVE)) {
            r.left = x;
            r.top = y;
        }
        const LONG new_w = (flags & SWP_NOSIZE) ? width : cx;
        const LONG new_h = (flags & SWP_NOSIZE) ? height : cy;
        r.right = r.left + new_w;
        r.bottom = r.top + new_h;
        w->rect = r;
        if (IsTopLevel(w->kind)) {
            // The client area moves with the window and grows by as much as the window does. A
            // window at 10 to 110 across with its client area at 13 to 107, moved to 20 and
            // widened to 120, gets a client area from 23 to 20 + 3 + 94 + 20 = 137, still 3 short
            // of the right edge at 140.
            w->client = RECT{r.left + client_dx, r.top + client_dy,
                             r.left + client_dx + client_w + (new_w - width),
                             r.top + client_dy + client_h + (new_h - height)};
            // The top-most flag is updated first, because BringToFrontLocked uses it to pick the
            // group. HWND_NOTOPMOST therefore puts the window at the front of the ordinary ones.
            if (!(flags & SWP_NOZORDER)) {
                if (insert_after == HWND_TOPMOST)
                    w->topmost = true;
                else if (insert_after == HWND_NOTOPMOST)
                    w->topmost = false;
                if (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST ||
                    insert_after == HWND_TOP)
                    BringToFrontLocked(s, hwnd, w->topmost);
            }
        }
    }
    Changed();
    return TRUE;
}

namespace {

// GetWindowRect (in screen coordinates) and GetClientRect (from 0, 0); the desktop's
// rectangle is the screen either way.
BOOL RectOf(HWND hwnd, LPRECT rect, bool client) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto w = FindLocked(hwnd);
    if (!w || !rect) {
        // A bad handle is reported ahead of a null rectangle when both are wrong.
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->kind == Kind::kDesktop)
        *rect = RECT{0, 0, s.screen_width, s.screen_height};
    else if (!client)
        *rect = ScreenRectLocked(*w);
    else if (IsTopLevel(w->kind))
        *rect = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    else
        *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

}  // namespace

CE_EXPORT BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    return RectOf(hwnd, rect, false);
}

CE_EXPORT BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    return RectOf(hwnd, rect, true);
}

CE_EXPORT BOOL IsWindow(HWND hwnd) {
    return Find(hwnd) ? TRUE : FALSE;
}

CE_EXPORT BOOL IsWindowVisible(HWND hwnd) {
    auto w = Find(hwnd);
    return w && w->visible ? TRUE : FALSE;
}

CE_EXPORT BOOL IsWindowEnabled(HWND hwnd) {
    auto w = Find(hwnd);
    return w && w->enabled ? TRUE : FALSE;
}

// Returns whether the window was disabled before the call, not whether the call succeeded.
// Listeners and the window hear of it only when the state really changes.
CE_EXPORT BOOL EnableWindow(HWND hwnd, BOOL enable) {
    bool was_disabled = false, changed = false;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was_disabled = !w->enabled;
        changed = w->enabled != (enable != FALSE);
        w->enabled = enable != FALSE;
        // A disabled control gives up the focus.
        if (!w->enabled && w->parent)
            if (auto dialog = FindLocked(w->parent); dialog && dialog->focus == hwnd)
                dialog->focus = nullptr;
    }
    if (changed) {
        // Both calls come after the window lock is released, since listeners and the window
        // procedure may look up windows themselves.
        Changed();
        SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    }
    return was_disabled ? TRUE : FALSE;
}

namespace ce::automation {

void SetScreenSize(int width, int height) {
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        s.screen_width = width;
        s.screen_height = height;
    }
    // Told to the listeners after the lock is released, as Changed requires.
    Changed();
}

}  // namespace ce::automation
