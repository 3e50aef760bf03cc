// The battery setup dialog in the booted handheld: the gauge asks for the charge level
// (ChargeForm 2), CellWatch's dialog host shows ChargeForm's template, and the tests use
// it through the window system's automation as a person would.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/power.h"
#include "ce/registry.h"
#include "ce/resources.h"
#include "ce/strings.h"
#include "ce_automation/dialog_template.h"
#include "ce_automation/window_automation.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

namespace automation = ce::automation;
using automation::ControlInfo;
using automation::DialogInfo;
using automation::Result;

// Added by the fixture's constructor, so the value is in the registry text before any test boots.
// RegistryDword reads the gauge's saved values back from the same key.
constexpr char kDialogForm[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"ChargeForm\"=dword:00000002\n";
// Compared whole with the message box. One text covers both fields, so a refused charge and a
// refused capacity show the same words.
constexpr char16_t kInvalidInputText[] =
    u"Please enter a charge from 0 to 100 % and a capacity from 1000 to 5000 mAh.";

using Calls = std::vector<std::string>;

// "BAT1:" as the dialog reaches it: the driver's device behind a recorder of every open,
// control code (with a 4-byte input's value and the output size) and close, in order.
class TracedBattery : public ce::devices::StreamDevice {
  public:
    // Shares ownership of the driver's device, so the device outlives its own registration for as
    // long as the recorder exists.
    explicit TracedBattery(std::shared_ptr<ce::devices::StreamDevice> driver)
        : driver_(std::move(driver)) {}

    // The calls since the last Take.
    Calls Take() {
        // Record takes the same lock, so a test can collect the calls while another thread is
        // inside the device.
        std::lock_guard guard(mutex_);
        // The list is handed over and emptied in one locked step: a call that arrives meanwhile
        // lands in the next Take, neither lost nor reported twice.
        return std::exchange(calls_, {});
    }

    // The driver's open context is returned unchanged, so Close and IOControl can pass it straight
    // back to the driver.
    DWORD_PTR Open(DWORD access, DWORD share_mode) override {
        // Folds the flags into the text. Read and write access with both kinds of sharing gives
        // plain "open"; any other combination gives a string that no expected list contains, so
        // the comparison fails.
        Record(access == (GENERIC_READ | GENERIC_WRITE) &&
                       share_mode == (FILE_SHARE_READ | FILE_SHARE_WRITE)
                   ? "open"
                   : "open with other access or sharing");
        return driver_->Open(access, share_mode);
    }
    BOOL Close(DWORD_PTR open_context) override {
        Record("close");
        return driver_->Close(open_context);
    }
    BOOL IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                   DWORD out_size, DWORD* returned) override {
        // Builds the text that the expected lists are written in. Code 4 with the 4-byte value 5
        // and no output becomes "code 4 in 5"; code 1 with no input and a 4-byte output becomes
        // "code 1 out 4".
        std::string call = "code " + std::to_string(code);
        // The value is read only from a non-null input of exactly four bytes. Other inputs record
        // just their size, and a call with neither pointer nor size adds nothing.
        if (in && in_size == sizeof(DWORD)) {
            DWORD value = 0;
            // Copied bytewise because a caller's byte buffer need not be aligned for a DWORD.
            std::memcpy(&value, in, sizeof value);
            call += " in " + std::to_string(value);
        } else if (in || in_size) {
            call += " in " + std::to_string(in_size) + " bytes";
        }
        if (out || out_size) call += " out " + std::to_string(out_size);
        // Recorded before the driver runs, so the list keeps the order of arrival and includes
        // calls that the driver refuses. Record has released the lock by the time the driver is
        // called.
        Record(call);
        return driver_->IOControl(open_context, code, in, in_size, out, out_size, returned);
    }

  private:
    void Record(std::string call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }

    std::shared_ptr<ce::devices::StreamDevice> driver_;
    std::mutex mutex_;
    Calls calls_;
};

// Tests call BootWithScreen first, then TraceBattery if they need the recorder, then
// WaitForDialog, whose window handle the other helpers take.
class SetupDialogTest : public CellWatchTest {
  protected:
    SetupDialogTest() { AddReg(kDialogForm); }

    void BootWithScreen(int width, int height) {
        // Captures by value because the function stays in setup.board after this call has
        // returned.
        setup.board = [width, height](sim::BoardDescription& d) {
            d.screen_width = width;
            d.screen_height = height;
        };
        // A fatal failure here leaves only this helper; the calling test carries on with its next
        // line.
        ASSERT_TRUE(Boot());
    }

    // Puts the recorder in front of the driver's "BAT1:" for every open from now on (the
    // test's own handle stays on the driver).
    std::shared_ptr<TracedBattery> TraceBattery() {
        // Needs the fixture's open device handle, so it runs after the boot. The lookup yields the
        // device object behind that handle, which the recorder then wraps.
        ce::devices::OpenDeviceInfo open;
        EXPECT_TRUE(ce::devices::LookupOpenDevice(device, &open));
        auto traced = std::make_shared<TracedBattery>(open.device);
        // The name is taken from the driver and given to the recorder. The driver object itself
        // survives through open.device and then through the recorder's pointer.
        EXPECT_TRUE(ce::devices::UnregisterDevice(u"BAT1:"));
        EXPECT_TRUE(ce::devices::RegisterDevice(u"BAT1:", traced));
        return traced;
    }

    static std::optional<DialogInfo> SetupDialog() {
        // Skips message boxes, so the box that explains invalid input is not mistaken for the
        // setup dialog.
        for (DialogInfo& d : automation::Dialogs())
            if (!d.message_box) return d;
        return std::nullopt;
    }

    // Waits for the gauge's first cycle to ask and the dialog to come up.
    HWND WaitForDialog() {
        // Gives up after 10 seconds with a non-fatal failure, and the function then returns null.
        EXPECT_TRUE(RunUntil([] { return SetupDialog().has_value(); }, 10s));
        // Looked up again because the condition above reports only that a dialog exists, not which
        // one.
        auto d = SetupDialog();
        return d ? d->window : nullptr;
    }

    // Takes a new look at the dialog on each call, so a ControlInfo kept from before a click shows
    // the old state. Fetch it again after input.
    static ControlInfo Control(HWND dialog, int id) {
        auto d = automation::Dialog(dialog);
        if (d)
            for (const ControlInfo& c : d->controls)
                if (c.id == id) return c;
        // A missing control fails the test here. Without that, the empty ControlInfo returned
        // below would pass for a control that is merely unchecked or disabled.
        ADD_FAILURE() << "no control " << id;
        return {};
    }
    static std::u16string Text(HWND dialog, int id) { return Control(dialog, id).text; }

    // For codes with no input and a 4-byte answer. Callers mask the result down to the part they
    // compare: the low byte for percent and vehicle mode, the low word for capacity.
    DWORD Gauge(DWORD code) {
        DWORD value = 0, returned = 0;
        EXPECT_TRUE(Ioctl(code, nullptr, 0, &value, sizeof value, &returned));
        return value;
    }
    bool Calibrated() {
        GaugeStatusRecord status{};
        DWORD returned = 0;
        EXPECT_TRUE(Ioctl(GAUGE_GET_STATUS, nullptr, 0, &status, sizeof status, &returned));
        return (status.Flags & kStatusCalibrated) != 0;
    }
    // Returns 0 when the key or the value is missing, so only a non-zero result proves that
    // something was saved. The tests look for 1 and 3000.
    static DWORD RegistryDword(const char16_t* name) {
        HKEY key = nullptr;
        DWORD value = 0, size = sizeof value;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &key) == 0) {
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
            RegCloseKey(key);
        }
        return value;
    }
};

// The template the dialog host must have chosen, read from ChargeForm itself.
automation::DialogTemplate ChargeFormTemplate(WORD id) {
    automation::DialogTemplate form;
    HMODULE module = LoadLibraryW(u"ChargeForm.dll");
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_DIALOG);
    std::string error;
    // Parsed while the module is still loaded, because the resource bytes lie in its image and go
    // away with FreeLibrary. EXPECT is used since ASSERT needs a function that returns void.
    EXPECT_TRUE(automation::ParseDialogTemplate(LoadResource(module, found),
                                                SizeofResource(module, found), &form, &error))
        << error;
    FreeLibrary(module);
    return form;
}

TEST_F(SetupDialogTest, TemplateFollowsTheScreenShapeAndTheDialogIsCentredOnTop) {
    // Template 201 is expected on the screen that is wider than high, 202 on the upright ones. The
    // square 240 x 240 screen counts as upright.
    struct {
        int width, height;
        WORD expected;
        bool made_for;      // a screen the template is laid out for
        bool odd_overhang;  // the window is an odd number of pixels higher than the screen
    } const cases[] = {{320, 240, 201, true, false},
                       {240, 320, 202, true, false},
                       {240, 240, 202, false, false},
                       {240, 293, 202, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Screen size is fixed at boot, so each case boots its own handheld and shuts it down at
        // the end of the round.
        BootWithScreen(c.width, c.height);
        HWND dialog = WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        const DialogInfo d = *automation::Dialog(dialog);
        const automation::DialogTemplate form = ChargeFormTemplate(c.expected);
        // Template sizes are in dialog units: a quarter of the base width across, an eighth of the
        // base height down. Adding half the divisor rounds to the nearest pixel. With cx 150 and
        // base_x 7, 1050 + 2 = 1052, and 1052 / 4 gives 263 for the exact 262.5.
        EXPECT_EQ(d.client.right - d.client.left, (form.cx * d.base_x + 2) / 4);
        EXPECT_EQ(d.client.bottom - d.client.top, (form.cy * d.base_y + 4) / 8);
        const LONG w = d.screen.right - d.screen.left, h = d.screen.bottom - d.screen.top;
        // Centring is checked on the whole window, frame and title included, not on the client
        // area measured above.
        EXPECT_EQ(d.screen.left, (c.width - w) / 2);
        // The halves are truncated toward zero: one pixel too high puts the top at 0, not -1.
        EXPECT_EQ(d.screen.top, (c.height - h) / 2);
        // Checks that the case still tests what it is for. With an overhang of 1, -1 / 2 is 0 when
        // truncated but -1 when rounded down; with an overhang of 2 both give -1, and the check
        // above could not tell them apart.
        if (c.odd_overhang) {
            ASSERT_LT(c.height - h, 0);
            ASSERT_NE((c.height - h) % 2, 0);
        }
        // On the other two screens the window may reach past the edges, so only its centring is
        // checked there.
        if (c.made_for) {  // the layout fits the screen
            EXPECT_GE(d.screen.left, 0);
            EXPECT_GE(d.screen.top, 0);
            EXPECT_LE(d.screen.right, c.width);
            EXPECT_LE(d.screen.bottom, c.height);
        }
        EXPECT_TRUE(d.topmost);
        EXPECT_TRUE(d.active);
        EXPECT_EQ(d.title, u"Battery setup");
        // Shutting down with the dialog open ends it.
        Shutdown();
        EXPECT_TRUE(automation::Dialogs().empty());
    }
}

TEST_F(SetupDialogTest, OpensWithTheGaugeValuesAndTheSavedChargeSelected) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    EXPECT_EQ(Text(dialog, 1004), u"50");  // the saved charge's level: half the pack
    EXPECT_EQ(Text(dialog, 1006), u"4000");
    EXPECT_TRUE(Control(dialog, 1000).checked);
    // 1000 to 1003 are the radio choices; 1008 is the separate vehicle mode box, off in this
    // registry.
    for (int id : {1001, 1002, 1003, 1008}) EXPECT_FALSE(Control(dialog, id).checked) << id;
    // Both number fields and their arrows stay disabled until the custom choice 1003 is selected.
    for (int id : {1004, 1005, 1006, 1007}) EXPECT_FALSE(Control(dialog, id).enabled) << id;
    const ControlInfo charge = Control(dialog, 1005), capacity = Control(dialog, 1007);
    EXPECT_EQ(charge.range_min, 0);
    EXPECT_EQ(charge.range_max, 100);
    // The buddy is the field whose number the arrows change: 1005 drives 1004, and 1007 drives
    // 1006.
    EXPECT_EQ(charge.buddy_id, 1004);
    EXPECT_EQ(capacity.range_min, 1000);
    EXPECT_EQ(capacity.range_max, 5000);
    EXPECT_EQ(capacity.buddy_id, 1006);
    // Fatal on a mismatch because the next lines index the list.
    // CapacityArrowsStepAndAccelerateWithinTheRange relies on these steps: 200 from the second
    // second on, 500 later.
    ASSERT_EQ(capacity.acceleration.size(), 3u);
    EXPECT_EQ(capacity.acceleration[1].nSec, 2u);
    EXPECT_EQ(capacity.acceleration[1].nInc, 200u);
    EXPECT_EQ(capacity.acceleration[2].nInc, 500u);
}

TEST_F(SetupDialogTest, ASavedChargeAbove100PercentShowsFifty) {
    // 800 x 3000 units: the saved charge reads as 200 percent.
    AddReg(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"Charge\"=dword:00249f00\n"
        "\"Capacity\"=dword:00000bb8\n\"Vehicle\"=dword:00000001\n");
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    // 0x249f00 is 2,400,000 units. At 3000 mAh a full pack is 1,200,000 units, which makes 200
    // percent, a number that still fits the byte kept by the mask.
    EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 200u);
    // An impossible level is replaced by 50, not cut to the range's upper end of 100.
    EXPECT_EQ(Text(dialog, 1004), u"50");
    EXPECT_EQ(Text(dialog, 1006), u"3000");
    EXPECT_TRUE(Control(dialog, 1008).checked);
}

// Each message that reaches the gauge opens "BAT1:", sends its codes in order and closes
// it again; the others leave the device alone.
TEST_F(SetupDialogTest, EachMessageOpensTheBatteryForItsOwnCodesAndClosesIt) {
    BootWithScreen(240, 320);
    // The recorder must be in front before the dialog first opens the device, or the opening reads
    // would be missing from the list below.
    auto traced = TraceBattery();
    HWND dialog = WaitForDialog();
    // All three values are read through a single open. Take also clears the list, so the first
    // step starts from nothing.
    EXPECT_EQ(traced->Take(),
              (Calls{"open", "code 1 out 4", "code 5 out 4", "code 3 out 4", "close"}));
    // The steps run in this order on one dialog, and each builds on the state the one before left.
    // Only the last may close it.
    struct {
        const char* what;
        std::function<void()> input;
        Calls expected;
    } const steps[] = {
        {"vehicle mode on", [&] { automation::Click(dialog, 1008); },
         {"open", "code 2 in 1", "close"}},
        {"vehicle mode off", [&] { automation::Click(dialog, 1008); },
         {"open", "code 2 in 0", "close"}},
        {"a preset and the custom choice", [&] {
             // Ends on the custom choice, which enables the number fields that the later steps
             // type into.
             automation::Click(dialog, 1001);
             automation::Click(dialog, 1003);
         }, {}},
        {"OK with a capacity out of range", [&] {
             // 999 is just below the minimum of 1000. The box must be dismissed within the step,
             // as the dialog takes no input while it is up.
             automation::TypeText(dialog, 1006, u"999");
             automation::Click(dialog, IDOK);
             if (auto box = automation::FrontMessageBox())
                 automation::Click(box->window, IDOK);
             else
                 ADD_FAILURE() << "no message box";
         }, {}},
        {"escape and cancel", [&] {
             automation::PressKey(dialog, automation::Key::kEscape);
             automation::Close(dialog);
         }, {}},
        {"OK with capacity and charge", [&] {
             // The charge goes out as typed, 5, although it is below the gauge's minimum: the
             // gauge raises it, not the dialog.
             automation::TypeText(dialog, 1006, u"3000");
             automation::TypeText(dialog, 1004, u"5");
             automation::Click(dialog, IDOK);
         }, {"open", "code 6 in 3000", "code 4 in 5", "close"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.input();
        // Compares the complete list, so an extra open, a missing close or a changed order fails
        // the step that caused it.
        EXPECT_EQ(traced->Take(), step.expected);
    }
    EXPECT_FALSE(automation::Dialog(dialog).has_value());
}

TEST_F(SetupDialogTest, OkSendsTheCodeOfTheChosenPreset) {
    // 1000 sends a code without any value, while the two presets send their percentage. None of
    // the three sends the capacity, which goes out with the custom choice.
    struct {
        int radio;
        Calls expected;
    } const cases[] = {
        {1000, {"open", "code 7", "close"}},
        {1001, {"open", "code 4 in 100", "close"}},
        {1002, {"open", "code 4 in 10", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radio);
        // A valid OK closes the dialog, so each choice needs a fresh boot to bring it up again.
        BootWithScreen(240, 320);
        auto traced = TraceBattery();
        HWND dialog = WaitForDialog();
        ASSERT_EQ(automation::Click(dialog, c.radio), Result::kOk);
        // Drops the reads made while the dialog opened, leaving only what OK sends.
        traced->Take();
        ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
        EXPECT_EQ(traced->Take(), c.expected);
        EXPECT_FALSE(automation::Dialog(dialog).has_value());
        Shutdown();
    }
}

TEST_F(SetupDialogTest, InvalidInputIsClampedShownAndExplainedAndTheDialogStays) {
    BootWithScreen(320, 240);
    HWND dialog = WaitForDialog();
    // Typing needs enabled fields, and only the custom choice enables them.
    ASSERT_EQ(automation::Click(dialog, 1003), Result::kOk);
    EXPECT_TRUE(Control(dialog, 1004).enabled);
    EXPECT_TRUE(Control(dialog, 1007).enabled);
    // Numbers outside the range are moved to the nearer end: 101 to 100, 999 to 1000, 5001 to
    // 5000. An empty capacity becomes 1000, but an empty charge stays empty; both are still
    // refused.
    struct {
        const char16_t* charge;
        const char16_t* capacity;
        const char16_t* charge_after;
        const char16_t* capacity_after;
    } const cases[] = {
        {u"101", u"4000", u"100", u"4000"},
        {u"50", u"999", u"50", u"1000"},
        {u"50", u"", u"50", u"1000"},
        {u"50", u"5001", u"50", u"5000"},
        {u"", u"3000", u"", u"3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "charge \"" << ce::ToUtf8(c.charge) << "\" capacity \""
                                        << ce::ToUtf8(c.capacity) << "\"");
        // Both fields are typed anew in each case, so a number corrected in the last round cannot
        // carry over into this one.
        ASSERT_EQ(automation::TypeText(dialog, 1004, c.charge), Result::kOk);
        ASSERT_EQ(automation::TypeText(dialog, 1006, c.capacity), Result::kOk);
        ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
        auto box = automation::FrontMessageBox();
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(box->message, kInvalidInputText);
        EXPECT_EQ(box->title, u"");
        EXPECT_TRUE(box->active);
        // Read while the box is still open: the corrected numbers are already visible behind it.
        EXPECT_EQ(Text(dialog, 1004), c.charge_after);
        EXPECT_EQ(Text(dialog, 1006), c.capacity_after);
        // The dialog waits for the box: it takes no input until the box is dismissed.
        EXPECT_EQ(automation::Click(dialog, 1001), Result::kDisabled);
        // Dismissing the box must hand activation back to the same dialog, ready for the next
        // case.
        ASSERT_EQ(automation::Click(box->window, IDOK), Result::kOk);
        EXPECT_FALSE(automation::FrontMessageBox().has_value());
        ASSERT_TRUE(automation::Dialog(dialog).has_value());
        EXPECT_TRUE(automation::Dialog(dialog)->active);
    }
    EXPECT_FALSE(Calibrated());  // nothing was sent
    // A number field takes digits only.
    EXPECT_EQ(automation::TypeText(dialog, 1006, u"12a"), Result::kRefused);
}

TEST_F(SetupDialogTest, LowSendsTenPercentAndCalibratesTheGauge) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    EXPECT_FALSE(Calibrated());
    ASSERT_EQ(automation::Click(dialog, 1002), Result::kOk);
    // A preset writes its level into the charge field even though the field is disabled.
    EXPECT_EQ(Text(dialog, 1004), u"10");
    ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
    EXPECT_FALSE(automation::Dialog(dialog).has_value());
    EXPECT_TRUE(Calibrated());
    // Asked of the gauge directly, before any further cycle has run; the status below shows that
    // the level also survives the following cycles.
    EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 10u);
    RunFor(6s);  // the next cycles count on from there
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 10);
    EXPECT_EQ(RegistryDword(u"ChargeValid"), 1u);
}

TEST_F(SetupDialogTest, CustomCapacityAndChargeAreSentCapacityFirst) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    ASSERT_EQ(automation::Click(dialog, 1003), Result::kOk);
    ASSERT_EQ(automation::TypeText(dialog, 1006, u"3000"), Result::kOk);
    // 5 lies within the dialog's range of 0 to 100, so OK accepts it. The gauge's own minimum
    // applies only after it is sent.
    ASSERT_EQ(automation::TypeText(dialog, 1004, u"5"), Result::kOk);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kEnter), Result::kOk);  // OK
    EXPECT_FALSE(automation::Dialog(dialog).has_value());
    EXPECT_EQ(Gauge(GAUGE_GET_CAPACITY) & 0xFFFF, 3000u);
    EXPECT_EQ(RegistryDword(u"Capacity"), 3000u);
    // The gauge raises a charge below its minimum to 10 percent of the new capacity.
    EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 10u);
    EXPECT_TRUE(Calibrated());
    // The charge was set against the new capacity: the next cycle still reads 10 percent
    // (the charge of 10 percent of 4000 mAh would read 13 percent of 3000).
    RunFor(6s);
    // The cast makes a failure print a number, since BatteryLifePercent is a byte and would be
    // shown as a character.
    EXPECT_EQ(static_cast<int>(ReadStatus(true).BatteryLifePercent), 10);
}

TEST_F(SetupDialogTest, PresetsShowTheirChargeButKeepTheGaugesForTheSavedChoice) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    ASSERT_EQ(automation::Click(dialog, 1001), Result::kOk);
    EXPECT_EQ(Text(dialog, 1004), u"100");
    EXPECT_TRUE(Control(dialog, 1001).checked);
    EXPECT_FALSE(Control(dialog, 1000).checked);
    // Going back by way of the custom choice means that 1000 has two things to restore: the saved
    // level and the disabled fields.
    ASSERT_EQ(automation::Click(dialog, 1003), Result::kOk);
    ASSERT_EQ(automation::Click(dialog, 1000), Result::kOk);
    EXPECT_EQ(Text(dialog, 1004), u"50");  // not the 100 that 1001 showed
    EXPECT_FALSE(Control(dialog, 1004).enabled);
    ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
    EXPECT_FALSE(automation::Dialog(dialog).has_value());
    // The gauge keeps the charge it saved.
    EXPECT_TRUE(Calibrated());
    // OK on the saved choice calibrates the gauge but leaves its level at half the pack.
    EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 50u);
}

TEST_F(SetupDialogTest, NothingButAValidOkClosesItAndItStaysInFront) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    // kOk says that the input was delivered, not that it closed anything; the lookup after both
    // inputs shows the dialog still there.
    EXPECT_EQ(automation::PressKey(dialog, automation::Key::kEscape), Result::kOk);
    EXPECT_EQ(automation::Close(dialog), Result::kOk);
    ASSERT_TRUE(automation::Dialog(dialog).has_value());
    EXPECT_EQ(automation::SwitchAway(), Result::kOk);
    EXPECT_EQ(automation::Foreground(), dialog);
    // Long enough for several gauge cycles. The old handle must still name a dialog afterwards, so
    // closing it and asking again would fail too.
    RunFor(30s);
    ASSERT_TRUE(automation::Dialog(dialog).has_value());
    EXPECT_FALSE(Calibrated());
}

TEST_F(SetupDialogTest, VehicleModeIsSentAtOnce) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    ASSERT_EQ(automation::Click(dialog, 1008), Result::kOk);
    EXPECT_TRUE(Control(dialog, 1008).checked);
    // No OK is clicked in this test: the click alone changes the gauge and the saved value.
    EXPECT_EQ(Gauge(GAUGE_GET_VEHICLE) & 0xFF, 1u);
    EXPECT_EQ(RegistryDword(u"Vehicle"), 1u);
    ASSERT_EQ(automation::Click(dialog, 1008), Result::kOk);
    // Switching off is checked at the gauge, because RegistryDword gives 0 for a missing value as
    // well.
    EXPECT_EQ(Gauge(GAUGE_GET_VEHICLE) & 0xFF, 0u);
    ASSERT_TRUE(automation::Dialog(dialog).has_value());
}

TEST_F(SetupDialogTest, CapacityArrowsStepAndAccelerateWithinTheRange) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    // The arrows follow their field: disabled until the custom choice is made.
    EXPECT_EQ(automation::ClickArrow(dialog, 1007, true), Result::kDisabled);
    ASSERT_EQ(automation::Click(dialog, 1003), Result::kOk);
    ASSERT_EQ(automation::ClickArrow(dialog, 1007, true), Result::kOk);
    // One click is one base step of 50 from the 4000 that the gauge reported.
    EXPECT_EQ(Text(dialog, 1006), u"4050");
    ASSERT_EQ(automation::TypeText(dialog, 1006, u"1000"), Result::kOk);
    // Two seconds held: 20 steps of 50, then one of 200.
    ASSERT_EQ(automation::HoldArrow(dialog, 1007, true, 2000), Result::kOk);
    EXPECT_EQ(Text(dialog, 1006), u"2200");
    // Ten more seconds of growing steps would pass 5000; the number stops at the end of the range
    // and does not wrap round to 1000.
    ASSERT_EQ(automation::HoldArrow(dialog, 1007, true, 10000), Result::kOk);
    EXPECT_EQ(Text(dialog, 1006), u"5000");
    // Typing picks the charge field for the keys that follow. The first press takes 1 to 0, and
    // the second finds the lower end and leaves it there.
    ASSERT_EQ(automation::TypeText(dialog, 1004, u"1"), Result::kOk);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kDown), Result::kOk);
    ASSERT_EQ(automation::PressKey(dialog, automation::Key::kDown), Result::kOk);
    EXPECT_EQ(Text(dialog, 1004), u"0");
}

// The request event resets itself on each wait: requests made while the dialog is up (two
// here, each from a reset of the microcontroller that makes the gauge ask again) collapse
// into one further showing once it is closed.
TEST_F(SetupDialogTest, RequestsWhileTheDialogIsUpShowItOnceMore) {
    BootWithScreen(240, 320);
    HWND first = WaitForDialog();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pic->firmware()->RequestReset());
        RunFor(6s);  // a cycle sees the reset and asks again
    }
    EXPECT_EQ(automation::Dialogs().size(), 1u);
    ASSERT_EQ(automation::Click(first, IDOK), Result::kOk);
    ASSERT_TRUE(RunUntil([&] { return SetupDialog() && SetupDialog()->window != first; }, 1s));
    HWND second = SetupDialog()->window;
    ASSERT_EQ(automation::Click(second, IDOK), Result::kOk);
    RunFor(30s);
    EXPECT_FALSE(SetupDialog().has_value());
}

// "BAT1:" gone when OK is pressed: the codes reach nothing, and the dialog still ends.
TEST_F(SetupDialogTest, OkWithoutTheBatteryDeviceStillEndsTheDialog) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    ce::devices::OpenDeviceInfo open;
    ASSERT_TRUE(ce::devices::LookupOpenDevice(device, &open));
    ASSERT_TRUE(ce::devices::UnregisterDevice(u"BAT1:"));
    ASSERT_EQ(automation::Click(dialog, 1002), Result::kOk);
    ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
    EXPECT_FALSE(automation::Dialog(dialog).has_value());
    EXPECT_FALSE(Calibrated());  // through the test's own handle, which still reaches it
    EXPECT_TRUE(ce::devices::RegisterDevice(u"BAT1:", open.device));
}

// Without ChargeForm (here a file of that name that does not load) no dialog can appear:
// each request finds nothing to show, the gauge waits for its answer, and the driver runs
// on and shuts down.
TEST_F(SetupDialogTest, WithoutChargeFormNoDialogAppearsAndTheDriverRunsOn) {
    const std::string folder = DeviceRoot() + "/no-form";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ChargeForm.so").put('\0');
    const char* dirs = std::getenv("CE_DRIVER_DIR");
    const std::string kept = dirs ? dirs : "";
    setenv("CE_DRIVER_DIR", (folder + (kept.empty() ? "" : ":" + kept)).c_str(), 1);
    BootWithScreen(240, 320);
    RunFor(10s);
    EXPECT_TRUE(automation::Dialogs().empty());
    ASSERT_TRUE(pic->firmware()->RequestReset());  // another request
    RunFor(10s);
    EXPECT_TRUE(automation::Dialogs().empty());
    EXPECT_FALSE(Calibrated());
    EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 50u);  // what the gauge would offer
    const auto before = clock.Now();
    Shutdown();
    EXPECT_LT(clock.Now() - before, 1s);
    setenv("CE_DRIVER_DIR", kept.c_str(), 1);
}

// A suspend, or a power failure (which suspends through the power-button driver), while
// the dialog is up: after the resume it is still there and still answers.
TEST_F(SetupDialogTest, ASuspendOrAPowerFailureWhileTheDialogIsUpLeavesItWorking) {
    for (const bool power_failure : {false, true}) {
        SCOPED_TRACE(power_failure ? "power failure" : "suspend");
        BootWithScreen(240, 320);
        ce::power::Reset();
        HWND dialog = WaitForDialog();
        RunFor(3s);  // past the power-fail service's first 2000 ms
        if (power_failure)
            board->RaisePowerFail(500ms);
        else
            ce::power::Suspend();
        ASSERT_TRUE(RunUntil([] { return ce::power::SuspendCount() == 1; }, 10s));
        RunFor(2s);
        ASSERT_TRUE(automation::Dialog(dialog).has_value());
        EXPECT_EQ(automation::Foreground(), dialog);
        ASSERT_EQ(automation::Click(dialog, 1002), Result::kOk);
        ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
        EXPECT_FALSE(automation::Dialog(dialog).has_value());
        EXPECT_TRUE(Calibrated());
        EXPECT_EQ(Gauge(GAUGE_GET_PERCENT) & 0xFF, 10u);
        Shutdown();
    }
}

// Shutting down with the message box up over the dialog ends both, at once.
TEST_F(SetupDialogTest, ShutdownWithTheMessageBoxUpEndsBoth) {
    BootWithScreen(240, 320);
    HWND dialog = WaitForDialog();
    ASSERT_EQ(automation::Click(dialog, 1003), Result::kOk);
    ASSERT_EQ(automation::TypeText(dialog, 1006, u"999"), Result::kOk);
    ASSERT_EQ(automation::Click(dialog, IDOK), Result::kOk);
    ASSERT_TRUE(automation::FrontMessageBox().has_value());
    const auto before = clock.Now();
    Shutdown();
    EXPECT_LT(clock.Now() - before, 1s);
    EXPECT_TRUE(automation::Dialogs().empty());
}

}  // namespace
}  // namespace cellwatch_test
