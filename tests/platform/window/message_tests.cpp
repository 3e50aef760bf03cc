// The window system's core: messages sent and posted across threads, the order of posted
// messages, sent messages served while a thread waits (in SendMessageW and PeekMessageW),
// WM_QUIT through nested modal loops, and the dialog keys Tab, Space and the arrows within
// a group. Each dialog runs ChargeForm's template 201 on a platform thread of its own, with
// a procedure that records the messages it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/resources.h"
#include "ce/window.h"
#include "ce_automation/window_automation.h"

namespace {

using namespace std::chrono_literals;
namespace automation = ce::automation;

// A message the recording procedure ends its dialog on.
constexpr UINT kEnd = WM_APP + 100;

// One message a dialog's procedure was given.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread_id;  // the thread the procedure ran on
    bool operator==(const Seen&) const = default;
};

// A modal dialog on a thread of its own. `handler` may answer a message (its value is the
// procedure's result) or leave it to the procedure's default.
class DialogThread {
  public:
    using Handler = std::function<std::optional<INT_PTR>(HWND, UINT, WPARAM, LPARAM)>;

    DialogThread(LPCDLGTEMPLATEW form, Handler handler)
        : form_(form), handler_(std::move(handler)),
          ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, &thread_id_);
        WaitForSingleObject(ready_, INFINITE);
        // Shown, with its first focus set, once its loop runs.
        while (!automation::Dialog(window_)) Sleep(1);
    }
    ~DialogThread() {
        if (WaitForSingleObject(thread_, 0) == static_cast<DWORD>(WAIT_TIMEOUT))
            PostMessageW(window_, kEnd, 0, 0);
        Join();
        CloseHandle(thread_);
        CloseHandle(ready_);
    }
    DialogThread(const DialogThread&) = delete;
    DialogThread& operator=(const DialogThread&) = delete;

    HWND window() const { return window_; }
    DWORD thread_id() const { return thread_id_; }
    // What DialogBoxIndirectParamW returned, once the thread has ended.
    INT_PTR Join() {
        WaitForSingleObject(thread_, INFINITE);
        return result_;
    }
    std::vector<Seen> seen() const {
        std::lock_guard guard(mutex_);
        return seen_;
    }

  private:
    static DWORD Run(LPVOID parameter) {
        auto* self = static_cast<DialogThread*>(parameter);
        t_current = self;
        self->result_ = DialogBoxIndirectParamW(nullptr, self->form_, nullptr, Procedure, 0);
        return 0;
    }
    static INT_PTR Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        DialogThread* self = t_current;
        if (message == WM_INITDIALOG) {
            self->window_ = hwnd;
            SetEvent(self->ready_);
        }
        if (message >= WM_APP || message == WM_COMMAND) {
            std::lock_guard guard(self->mutex_);
            self->seen_.push_back({message, wParam, GetCurrentThreadId()});
        }
        if (message == kEnd) {
            EndDialog(hwnd, 1);
            return TRUE;
        }
        if (self->handler_)
            if (std::optional<INT_PTR> answer = self->handler_(hwnd, message, wParam, lParam))
                return *answer;
        return message == WM_INITDIALOG ? TRUE : FALSE;
    }

    static thread_local DialogThread* t_current;
    LPCDLGTEMPLATEW form_;
    Handler handler_;
    HANDLE ready_;
    HANDLE thread_ = nullptr;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    INT_PTR result_ = -2;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};
thread_local DialogThread* DialogThread::t_current = nullptr;

class MessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(u"ChargeForm.dll");
        ASSERT_NE(module_, nullptr);
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(201), RT_DIALOG);
        ASSERT_NE(found, nullptr);
        form_ = static_cast<LPCDLGTEMPLATEW>(LoadResource(module_, found));
    }
    void TearDown() override {
        EXPECT_TRUE(automation::Dialogs().empty()) << "a dialog outlived its test";
        if (module_) FreeLibrary(module_);
    }
    std::unique_ptr<DialogThread> Start(DialogThread::Handler handler = {}) {
        return std::make_unique<DialogThread>(form_, std::move(handler));
    }
    static std::vector<automation::ControlInfo> Controls(HWND dialog) {
        const std::optional<automation::DialogInfo> info = automation::Dialog(dialog);
        return info ? info->controls : std::vector<automation::ControlInfo>{};
    }
    static automation::ControlInfo Control(HWND dialog, int id) {
        for (const automation::ControlInfo& c : Controls(dialog))
            if (c.id == id) return c;
        ADD_FAILURE() << "no control " << id;
        return {};
    }
    static int Focused(HWND dialog) {
        for (const automation::ControlInfo& c : Controls(dialog))
            if (c.focused) return c.id;
        return 0;
    }

    ce::clock::VirtualTimeScope clock;
    HMODULE module_ = nullptr;
    LPCDLGTEMPLATEW form_ = nullptr;
};

TEST_F(MessageTest, SentAndPostedMessagesRunOnTheWindowsThreadInTheirOrder) {
    auto d = Start([](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<INT_PTR> {
        if (message == WM_APP) return static_cast<INT_PTR>(wParam + 1);
        return std::nullopt;
    });
    EXPECT_EQ(SendMessageW(d->window(), WM_APP, 41, 0), 42);
    for (WPARAM i = 1; i <= 5; ++i) EXPECT_TRUE(PostMessageW(d->window(), WM_APP + 1, i, 0));
    ASSERT_TRUE(clock.RunUntil([&] { return d->seen().size() == 6; }, 1s));
    const DWORD owner = d->thread_id();
    EXPECT_EQ(d->seen(), (std::vector<Seen>{{WM_APP, 41, owner},
                                            {WM_APP + 1, 1, owner},
                                            {WM_APP + 1, 2, owner},
                                            {WM_APP + 1, 3, owner},
                                            {WM_APP + 1, 4, owner},
                                            {WM_APP + 1, 5, owner}}));
}

// Thread A sends to B, and B, handling it, sends back to A: A serves that message while it
// waits, so both answers come.
TEST_F(MessageTest, TwoThreadsSendingToEachOtherBothGetTheirAnswers) {
    std::atomic<HWND> b_window{nullptr};
    std::atomic<LRESULT> a_got{0};
    auto a = Start([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<INT_PTR> {
        if (message == WM_APP) {
            a_got = SendMessageW(b_window, WM_APP + 1, 0, 0);
            return TRUE;
        }
        if (message == WM_APP + 2) return 42;
        return std::nullopt;
    });
    HWND a_window = a->window();
    auto b = Start([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<INT_PTR> {
        if (message == WM_APP + 1) return SendMessageW(a_window, WM_APP + 2, 0, 0) + 1;
        return std::nullopt;
    });
    b_window = b->window();
    PostMessageW(a->window(), WM_APP, 0, 0);
    ASSERT_TRUE(clock.RunUntil([&] { return a_got != 0; }, 1s));
    EXPECT_EQ(a_got.load(), 43);
    EXPECT_EQ(a->seen(), (std::vector<Seen>{{WM_APP, 0, a->thread_id()},
                                            {WM_APP + 2, 0, a->thread_id()}}));
}

// PeekMessageW handles what was sent to the thread before it hands out a posted message.
TEST_F(MessageTest, PeekMessageServesSentMessagesBeforeAPostedOne) {
    // Read by the test while the dialog's thread runs.
    std::atomic<UINT> peeked{0};
    std::atomic<bool> sent_served{false}, sent_served_first{false};
    auto x = Start([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<INT_PTR> {
        if (message == WM_APP) {
            Sleep(10);  // meanwhile a message is sent to this thread, and another posted
            MSG m{};
            if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) peeked = m.message;
            sent_served_first = sent_served.load();
            return TRUE;
        }
        if (message == WM_APP + 1) {
            sent_served = true;
            return 5;
        }
        return std::nullopt;
    });
    struct Sender {
        HWND to;
        std::atomic<LRESULT> got{0};
    } sender{x->window()};
    PostMessageW(x->window(), WM_APP, 0, 0);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Sender*>(p);
            Sleep(2);
            s->got = SendMessageW(s->to, WM_APP + 1, 0, 0);
            return 0;
        },
        &sender, 0, nullptr);
    clock.RunFor(4ms);
    PostMessageW(x->window(), WM_APP + 2, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(sender.got.load(), 5);
    ASSERT_TRUE(clock.RunUntil([&] { return peeked != 0; }, 1s));
    EXPECT_EQ(peeked.load(), WM_APP + 2u);
    EXPECT_TRUE(sent_served_first);
}

// A WM_QUIT ends the message box's loop and then the dialog's under it: both calls return
// 0 and both windows are gone.
TEST_F(MessageTest, QuitEndsEveryNestedModalLoop) {
    std::atomic<int> box_result{-1};
    auto d = Start([&](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<INT_PTR> {
        if (message == WM_APP) {
            box_result = MessageBoxW(hwnd, u"Nested", u"", MB_OK);
            return TRUE;
        }
        return std::nullopt;
    });
    PostMessageW(d->window(), WM_APP, 0, 0);
    ASSERT_TRUE(clock.RunUntil([] { return automation::FrontMessageBox().has_value(); }, 1s));
    EXPECT_TRUE(PostThreadMessageW(d->thread_id(), WM_QUIT, 3, 0));
    EXPECT_EQ(d->Join(), 0);
    EXPECT_EQ(box_result.load(), 0);
    EXPECT_TRUE(automation::Dialogs().empty());
}

// Tab moves the focus to the next enabled tab stop (the fields are disabled in the
// template), Space clicks the focused button.
TEST_F(MessageTest, TabMovesThroughTheTabStopsAndSpaceClicksTheFocusedButton) {
    auto d = Start();
    const HWND dialog = d->window();
    EXPECT_EQ(Focused(dialog), 1000);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kTab), automation::Result::kOk);
    EXPECT_EQ(Focused(dialog), 1008);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kSpace), automation::Result::kOk);
    EXPECT_TRUE(Control(dialog, 1008).checked);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kTab), automation::Result::kOk);
    EXPECT_EQ(Focused(dialog), IDOK);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kTab), automation::Result::kOk);
    EXPECT_EQ(Focused(dialog), 1000);  // round again
    const std::vector<Seen> seen = d->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_COMMAND));
    EXPECT_EQ(seen[0].wParam, MAKEWPARAM(1008, BN_CLICKED));
}

// The arrow keys move the focus within the radio group, round from its end to its start,
// and select the button they land on; the group's label is passed over, and a button alone
// in its group keeps the focus.
TEST_F(MessageTest, ArrowKeysMoveTheSelectionWithinARadioGroup) {
    auto d = Start();
    const HWND dialog = d->window();
    ASSERT_EQ(Focused(dialog), 1000);
    struct Step {
        automation::Key key;
        int selected;
    };
    const Step steps[] = {{automation::Key::kDown, 1001},  {automation::Key::kRight, 1002},
                          {automation::Key::kDown, 1003},  {automation::Key::kDown, 1000},
                          {automation::Key::kUp, 1003},    {automation::Key::kLeft, 1002}};
    std::vector<Seen> clicks;
    for (const Step& step : steps) {
        ASSERT_EQ(automation::PressKey(dialog, step.key), automation::Result::kOk);
        EXPECT_EQ(Focused(dialog), step.selected);
        for (int id = 1000; id <= 1003; ++id)
            EXPECT_EQ(Control(dialog, id).checked, id == step.selected) << id;
        clicks.push_back({WM_COMMAND, MAKEWPARAM(step.selected, BN_CLICKED), d->thread_id()});
    }
    EXPECT_EQ(d->seen(), clicks);

    ASSERT_EQ(automation::Click(dialog, 1008), automation::Result::kOk);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kDown), automation::Result::kOk);
    EXPECT_EQ(Focused(dialog), 1008);
}

}  // namespace
