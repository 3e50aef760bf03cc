// PatchGate, loaded with dlopen the way the package installer loads it: the device test,
// the installation marker, the debug lines exactly as written, and a registry that fails.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ce/debug.h"
#include "ce/devices.h"
#include "ce/hal.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/setup.h"
#include "ce/strings.h"

namespace {

constexpr const char16_t* kInstallDir = u"\\Program Files\\BatteryPatch";

// The library and its four calls, loaded once for the whole program as the installer would.
class PatchGate {
  public:
    // Stops at the first missing piece and leaves the remaining members null or false, which
    // Loaded reports. dlopen does not call DllMain, so the constructor does so itself, before it
    // looks up the setup calls.
    PatchGate() {
        const std::string path = ce::devices::FindDriverLibrary(u"PatchGate.dll");
        handle_ = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        auto main = reinterpret_cast<PFN_DLLMAIN>(dlsym(handle_, "DllMain"));
        // Stays false both when DllMain is not exported and when it refuses to attach.
        attached = main && main(handle_, DLL_PROCESS_ATTACH, nullptr);
        install_init = reinterpret_cast<pfnINSTALL_INIT>(dlsym(handle_, kInstallInitName));
        install_exit = reinterpret_cast<pfnINSTALL_EXIT>(dlsym(handle_, kInstallExitName));
        uninstall_init = reinterpret_cast<pfnUNINSTALL_INIT>(dlsym(handle_, kUninstallInitName));
        uninstall_exit = reinterpret_cast<pfnUNINSTALL_EXIT>(dlsym(handle_, kUninstallExitName));
    }
    // SetUp asserts this before each test, so the tests can call the function pointers without
    // checking them.
    bool Loaded() const {
        return attached && install_init && install_exit && uninstall_init && uninstall_exit;
    }
    void* Handle() const { return handle_; }

    bool attached = false;
    pfnINSTALL_INIT install_init = nullptr;
    pfnINSTALL_EXIT install_exit = nullptr;
    pfnUNINSTALL_INIT uninstall_init = nullptr;
    pfnUNINSTALL_EXIT uninstall_exit = nullptr;

  private:
    void* handle_ = nullptr;
};

// The library is loaded at the first call and shared by all tests. Whatever state it keeps carries
// over between them, while SetUp renews only the hive and the identification.
PatchGate& Library() {
    static PatchGate library;
    return library;
}

// The marker as the hive holds it: its type and value, or nothing.
struct Marker {
    DWORD type;
    DWORD value;
};
// Gives nothing both when the key is missing and when only the value is; PatchesKeyExists tells
// the two apart.
std::optional<Marker> ReadMarker() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Patches", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    Marker marker{};
    DWORD size = sizeof marker.value;
    LONG result = RegQueryValueExW(key, u"PelloraBatteryPatch", nullptr, &marker.type,
                                   reinterpret_cast<BYTE*>(&marker.value), &size);
    // Closed before the result is judged, so that the handle is released on both paths.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return std::nullopt;
    return marker;
}

bool PatchesKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Patches", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates the key if needed, so after this call PatchesKeyExists is true whatever Install_Init
// does. A failed assertion leaves only this helper, not the test that called it.
void WriteMarker(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Patches", 0, nullptr, 0, 0, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"PelloraBatteryPatch", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
    RegCloseKey(key);
}

class PatchGateTest : public ::testing::Test {
  protected:
    // Starts each test with an empty hive in memory and the default identification, which the
    // tests that set none rely on to be the right device.
    void SetUp() override {
        ASSERT_TRUE(Library().Loaded()) << "PatchGate.so did not load with its exports";
        ce::registry::UseMemoryHive();
        ce::hal::ResetOemInfo();
    }
    void TearDown() override { ce::hal::ResetOemInfo(); }

    // As a member it exists before SetUp runs and captures debug lines for the whole test, so a
    // test that needs the lines of one call has to clear it first.
    ce::debug::Capture debug_;
};

constexpr const char* kFirstLine = "Install_Init 1(), fFirstCall = 1, fPreviouslyInstalled = 0\r\n";

struct InitCase {
    const char* what;
    const char16_t* oem;          // null: the identification query fails
    std::optional<DWORD> marker;  // the marker before the call
    codeINSTALL_INIT result;
    // Ignored when oem is null, because no comparison line is written then.
    bool comparison_zero;  // for the "OEMInfo" line, when there is one
};

// The rows show that the match is exact in length and case, that marker 0 counts as not installed
// while 1 and 7 both count as installed, and that a failed query skips the device test but not the
// marker.
const InitCase kInitCases[] = {
    {"the right device, never installed", u"Pellora MX", std::nullopt, codeINSTALL_INIT_CONTINUE,
     true},
    {"one character more", u"Pellora MX2", std::nullopt, codeINSTALL_INIT_CANCEL, false},
    {"a trailing space", u"Pellora MX ", std::nullopt, codeINSTALL_INIT_CANCEL, false},
    {"lower case", u"pellora mx", std::nullopt, codeINSTALL_INIT_CANCEL, false},
    {"empty identification", u"", std::nullopt, codeINSTALL_INIT_CANCEL, false},
    {"another model", u"Pellora", std::nullopt, codeINSTALL_INIT_CANCEL, false},
    {"query fails, never installed", nullptr, std::nullopt, codeINSTALL_INIT_CONTINUE, true},
    {"query fails, installed", nullptr, 1, codeINSTALL_INIT_CANCEL, true},
    {"marker 0", u"Pellora MX", 0, codeINSTALL_INIT_CONTINUE, true},
    {"marker 1", u"Pellora MX", 1, codeINSTALL_INIT_CANCEL, true},
    {"marker 7", u"Pellora MX", 7, codeINSTALL_INIT_CANCEL, true},
    {"wrong device, even when installed", u"Pellora MX2", 1, codeINSTALL_INIT_CANCEL, false},
};

TEST_F(PatchGateTest, InstallInitContinuesOnlyOnTheRightDeviceWhenNotInstalled) {
    for (const InitCase& c : kInitCases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so each row needs a fresh hive of its own;
        // otherwise the marker of one row would decide the next.
        ce::registry::UseMemoryHive();
        if (c.marker) WriteMarker(*c.marker);
        ce::hal::ResetOemInfo();
        if (c.oem) ce::hal::SetOemInfo(c.oem);
        // Set in both directions, so a row with a failing query does not affect the one after it.
        ce::hal::SetOemInfoFails(c.oem == nullptr);
        debug_.Clear();

        EXPECT_EQ(Library().install_init(nullptr, TRUE, FALSE, kInstallDir), c.result);

        const std::vector<std::string> lines = debug_.Lines();
        // An assertion rather than an expectation, because lines[0] and lines[1] are indexed
        // below.
        ASSERT_EQ(lines.size(), c.oem ? 2u : 1u);
        EXPECT_EQ(lines[0], kFirstLine);
        if (c.oem) {
            const std::string prefix = "OEMInfo: " + ce::ToUtf8(c.oem) + " comp = ";
            ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix);
            ASSERT_EQ(lines[1].substr(lines[1].size() - 2), "\r\n");
            // stoi stops at the \r that ends the line. Only zero or nonzero is compared, as with
            // "Pellora MX2", whose result may be any nonzero number.
            const int comparison = std::stoi(lines[1].substr(prefix.size()));
            EXPECT_EQ(comparison == 0, c.comparison_zero) << lines[1];
        }
        // A device that passes the test has the key afterwards, whether or not it installs.
        const bool device_passes = c.oem == nullptr || c.comparison_zero;
        // The second half is for the wrong device with a marker: Install_Init does not create the
        // key there, but WriteMarker already has.
        EXPECT_EQ(PatchesKeyExists(), device_passes || c.marker.has_value());
        // Install_Init never writes the marker.
        if (!c.marker) {
            EXPECT_FALSE(ReadMarker());
        }
    }
}

// A marker of 1 and a foreign device would each cancel a first call. With fFirstCall FALSE neither
// is looked at: the call continues, and the single debug line shows that no comparison was made.
TEST_F(PatchGateTest, ALaterCallOfInstallInitAsksNothing) {
    WriteMarker(1);
    ce::hal::SetOemInfo(u"Not the device");
    EXPECT_EQ(Library().install_init(nullptr, FALSE, TRUE, kInstallDir), codeINSTALL_INIT_CONTINUE);
    EXPECT_EQ(debug_.Lines(),
              (std::vector<std::string>{
                  "Install_Init 1(), fFirstCall = 0, fPreviouslyInstalled = 1\r\n"}));
}

TEST_F(PatchGateTest, InstallExitSetsTheMarkerEvenWhenPartsOfTheInstallationFailed) {
    // The five numbers are the failure counts the installer passes; they are all nonzero, and the
    // marker is written regardless.
    EXPECT_EQ(Library().install_exit(nullptr, kInstallDir, 1, 2, 3, 4, 5), codeINSTALL_EXIT_DONE);
    const auto marker = ReadMarker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->type, REG_DWORD);
    EXPECT_EQ(marker->value, 1u);
    EXPECT_EQ(debug_.Text(), "Install_Exit 1()\r\n");
}

TEST_F(PatchGateTest, AFullLifeInstallsOnceAndRemovalKeepsTheMarker) {
    ASSERT_EQ(Library().install_init(nullptr, TRUE, FALSE, kInstallDir), codeINSTALL_INIT_CONTINUE);
    ASSERT_EQ(Library().install_exit(nullptr, kInstallDir, 0, 0, 0, 0, 0), codeINSTALL_EXIT_DONE);
    EXPECT_EQ(Library().uninstall_init(nullptr, kInstallDir), codeUNINSTALL_INIT_CONTINUE);
    EXPECT_EQ(Library().uninstall_exit(nullptr), codeUNINSTALL_EXIT_DONE);
    ASSERT_TRUE(ReadMarker());
    EXPECT_EQ(ReadMarker()->value, 1u);
    EXPECT_EQ(Library().install_init(nullptr, TRUE, FALSE, kInstallDir), codeINSTALL_INIT_CANCEL);

    // The second first line still says fPreviouslyInstalled = 0 because it prints the argument of
    // the call, not the marker, which is what cancels the installation.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  kFirstLine,
                                  "OEMInfo: Pellora MX comp = 0\r\n",
                                  "Install_Exit 1()\r\n",
                                  "Uninstall_Init 1()\r\n",
                                  "Uninstall_Exit 1()\r\n",
                                  kFirstLine,
                                  "OEMInfo: Pellora MX comp = 0\r\n",
                              }));
}

// A key that cannot be opened counts as not installed, and Install_Exit reports done although it
// cannot write the marker. Neither call turns the registry error into a failed installation.
TEST_F(PatchGateTest, ARegistryThatCannotBeOpenedLetsTheInstallationGoOnQuietly) {
    ce::registry::CloseHive();  // every Reg* call fails now
    EXPECT_EQ(Library().install_init(nullptr, TRUE, FALSE, kInstallDir), codeINSTALL_INIT_CONTINUE);
    EXPECT_EQ(Library().install_exit(nullptr, kInstallDir, 0, 0, 0, 0, 0), codeINSTALL_EXIT_DONE);
    ce::registry::UseMemoryHive();
    EXPECT_FALSE(ReadMarker());
}

}  // namespace
