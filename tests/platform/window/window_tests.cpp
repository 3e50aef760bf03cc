// The window system's resource side: ChargeForm as the resource compiler built it, read
// back through LoadLibraryW and the template reader, and what malformed resources get.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/resources.h"
#include "ce/window.h"
#include "ce_automation/dialog_template.h"

namespace {

using ce::automation::DialogTemplate;

// The tests follow a dialog resource from the library to a running dialog. The fixture loads
// ChargeForm.dll for each test, and Resource hands out private copies of its templates, which the
// tests parse, cut short, alter or pass to DialogBoxIndirectParamW. Parsed controls are compared
// with a table of ids, classes and style bits. Damaged input must end in an error, both in the
// parsers, which are told the length, and in the dialog call, which is not.
struct Expected {
    const char16_t* class_name;
    DWORD type_bits;  // style bits the control must have
    // Only the bits in the mask are compared, so a control may carry other styles. For buttons the
    // mask covers the whole kind field, since button kinds are numbers and not separate flags.
    DWORD type_mask;
};

// The controls of the setup dialog: id, class and kind.
const std::map<DWORD, Expected> kControls = {
    {1, {u"Button", BS_DEFPUSHBUTTON, BS_TYPEMASK}},
    {1000, {u"Button", BS_AUTORADIOBUTTON, BS_TYPEMASK}},
    {1001, {u"Button", BS_AUTORADIOBUTTON, BS_TYPEMASK}},
    {1002, {u"Button", BS_AUTORADIOBUTTON, BS_TYPEMASK}},
    {1003, {u"Button", BS_AUTORADIOBUTTON, BS_TYPEMASK}},
    {1004, {u"Edit", ES_NUMBER, ES_NUMBER}},
    {1005, {u"msctls_updown32", UDS_AUTOBUDDY | UDS_SETBUDDYINT, UDS_AUTOBUDDY | UDS_SETBUDDYINT}},
    {1006, {u"Edit", ES_NUMBER, ES_NUMBER}},
    {1007, {u"msctls_updown32", UDS_AUTOBUDDY | UDS_SETBUDDYINT, UDS_AUTOBUDDY | UDS_SETBUDDYINT}},
    {1008, {u"Button", BS_AUTOCHECKBOX, BS_TYPEMASK}},
};

// Window class names ignore case. The strings are taken by value, so folding them to upper case
// leaves the caller's copies alone; only a to z change, for example u (117) to U (85).
bool SameClass(std::u16string a, std::u16string b) {
    for (auto* s : {&a, &b})
        for (char16_t& c : *s)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return a == b;
}

class ChargeFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryW(u"ChargeForm.dll");
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed to load the library, so the handle may still be
        // null.
        if (module_) FreeLibrary(module_);
    }
    // Returns a copy, so a test can cut or change the bytes without touching the loaded library.
    std::vector<uint8_t> Resource(WORD id) {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), RT_DIALOG);
        EXPECT_NE(found, nullptr);
        const auto* bytes = static_cast<const uint8_t*>(LoadResource(module_, found));
        return std::vector<uint8_t>(bytes, bytes + SizeofResource(module_, found));
    }
    HMODULE module_ = nullptr;
};

TEST_F(ChargeFormTest, BothTemplatesHoldTheSetupDialogsControlsAndFitTheirScreens) {
    struct {
        WORD id;
        bool extended;
        int screen_w, screen_h;
    } const cases[] = {{201, false, 320, 240}, {202, true, 240, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::vector<uint8_t> bytes = Resource(c.id);
        DialogTemplate form;
        std::string error;
        ASSERT_TRUE(ce::automation::ParseDialogTemplate(bytes.data(), bytes.size(), &form, &error))
            << error;
        EXPECT_EQ(form.extended, c.extended);
        EXPECT_EQ(form.title, u"Battery setup");
        std::map<DWORD, int> seen;
        for (const auto& item : form.items) {
            auto it = kControls.find(item.id);
            // A control outside the table is accepted only as a static label, so a new interactive
            // control needs an entry in kControls.
            if (it == kControls.end()) {
                EXPECT_TRUE(SameClass(item.class_name, u"Static")) << item.id;
                continue;
            }
            ++seen[item.id];
            EXPECT_TRUE(SameClass(item.class_name, it->second.class_name)) << item.id;
            EXPECT_EQ(item.style & it->second.type_mask, it->second.type_bits) << item.id;
        }
        // Looking up an id that never appeared creates a zero, so a missing control fails here
        // just as a duplicate with a count of 2 does.
        for (const auto& [id, expected] : kControls) EXPECT_EQ(seen[id], 1) << id;
        // An 8-point font: 6 x 13 pixels for 4 x 8 dialog units, plus frame and caption.
        ASSERT_EQ(form.point_size, 8);
        // Units are rounded to the nearest pixel, then 3 pixels of frame are added on each side
        // and 18 for the caption. On a 320 x 240 screen the largest form is 209 units wide (314 +
        // 6 = 320) and 133 high (216 + 6 + 18 = 240).
        EXPECT_LE((form.cx * 6 + 2) / 4 + 2 * 3, c.screen_w);
        EXPECT_LE((form.cy * 13 + 4) / 8 + 2 * 3 + 18, c.screen_h);
    }
    WCHAR text[256] = {};
    EXPECT_GT(LoadStringW(module_, 1, text, 256), 20);
    WCHAR cut[10] = {};
    // A buffer of 10 takes 9 characters and the terminating zero, and the return value counts only
    // the characters.
    EXPECT_EQ(LoadStringW(module_, 1, cut, 10), 9);
    EXPECT_EQ(LoadStringW(module_, 2, text, 256), 0);
}

TEST_F(ChargeFormTest, MissingLibrariesAndResourcesAreNamed) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"NoSuchForm.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"../ChargeForm.dll"), nullptr);
    EXPECT_EQ(FindResourceW(module_, MAKEINTRESOURCEW(203), RT_DIALOG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // Id 201 exists as a dialog, but the module has no resource of type 9, so the error names the
    // type and not the id.
    EXPECT_EQ(FindResourceW(module_, MAKEINTRESOURCEW(201), MAKEINTRESOURCEW(9)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // A name made of # and decimal digits stands for the integer id.
    EXPECT_NE(FindResourceW(module_, u"#201", RT_DIALOG), nullptr);
}

TEST_F(ChargeFormTest, CutOrGarbledResourcesAreRefusedNotReadPastTheirEnd) {
    const std::vector<uint8_t> bytes = Resource(201);
    DialogTemplate form;
    std::string error;
    ASSERT_TRUE(ce::automation::ParseDialogTemplate(bytes.data(), bytes.size(), &form, &error));
    // Each cut drops at least the template's last byte and is copied into a vector of its own
    // size, so the parser cannot find the missing bytes just behind it.
    for (size_t n = 0; n < form.bytes; ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_FALSE(ce::automation::ParseDialogTemplate(cut.data(), cut.size(), &form, &error)) << n;
    }
    EXPECT_NE(error.find("at byte"), std::string::npos) << error;

    void* library = dlopen(ce::devices::FindDriverLibrary(u"ChargeForm.dll").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr);
    const auto* image = static_cast<const uint8_t*>(dlsym(library, CE_RESOURCE_IMAGE_SYMBOL));
    const auto* size = static_cast<const size_t*>(dlsym(library, CE_RESOURCE_IMAGE_SIZE_SYMBOL));
    ASSERT_TRUE(image && size);
    std::vector<ce::automation::ResourceEntry> entries;
    ASSERT_TRUE(ce::automation::ParseResourceImage(image, *size, &entries, &error));
    EXPECT_EQ(entries.size(), 3u);  // two dialogs and one string block
    // The image belongs to the loaded library, so the damage is done to a copy. The original is
    // parsed again below and must stay mapped until dlclose.
    std::vector<uint8_t> garbled(image, image + *size);
    garbled[36] = 0xFF;  // the first real entry claims more data than the image holds
    garbled[37] = 0xFF;
    EXPECT_FALSE(ce::automation::ParseResourceImage(garbled.data(), garbled.size(), &entries, &error));
    // A cut that falls between two entries can still be a well-formed image, so success is allowed
    // as long as fewer than three entries come out. Steps of 7 sample the lengths instead of
    // trying each one.
    for (size_t n = 0; n < *size; n += 7) {
        std::vector<ce::automation::ResourceEntry> some;
        if (ce::automation::ParseResourceImage(image, n, &some, &error)) {
            EXPECT_LT(some.size(), 3u);
        }
    }
    dlclose(library);

    // A template cut short right before an unreadable page fails the dialog with -1 and
    // ERROR_INVALID_DATA: it is read through guarded copies, never past what is readable.
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
    // The 40 bytes end exactly where the unreadable page begins, so reading one byte more would
    // fault. With pages of 4096 bytes they start at offset 4056, which also keeps the template
    // aligned to 4 bytes.
    uint8_t* tail = pages + page - 40;
    std::memcpy(tail, bytes.data(), 40);
    auto never = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    SetLastError(0);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(tail),
                                      GetDesktopWindow(), never, 0),
              -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    munmap(pages, static_cast<size_t>(2 * page));
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, GetDesktopWindow(), never, 0), -1);

    // A control class the window system does not have fails the dialog too.
    std::vector<uint8_t> other = bytes;
    // Both names have 15 characters, so the replacement fills the same 30 bytes and moves nothing
    // after it. The template stays well formed and only the class lookup can fail.
    const std::u16string updown = u"msctls_updown32", trackbar = u"msctls_trackbar";
    // The name is searched at every byte offset and in both spellings, because the template may
    // store it in either case. The loop bound keeps the 30-byte comparison inside the vector.
    for (size_t i = 0; i + updown.size() * 2 <= other.size(); ++i)
        if (std::memcmp(other.data() + i, updown.data(), updown.size() * 2) == 0 ||
            std::memcmp(other.data() + i, u"MSCTLS_UPDOWN32", updown.size() * 2) == 0)
            std::memcpy(other.data() + i, trackbar.data(), trackbar.size() * 2);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(other.data()),
                                      GetDesktopWindow(), never, 0),
              -1);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

// GetDlgItemInt on what a field may hold, run inside a dialog's WM_INITDIALOG.
TEST_F(ChargeFormTest, DialogItemNumbersAreReadStrictly) {
    // A refused text must give both a value of 0 and ok as FALSE. The flag is what tells
    // 4294967296, one past the largest UINT, from a real zero.
    struct Case {
        const char16_t* text;
        BOOL is_signed;
        UINT value;
        BOOL ok;
    };
    static const Case kCases[] = {
        {u"4000", FALSE, 4000, TRUE},   {u"  42  ", FALSE, 42, TRUE},
        {u"", FALSE, 0, FALSE},         {u"12a", FALSE, 0, FALSE},
        {u"-5", FALSE, 0, FALSE},       {u"-5", TRUE, static_cast<UINT>(-5), TRUE},
        {u"4294967295", FALSE, 4294967295u, TRUE},
        {u"4294967296", FALSE, 0, FALSE},
    };
    // Static because a dialog procedure must be a lambda without captures, and such a lambda can
    // still use static locals. It is cleared in case the test runs more than once in a process.
    static std::vector<std::pair<UINT, BOOL>> results;
    results.clear();
    auto proc = [](HWND window, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message != WM_INITDIALOG) return FALSE;
        for (const Case& c : kCases) {
            SetDlgItemTextW(window, 1006, c.text);
            // Starts as neither TRUE nor FALSE, so a call that leaves the flag unwritten shows up
            // as a mismatch.
            BOOL ok = -1;
            const UINT value = GetDlgItemInt(window, 1006, &ok, c.is_signed);
            results.emplace_back(value, ok);
        }
        // Ending the dialog during its initialisation means it never waits for input. The 7
        // becomes the return value of the dialog call and cannot be mistaken for the failure value
        // -1.
        EndDialog(window, 7);
        return TRUE;
    };
    const std::vector<uint8_t> bytes = Resource(202);
    EXPECT_EQ(DialogBoxIndirectParamW(module_, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()),
                                      GetDesktopWindow(), proc, 0),
              7);
    // Checked first because the loop uses the same index for both lists. It also shows that
    // WM_INITDIALOG arrived exactly once, as a second one would double the count.
    ASSERT_EQ(results.size(), std::size(kCases));
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, kCases[i].value) << i;
        EXPECT_EQ(results[i].second, kCases[i].ok) << i;
    }
}

}  // namespace
