// The Reg* calls on an in-memory hive: the query size protocol, names, paths,
// enumeration, deletion, bad arguments and concurrent use.
#include "ce/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ce/hive.h"
#include "death_test_style.h"
#include "registry_test_util.h"

namespace {

using regtest::CreateKey;
using regtest::Get;
using regtest::SetDword;

// Exercises the Reg* functions through their public signatures and compares return codes, output
// parameters and stored bytes. The fixture puts an empty memory hive in place before and after
// each test; replacing the hive also invalidates the handles opened on the old one, so a test must
// open its keys after that point. Helpers from regtest create keys, set and read values and dump
// the whole hive, which lets a test check the stored names and counts independently of the call it
// examines. Two tests go beyond this pattern: one runs in a new process with no hive chosen, and
// one uses several threads.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { ce::registry::UseMemoryHive(); }
    void TearDown() override { ce::registry::UseMemoryHive(); }
};

TEST_F(RegistryTest, QueryFollowsTheSizeProtocol) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    ASSERT_NE(key, nullptr);
    const std::vector<BYTE> pattern = regtest::StringBytes(u"NiMH");  // 10 bytes
    ASSERT_EQ(regtest::Set(key, u"Chemistry", REG_SZ, pattern), ERROR_SUCCESS);

    // capacity goes in through the size argument and size_after is what the same variable must
    // hold when the call returns; copied says whether the data should be in the buffer.
    struct Case {
        const char* what;
        bool with_buffer;
        DWORD capacity;
        LONG rc;
        DWORD size_after;
        bool copied;
    };
    // "NiMH" is four characters and a terminator, 10 bytes, so 9 is one short and 10 just fits.
    // The stored size is reported in every row, which lets a caller allocate after ERROR_MORE_DATA
    // and ask again.
    const Case cases[] = {
        {"null data asks for the size", false, 0, ERROR_SUCCESS, 10, false},
        {"short buffer", true, 9, ERROR_MORE_DATA, 10, false},
        {"empty buffer", true, 0, ERROR_MORE_DATA, 10, false},
        {"exact buffer", true, 10, ERROR_SUCCESS, 10, true},
        {"larger buffer reports the stored size", true, 64, ERROR_SUCCESS, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer really has 64 bytes whatever capacity the call is told, so a write past the
        // stated size would stay inside it. The 0xEE fill differs from the first data byte, the
        // 'N' of the string, and so reveals a copy that should not have happened.
        std::vector<BYTE> buffer(64, 0xEE);
        DWORD type = 0, size = c.capacity;
        EXPECT_EQ(RegQueryValueExW(key, u"Chemistry", nullptr, &type,
                                   c.with_buffer ? buffer.data() : nullptr, &size),
                  c.rc);
        // The type is reported even when the buffer is too short.
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(size, c.size_after);
        if (c.copied) {
            EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), buffer.begin()));
        } else {
            EXPECT_EQ(buffer[0], 0xEE) << "a failed query writes nothing";
        }
    }
    // Existence and type only, and a buffer without a size.
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Chemistry", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    BYTE byte = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Chemistry", nullptr, &type, &byte, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheCaseTheyWereWrittenWith) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    ASSERT_EQ(SetDword(key, u"Capacity", 4000), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Größe\u00e9", 1), ERROR_SUCCESS);
    RegCloseKey(key);

    HKEY upper = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"DRIVERS\\builtin\\BATTERY", 0, 0, &upper),
              ERROR_SUCCESS);
    // Writing under another case replaces the value and keeps its first name.
    ASSERT_EQ(SetDword(upper, u"CAPACITY", 5000), ERROR_SUCCESS);
    const regtest::Read read = Get(upper, u"capacity");
    ASSERT_EQ(read.rc, ERROR_SUCCESS);
    // 5000 is 0x1388, stored low byte first as 88 13 00 00.
    EXPECT_EQ(read.data, (std::vector<BYTE>{0x88, 0x13, 0, 0}));
    // Names are compared one character at a time after folding, so a name with SS in place of ß,
    // one character longer, is a different name.
    EXPECT_EQ(Get(upper, u"GRÖSSE\u00c9").rc, ERROR_FILE_NOT_FOUND) << "no folding of ß to SS";
    EXPECT_EQ(Get(upper, u"GRößE\u00c9").rc, ERROR_SUCCESS) << "Latin-1 letters fold";

    const regtest::HiveDump dump = regtest::Dump();
    ASSERT_EQ(dump.count("HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery"), 1u);
    const regtest::ValueDump& values = dump.at("HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery");
    // Two and not three: CAPACITY wrote over Capacity instead of adding a value.
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.count("Capacity"), 1u);
    EXPECT_EQ(values.count("Größe\u00e9"), 1u);
    RegCloseKey(upper);
}

TEST_F(RegistryTest, CreateMakesTheMissingKeysAndReportsWhetherItCreated) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // One call has to create three levels, since the hive is empty at this point.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Expansion\\Slot", 0, nullptr, 0, 0,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);

    // Every key along the path exists now.
    HKEY middle = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Expansion", 0, 0, &middle),
              ERROR_SUCCESS);
    // The path is relative to the handle passed in, here Tolvane\Expansion, and SLOT matches the
    // existing Slot without regard to case.
    ASSERT_EQ(RegCreateKeyExW(middle, u"SLOT", 0, nullptr, 0, 0, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    // Only the last key is new: the disposition speaks of the key opened.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Tolvane\\Expansion\\Other", 0, nullptr, 0, 0,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    // An empty path opens the key itself; the disposition pointer may be null.
    ASSERT_EQ(RegCreateKeyExW(middle, u"", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key, u"Enable", 1), ERROR_SUCCESS);
    // Written through one handle and read through the other, which shows that both refer to the
    // same key.
    EXPECT_EQ(Get(middle, u"Enable").rc, ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(middle);
}

TEST_F(RegistryTest, PathsWithOrWithoutLeadingBackslashNameTheSameKey) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"\\Drivers\\BuiltIn\\SonicBay");
    ASSERT_EQ(SetDword(key, u"OverGain", 16), ERROR_SUCCESS);
    RegCloseKey(key);
    // One backslash at either end is ignored. A doubled one inside a path is an error instead, as
    // the bad-argument table shows.
    for (const char16_t* path :
         {u"Drivers\\BuiltIn\\SonicBay", u"\\Drivers\\BuiltIn\\SonicBay",
          u"Drivers\\BuiltIn\\SonicBay\\", u"\\drivers\\builtin\\sonicbay"}) {
        SCOPED_TRACE(ce::ToUtf8(path));
        HKEY opened = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &opened), ERROR_SUCCESS);
        EXPECT_EQ(Get(opened, u"OverGain").rc, ERROR_SUCCESS);
        RegCloseKey(opened);
    }
    const regtest::HiveDump dump = regtest::Dump();
    EXPECT_EQ(dump.count("HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SonicBay"), 1u);
    // The roots appear in the dump even when they are empty, hence the four in the count.
    EXPECT_EQ(dump.size(), 7u) << "four roots and three keys, no key with an empty name";
}

TEST_F(RegistryTest, EnumerationListsKeysAndValuesByName) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn");
    // Created out of order and in mixed case, so that neither creation order nor a plain character
    // comparison would give the expected list; the latter would put SonicBay before battery.
    for (const char16_t* name : {u"SonicBay", u"battery", u"Audio"}) {
        HKEY child = CreateKey(key, name);
        RegCloseKey(child);
    }
    ASSERT_EQ(SetDword(key, u"Zeta", 1), ERROR_SUCCESS);
    ASSERT_EQ(regtest::Set(key, u"alpha", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(regtest::Set(key, nullptr, REG_SZ, regtest::StringBytes(u"x")), ERROR_SUCCESS);

    std::vector<std::string> keys;
    // The index has no upper bound: the loop ends at ERROR_NO_MORE_ITEMS, and for another error
    // the ASSERT below leaves the test.
    for (DWORD i = 0;; ++i) {
        WCHAR name[16];
        // In and out parameter: the capacity with room for the terminator goes in and the length
        // without it comes out. It has to be set again for each call, or a short name would shrink
        // the next buffer.
        DWORD chars = 16;
        FILETIME written{1, 1};
        const LONG rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, &written);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(chars, ce::WcsLen(name)) << "length without the terminator";
        keys.push_back(ce::ToUtf8(name));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Audio", "battery", "SonicBay"}));

    // The default value has the empty name and comes first.
    std::vector<std::string> values;
    std::vector<DWORD> sizes;
    for (DWORD i = 0;; ++i) {
        WCHAR name[16];
        DWORD chars = 16, type = 0, size = 0;
        // With null data the call succeeds and puts the size of the data into size.
        const LONG rc = RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.push_back(ce::ToUtf8(name));
        sizes.push_back(size);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"", "alpha", "Zeta"}));
    // In the order of the names: "x" with its terminator is 4 bytes, alpha has 3 and the dword
    // Zeta has 4.
    EXPECT_EQ(sizes, (std::vector<DWORD>{4, 3, 4}));

    // Short buffers: the name needs its terminator; the data follows the query protocol.
    WCHAR name[8];
    DWORD chars = 8;  // "SonicBay" needs 9
    // Index 2 is SonicBay, the last in sorted order.
    EXPECT_EQ(RegEnumKeyExW(key, 2, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // On failure the count includes the terminator, so it can be used directly as the next
    // capacity. On success, as in the loop above, it leaves the terminator out.
    EXPECT_EQ(chars, 9u);
    BYTE data[2];
    DWORD type = 0, size = sizeof data;
    // Reset because the failed call left 9 in it, more than name can hold.
    chars = 8;
    // Index 1 is alpha. Its name fits in eight characters, but its three bytes do not fit in two,
    // so the error comes from the data alone.
    EXPECT_EQ(RegEnumValueW(key, 1, name, &chars, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, REG_BINARY);
    RegCloseKey(key);
}

// Holds handles to the deleted key, to a key two levels below it and to a sibling, then checks
// that the first two report ERROR_KEY_DELETED and the third still works. The handles themselves
// stay open after the delete and are still closed by the caller.
TEST_F(RegistryTest, DeletingAKeyRemovesEverythingBelowAndOpenHandlesFailCleanly) {
    HKEY top = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    HKEY deep = CreateKey(top, u"Calibration\\History");
    ASSERT_EQ(SetDword(deep, u"Runs", 3), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(top, u"Capacity", 4000), ERROR_SUCCESS);
    HKEY sibling = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SonicBay");

    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"drivers\\builtin\\BATTERY"), ERROR_SUCCESS);

    HKEY reopened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &reopened),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reopened, nullptr);
    // top never had a value called Runs, yet the answer is ERROR_KEY_DELETED and not
    // ERROR_FILE_NOT_FOUND: a deleted key is noticed before the value is looked up.
    for (HKEY gone : {top, deep}) {
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExW(gone, u"Runs", nullptr, &type, nullptr, nullptr),
                  ERROR_KEY_DELETED);
        EXPECT_EQ(SetDword(gone, u"Runs", 4), ERROR_KEY_DELETED);
        HKEY child = nullptr;
        EXPECT_EQ(RegCreateKeyExW(gone, u"New", 0, nullptr, 0, 0, nullptr, &child, nullptr),
                  ERROR_KEY_DELETED);
    }
    // A key made again under the same name is a new key: the old handles stay dead.
    HKEY again = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery\\Calibration\\History");
    EXPECT_EQ(Get(again, u"Runs").rc, ERROR_FILE_NOT_FOUND);
    // deep's old path exists again by now. That the write still fails shows that a handle is bound
    // to the key it opened and not to the key's path.
    EXPECT_EQ(SetDword(deep, u"Runs", 4), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(sibling, u"OverGain", 16), ERROR_SUCCESS) << "the sibling is untouched";

    // A deleted key's handle can still be closed, once.
    EXPECT_EQ(RegCloseKey(deep), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(deep), ERROR_INVALID_HANDLE);
    RegCloseKey(top);
    RegCloseKey(again);
    RegCloseKey(sibling);
}

TEST_F(RegistryTest, BadArgumentsGiveErrorNumbers) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers");
    ASSERT_EQ(SetDword(key, u"Order", 1), ERROR_SUCCESS);
    HKEY closed = CreateKey(HKEY_LOCAL_MACHINE, u"Closed");
    RegCloseKey(closed);
    // A number that no registry call handed out, for a handle that is neither null nor one that
    // was once open.
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    // These strings sit on both sides of the limits: a key name may have 255 characters and a
    // value name 16383. In long_path the name that is too long comes second, behind a valid one.
    const std::u16string long_key(256, u'k');
    const std::u16string long_path = u"A\\" + long_key;
    const std::u16string long_value(16384, u'v');
    const std::u16string max_value(16383, u'v');
    // Shared by the rows that fail to open or create a key, so one check after the table covers
    // them together.
    HKEY out = nullptr;
    DWORD type = 0, size = 4, chars = 8;
    WCHAR name[8];
    const BYTE byte = 1;

    struct Case {
        const char* what;
        LONG rc;
        LONG expected;
    };
    // The calls run while the array is being built, in row order, because braced initialisers are
    // evaluated from left to right. The order matters: "enum past the end" asks for index 0 and
    // finds nothing only if key has no subkey, so it also shows that the failed creates above it
    // left none behind, not even the valid A at the start of A\\B.
    const Case cases[] = {
        {"open on a null handle", RegOpenKeyExW(nullptr, u"A", 0, 0, &out), ERROR_INVALID_HANDLE},
        {"open on a made-up handle", RegOpenKeyExW(bogus, u"A", 0, 0, &out), ERROR_INVALID_HANDLE},
        {"query on a closed handle", RegQueryValueExW(closed, u"A", nullptr, &type, nullptr, &size),
         ERROR_INVALID_HANDLE},
        {"close of a made-up handle", RegCloseKey(bogus), ERROR_INVALID_HANDLE},
        {"open without a result", RegOpenKeyExW(key, u"A", 0, 0, nullptr), ERROR_INVALID_PARAMETER},
        {"create without a result",
         RegCreateKeyExW(key, u"A", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"create without a path",
         RegCreateKeyExW(key, nullptr, 0, nullptr, 0, 0, nullptr, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"delete without a path", RegDeleteKeyW(key, nullptr), ERROR_INVALID_PARAMETER},
        {"set with null data and a size", RegSetValueExW(key, u"X", 0, REG_BINARY, nullptr, 4),
         ERROR_INVALID_PARAMETER},
        {"enum keys without a name buffer",
         RegEnumKeyExW(key, 0, nullptr, &chars, nullptr, nullptr, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"enum values without a length",
         RegEnumValueW(key, 0, name, nullptr, nullptr, &type, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"key name of 256 characters",
         RegCreateKeyExW(key, long_path.c_str(), 0, nullptr, 0, 0, nullptr, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"value name of 16384 characters", SetDword(key, long_value.c_str(), 1),
         ERROR_INVALID_PARAMETER},
        {"query with a name of 16384 characters",
         RegQueryValueExW(key, long_value.c_str(), nullptr, &type, nullptr, &size),
         ERROR_INVALID_PARAMETER},
        {"empty key name inside a path",
         RegCreateKeyExW(key, u"A\\\\B", 0, nullptr, 0, 0, nullptr, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"control character in a key name",
         RegCreateKeyExW(key, u"A\nB", 0, nullptr, 0, 0, nullptr, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"control character in a value name", SetDword(key, u"Line\r", 1), ERROR_INVALID_PARAMETER},
        // A .reg export could not tell these names apart from each other.
        {"lone high surrogate in a key name",
         RegCreateKeyExW(key, u"A\xD800", 0, nullptr, 0, 0, nullptr, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"lone low surrogate in a value name", SetDword(key, u"V\xDC00", 1),
         ERROR_INVALID_PARAMETER},
        {"surrogates in the wrong order", SetDword(key, u"\xDC00\xD800", 1),
         ERROR_INVALID_PARAMETER},
        {"missing key", RegOpenKeyExW(key, u"Missing", 0, 0, &out), ERROR_FILE_NOT_FOUND},
        {"missing key on delete", RegDeleteKeyW(key, u"Missing"), ERROR_FILE_NOT_FOUND},
        {"missing value on delete", RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND},
        {"a root cannot be deleted", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED},
        {"a root reached by path cannot be deleted", RegDeleteKeyW(HKEY_USERS, u"\\"),
         ERROR_ACCESS_DENIED},
        {"enum past the end",
         RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
         ERROR_NO_MORE_ITEMS},
        // The longest names are accepted.
        {"value name of 16383 characters", SetDword(key, max_value.c_str(), 1), ERROR_SUCCESS},
        {"set of an empty value with null data",
         RegSetValueExW(key, u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS},
        {"set of one byte", RegSetValueExW(key, u"Byte", 0, REG_BINARY, &byte, 1), ERROR_SUCCESS},
        {"a surrogate pair in a value name", SetDword(key, u"Note \U0001F50B", 1), ERROR_SUCCESS},
    };
    // The calls have been made by now; this loop just compares their results.
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << "failed opens leave no handle";
    // Nothing stored was touched by the failures.
    const regtest::Read order = Get(key, u"Order");
    EXPECT_EQ(order.rc, ERROR_SUCCESS);
    EXPECT_EQ(order.data, (std::vector<BYTE>{1, 0, 0, 0}));
    // Done after the table because it adds a real subkey, which would give the enumeration row
    // something to find.
    HKEY long_ok = CreateKey(key, std::u16string(255, u'k').c_str());
    EXPECT_NE(long_ok, nullptr) << "a key name of 255 characters is accepted";
    RegCloseKey(long_ok);
    RegCloseKey(key);
}

// Sets the value through a null name, reads and deletes it through an empty one, then looks for it
// through null again, so the two spellings are checked in both directions.
TEST_F(RegistryTest, NullAndEmptyValueNamesNameTheDefaultValue) {
    HKEY key = CreateKey(HKEY_CLASSES_ROOT, u".wav");
    ASSERT_EQ(regtest::Set(key, nullptr, REG_SZ, regtest::StringBytes(u"SoundFile")),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(key, u"").data, regtest::StringBytes(u"SoundFile"));
    ASSERT_EQ(RegDeleteValueW(key, u""), ERROR_SUCCESS);
    EXPECT_EQ(Get(key, nullptr).rc, ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, SwitchingTheHiveClosesHandlesAndClosingItFailsCalls) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers");
    ASSERT_EQ(SetDword(key, u"Order", 1), ERROR_SUCCESS);
    ce::registry::UseMemoryHive();
    // Replacing the hive makes old handles invalid, unlike deleting a key, after which they stay
    // open and give ERROR_KEY_DELETED.
    EXPECT_EQ(SetDword(key, u"Order", 2), ERROR_INVALID_HANDLE);
    HKEY reopened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &reopened), ERROR_FILE_NOT_FOUND)
        << "a fresh hive is empty";

    ce::registry::CloseHive();
    // The root handles are fixed constants, so they are still valid handles with no hive behind
    // them. The error is therefore ERROR_BADDB and not ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, 0, &reopened), ERROR_BADDB);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Order", 2), ERROR_BADDB);
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, nullptr, 0, 0, nullptr, &reopened, nullptr),
        ERROR_BADDB);
    ce::registry::UseMemoryHive();
    // The same root handle works again as soon as there is a hive, without being reopened.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Order", 2), ERROR_SUCCESS);
}

// A plain TEST and not a TEST_F, because the fixture's SetUp would choose a hive and so remove the
// very state under test.
TEST(RegistryBeforeAnyHiveTest, CallsWorkOnAFreshMemoryHive) {
    // In a new process, where nothing opened a hive yet.
    UseFreshProcessDeathTests();
    // The statement runs in the child process, where expectations would not reach this one, so the
    // outcome travels as the exit code: 0 if the create, the write and the read succeeded, 1 if
    // not.
    EXPECT_EXIT(
        {
            HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
            const bool ok = key != nullptr && SetDword(key, u"Capacity", 4000) == ERROR_SUCCESS &&
                            Get(key, u"Capacity").rc == ERROR_SUCCESS;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each thread writes 200 values to a key of its own and reads each one back at once, so the
// threads share the hive and the parent key Threads but never a value. A wrong result therefore
// points to the shared hive and not to threads overwriting each other's data.
TEST_F(RegistryTest, ThreadsWriteAndReadAtOnce) {
    constexpr int kThreads = 4;
    constexpr DWORD kValues = 200;
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed: different elements of a vector<int> may be
    // written at the same time.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; failures is captured by
        // reference and outlives the threads, which are joined below. The lambda counts failures
        // and leaves the checks to the main thread.
        threads.emplace_back([t, &failures] {
            // Every path begins with Threads, so the threads may race to create that parent, and
            // each of them must still get its key.
            const std::u16string path = u"Threads\\T" + ce::FromUtf8(std::to_string(t));
            HKEY key = CreateKey(HKEY_LOCAL_MACHINE, path.c_str());
            if (key == nullptr) {
                ++failures[t];
                return;
            }
            for (DWORD i = 0; i < kValues; ++i) {
                const std::u16string name = ce::FromUtf8("V" + std::to_string(i));
                if (SetDword(key, name.c_str(), i) != ERROR_SUCCESS) ++failures[t];
                const regtest::Read read = Get(key, name.c_str());
                // i stays below 200, so it fits in one byte and comparing the lowest byte is
                // enough to tell the values apart.
                if (read.rc != ERROR_SUCCESS || read.data.size() != 4 || read.data[0] != (i & 0xFF))
                    ++failures[t];
            }
            RegCloseKey(key);
        });
    }
    // The counters and the dump can be read once all writers have finished.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    const regtest::HiveDump dump = regtest::Dump();
    // Counts what ended up in the hive, 200 values under each of the four keys, so a write that
    // reported success but was lost later would be noticed.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(dump.at("HKEY_LOCAL_MACHINE\\Threads\\T" + std::to_string(t)).size(), kValues);
}

}  // namespace
