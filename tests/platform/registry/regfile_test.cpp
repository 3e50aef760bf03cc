// .reg import and export: the round trip over every value type, the export layout, what
// the reader accepts, and malformed files refused with their line and nothing applied.
#include "ce/regfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ce/hive.h"
#include "registry_test_util.h"

namespace {

// A value as the hive should hold it after an import.
struct StoredValue {
    // Null stands for the default value, which a file writes as @. The round-trip table uses an
    // empty name for the same value.
    const char16_t* name;
    DWORD type;
    // Raw stored bytes: strings are UTF-16LE with their terminator, if they have one, and a dword
    // has its low byte first.
    std::vector<BYTE> data;
};

using regtest::CreateKey;
using regtest::Get;
using regtest::Set;
using regtest::StringBytes;

// Starts and ends each test on an empty memory hive, so exports and dumps show just what the test
// put there. The tests set values through the Reg* calls or by importing text, then read them back
// through the handle calls, a dump or a fresh export, so that reader and writer are checked
// against something other than each other.
class RegFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ce::registry::UseMemoryHive(); }
    void TearDown() override { ce::registry::UseMemoryHive(); }

    // The label "platform.reg" is what the importer puts before the line number in its messages,
    // so the expected errors begin with it. The message is collected in a local and handed over
    // when the caller asks, on success as well as on failure.
    static bool Import(const std::string& text, std::string* error = nullptr) {
        std::string message;
        const bool ok = ce::registry::ImportRegText(text, "platform.reg", &message);
        if (error != nullptr) *error = message;
        return ok;
    }
};

// Takes ints so that rows can mix characters and hex numbers without narrowing errors; the cast
// keeps the low eight bits.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int v : values) bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

// Compares the hive before export with the hive after wiping it and importing the exported text.
// Comparing dumps catches a value that changed on the way; exporting a second time shows that the
// text depends on the content and not on the order in which keys and values were created.
TEST_F(RegFileTest, ExportReadBackGivesTheSameHive) {
    HKEY battery = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    std::vector<BYTE> long_binary(300);
    // The cast wraps modulo 256: i = 36 gives 252 and i = 37 gives 259, stored as 3. Since 7 is
    // odd, the first 256 entries cover every byte value, and 300 bytes are enough to need several
    // continuation lines.
    for (size_t i = 0; i < long_binary.size(); ++i) long_binary[i] = static_cast<BYTE>(i * 7);
    // Builds a two-string list by hand. StringBytes gives "BAT1:" as 12 bytes with its terminator;
    // the two pops take that off and the insert puts it back, then come the 12 bytes of the second
    // string and a final empty terminator, 26 bytes in all.
    std::vector<BYTE> multi = StringBytes(u"BAT1:");
    const std::vector<BYTE> second = StringBytes(u"PWB1:");
    multi.pop_back();
    multi.pop_back();
    multi.insert(multi.end(), {0, 0});
    multi.insert(multi.end(), second.begin(), second.end());
    multi.insert(multi.end(), {0, 0});

    // Several rows hold data that does not fit the usual notation of their type and must still
    // return byte for byte. ShortDword has two bytes, and dword: would read back as four;
    // OddString has three bytes, which is no whole number of UTF-16 units. Type 11 and REG_NONE
    // check that the type number itself survives.
    const StoredValue cases[] = {
        {u"Dll", REG_SZ, StringBytes(u"CellWatch.dll")},
        {u"Quoted \"\\ name", REG_SZ, StringBytes(u"C:\\Windows\\\"x\" ünïcødé €")},
        {u"Charge \U0001F50B", REG_SZ, StringBytes(u"full \U0001F50B")},  // surrogate pairs
        {u"", REG_SZ, StringBytes(u"default")},
        {u"Empty", REG_SZ, StringBytes(u"")},
        {u"TwoLines", REG_SZ, StringBytes(u"a\r\nb")},       // only as hex(1)
        {u"Unterminated", REG_SZ, Bytes({'a', 0, 'b', 0})},  // only as hex(1)
        {u"OddString", REG_SZ, Bytes({'a', 0, 0})},
        {u"Capacity", REG_DWORD, Bytes({0xa0, 0x0f, 0, 0})},
        {u"ShortDword", REG_DWORD, Bytes({1, 2})},
        {u"Path", REG_EXPAND_SZ, StringBytes(u"%windir%\\battery.log")},
        {u"Devices", REG_MULTI_SZ, multi},
        {u"Blob", REG_BINARY, long_binary},
        {u"NoBytes", REG_BINARY, {}},
        {u"Quad", 11, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {u"None", REG_NONE, Bytes({0xff})},
        {u"A value name long enough that the hex list must start on the next line at once",
         REG_BINARY, Bytes({1, 2, 3})},
    };
    for (const StoredValue& c : cases) ASSERT_EQ(Set(battery, c.name, c.type, c.data), ERROR_SUCCESS);
    // A key without values has to survive the round trip, as does a value set directly on a root,
    // which the next line adds.
    HKEY empty = CreateKey(HKEY_CURRENT_USER, u"Empty\\Leaf");
    ASSERT_EQ(regtest::SetDword(HKEY_USERS, u"AtTheRoot", 7), ERROR_SUCCESS);
    RegCloseKey(battery);
    RegCloseKey(empty);

    const regtest::HiveDump before = regtest::Dump();
    const std::string text = ce::registry::ExportRegText();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("\"A value name long", 0) == 0) continue;  // the name alone is longer
        // size() counts bytes, so a non-ASCII character weighs more than one, and the trailing
        // backslash of a continued line is included.
        EXPECT_LE(line.size(), 80u) << line;
    }

    ce::registry::UseMemoryHive();
    std::string error;
    ASSERT_TRUE(Import(text, &error)) << error << "\n" << text;
    EXPECT_EQ(regtest::Dump(), before) << text;
    EXPECT_EQ(ce::registry::ExportRegText(), text);
}

TEST_F(RegFileTest, ExportWritesKeysInPathOrderAndValuesInTheirFormats) {
    HKEY sonic = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SonicBay");
    HKEY battery = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    // Sorting whole paths as plain strings would put this key before BuiltIn\Battery, since a
    // space is lower than a backslash. The expected text has it after the children of BuiltIn, so
    // the order goes name by name down the tree.
    HKEY other = CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn Extra");
    ASSERT_EQ(Set(sonic, u"OverGain", REG_DWORD, Bytes({16, 0, 0, 0})), ERROR_SUCCESS);
    ASSERT_EQ(Set(battery, u"Prefix", REG_SZ, StringBytes(u"BAT")), ERROR_SUCCESS);
    ASSERT_EQ(Set(battery, u"Capacity", REG_DWORD, Bytes({0xa0, 0x0f, 0, 0})), ERROR_SUCCESS);
    std::vector<BYTE> blob(30);
    // Thirty bytes force one line break. The prefix "Blob"=hex: takes 11 characters, 22 bytes with
    // their commas take 66 and the backslash 1, which makes 78; a 23rd byte would make 81 and pass
    // the limit of 80.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i);
    ASSERT_EQ(Set(battery, u"Blob", REG_BINARY, blob), ERROR_SUCCESS);
    ASSERT_EQ(Set(battery, u"Path", REG_EXPAND_SZ, StringBytes(u"%A%")), ERROR_SUCCESS);
    RegCloseKey(sonic);
    RegCloseKey(battery);
    RegCloseKey(other);

    // Values come out sorted by name although Prefix was set first. Keys that merely lie on the
    // path, such as Drivers, get a section of their own, while the roots, which hold no values
    // here, get none. The bytes a0 0f 00 00 are printed as the number 00000fa0, which is 4000.
    EXPECT_EQ(ce::registry::ExportRegText(),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
              "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
              "  16,17,18,19,1a,1b,1c,1d\n"
              "\"Capacity\"=dword:00000fa0\n"
              "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
              "\"Prefix\"=\"BAT\"\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SonicBay]\n"
              "\"OverGain\"=dword:00000010\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn Extra]\n"
              "\n");
}

TEST_F(RegFileTest, ImportReadsEveryFormOfTheFormat) {
    // Old\Tree and Keep are set up so that the import has something to remove: one [-key] section
    // must take a whole subtree, and one "name"=- line must take a single value and leave its key.
    ASSERT_EQ(regtest::SetDword(CreateKey(HKEY_LOCAL_MACHINE, u"Old\\Tree"), u"Gone", 1),
              ERROR_SUCCESS);
    ASSERT_EQ(regtest::SetDword(CreateKey(HKEY_LOCAL_MACHINE, u"Keep"), u"Remove", 1),
              ERROR_SUCCESS);
    // Collects the looser spellings a hand-edited file may use: CRLF line ends, comments, spaces
    // around '=' and between hex bytes, an upper-case DWORD with fewer than eight digits, and the
    // short root names hklm and HKCU. Deleting NeverWas, which does not exist, must not count as
    // an error.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the battery driver\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\r\n"
        "\"Dll\"=\"CellWatch.dll\"\r\n"
        "\"Capacity\"=dword:00000fa0\r\n"
        "\"Short\"=DWORD:1f   ; fewer digits, a comment\r\n"
        "\"Escaped\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
        "@=\"default\"\r\n"
        "\"Bytes\" = hex:01,02,\\\r\n"
        "    03, 04,\\\r\n"
        "    05\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "\r\n"
        "[hklm\\Keep]\r\n"
        "\"Remove\"=-\r\n"
        "\"Added\"=dword:2\r\n"
        "\r\n"
        "[-HKEY_LOCAL_MACHINE\\Old]\r\n"
        "[-HKEY_LOCAL_MACHINE\\NeverWas]\r\n"
        "[HKCU\\Control Panel\\Owner]\r\n";
    std::string error;
    ASSERT_TRUE(Import(text, &error)) << error;

    HKEY battery = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &battery),
              ERROR_SUCCESS);
    // The number in hex(n) is itself hexadecimal, so hex(b) is type 11. A dword is padded on the
    // left: 1f is stored as 1f 00 00 00. The three lines of Bytes join into one list of five.
    const StoredValue cases[] = {
        {u"Dll", REG_SZ, StringBytes(u"CellWatch.dll")},
        {u"Capacity", REG_DWORD, Bytes({0xa0, 0x0f, 0, 0})},
        {u"Short", REG_DWORD, Bytes({0x1f, 0, 0, 0})},
        {u"Escaped", REG_SZ, StringBytes(u"a \"quoted\" C:\\path")},
        {nullptr, REG_SZ, StringBytes(u"default")},
        {u"Bytes", REG_BINARY, Bytes({1, 2, 3, 4, 5})},
        {u"Empty", REG_BINARY, {}},
        {u"Expand", REG_EXPAND_SZ, StringBytes(u"%A%")},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Quad", 11, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const StoredValue& c : cases) {
        // A null name is replaced by "@" because ToUtf8 needs a string to convert.
        SCOPED_TRACE(c.name == nullptr ? "@" : ce::ToUtf8(c.name));
        const regtest::Read read = Get(battery, c.name);
        ASSERT_EQ(read.rc, ERROR_SUCCESS);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
    }
    RegCloseKey(battery);

    const regtest::HiveDump dump = regtest::Dump();
    EXPECT_EQ(dump.at("HKEY_LOCAL_MACHINE\\Keep").count("Remove"), 0u);
    EXPECT_EQ(dump.at("HKEY_LOCAL_MACHINE\\Keep").count("Added"), 1u);
    EXPECT_EQ(dump.count("HKEY_LOCAL_MACHINE\\Old"), 0u);
    // The subkey is checked as well as its parent, since a delete that removed just the named key
    // would leave Old\Tree behind.
    EXPECT_EQ(dump.count("HKEY_LOCAL_MACHINE\\Old\\Tree"), 0u);
    EXPECT_EQ(dump.count("HKEY_CURRENT_USER\\Control Panel\\Owner"), 1u);
}

// The same content in each encoding a file may come in.
TEST_F(RegFileTest, ImportReadsUtf8AndUtf16FilesAndRegedit4) {
    const std::u16string body =
        u"Windows Registry Editor Version "
        u"5.00\r\n[HKEY_LOCAL_MACHINE\\Größe]\r\n\"Name\"=\"€uro\"\r\n";
    // FF FE is the byte-order mark of UTF-16LE, so the loop below writes the low byte of each unit
    // first: the euro sign, U+20AC, becomes AC 20.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : body) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    const std::string utf8 = ce::ToUtf8(body);
    for (const std::string& text : {utf8, "\xEF\xBB\xBF" + utf8, utf16}) {
        // A fresh hive for each encoding; otherwise the key left by the previous pass would
        // satisfy the checks even if this import stored nothing.
        ce::registry::UseMemoryHive();
        std::string error;
        ASSERT_TRUE(Import(text, &error)) << error;
        HKEY key = nullptr;
        // Looked up in another case, so a wrongly decoded ö would fail to match. The ß stays as it
        // is, because it does not fold.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"GRÖßE", 0, 0, &key), ERROR_SUCCESS);
        EXPECT_EQ(Get(key, u"Name").data, StringBytes(u"€uro"));
        RegCloseKey(key);
    }

    // REGEDIT4 files hold 8-bit strings in hex(2) and hex(7) values.
    ce::registry::UseMemoryHive();
    std::string error;
    ASSERT_TRUE(
        Import("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Old]\n\"Path\"=hex(2):25,41,25,00\n"
               "\"Text\"=\"plain\"\n",
               &error))
        << error;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Old", 0, 0, &key), ERROR_SUCCESS);
    // The four bytes 25 41 25 00 must have been widened to UTF-16, giving eight bytes with the
    // terminator.
    EXPECT_EQ(Get(key, u"Path").data, StringBytes(u"%A%"));
    EXPECT_EQ(Get(key, u"Text").data, StringBytes(u"plain"));
    RegCloseKey(key);
}

// Runs each malformed text against the same hive and expects the exact message and an unchanged
// export. Existing holds the value 1 while the good part of the files sets it to 2, so an importer
// that applied sections as it read them would fail at the last check.
TEST_F(RegFileTest, MalformedFilesAreRefusedWithTheirLineAndNothingIsApplied) {
    ASSERT_EQ(regtest::SetDword(CreateKey(HKEY_LOCAL_MACHINE, u"Existing"), u"Value", 1),
              ERROR_SUCCESS);
    const std::string before = ce::registry::ExportRegText();
    const std::string header = "Windows Registry Editor Version 5.00\n";
    // Each file starts with a good section and value, so that a partial apply would show.
    const std::string good = header + "[HKEY_LOCAL_MACHINE\\Existing]\n\"Value\"=dword:2\n";
    // One character over the limit of 255 for a key name.
    const std::string long_name(256, 'k');
    const std::string kUtf16WithoutBom =
        "platform.reg:1: expected UTF-8 text, or UTF-16LE text with a byte-order mark; this file "
        "looks like UTF-16 without one (save it as UTF-8, or as UTF-16LE with a byte-order mark)";

    struct Case {
        std::string text;
        std::string expected;  // "platform.reg:LINE: what"
    };
    const Case cases[] = {
        {"", "platform.reg:1: expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'"},
        {"Windows Registry Editor Version 4.00\n[HKLM\\A]\n",
         "platform.reg:1: expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'"},
        {"\xFE\xFF", "platform.reg:1: expected UTF-8 or UTF-16LE text, not UTF-16BE"},
        {header + "\"Early\"=dword:1\n",
         "platform.reg:2: expected a [key] section before the first value"},
        {good + "\"Name\" dword:1\n", "platform.reg:4: expected '=' after value name"},
        {good + "\"Name\n", "platform.reg:4: expected '\"' at the end of the value name"},
        {good + "\"Name\"=\"text\n", "platform.reg:4: expected '\"' at the end of the string"},
        {good + "\"Name\"=\"bad \\n escape\"\n",
         "platform.reg:4: expected '\\\\' or '\\\"' after '\\' in the string"},
        {good + "\"Name\"=\"text\" trailing\n",
         "platform.reg:4: expected the end of the line after the string"},
        {good + "\"Name\"=dword:123456789\n",
         "platform.reg:4: expected up to 8 hex digits after 'dword:'"},
        {good + "\"Name\"=dword:\n", "platform.reg:4: expected up to 8 hex digits after 'dword:'"},
        {good + "\"Name\"=dword:12 34\n",
         "platform.reg:4: expected the end of the line after the dword value"},
        {good + "\"Name\"=qword:1\n",
         "platform.reg:4: expected a string, dword:, hex: or '-' after '='"},
        {good + "\"Name\"=hex(2:00\n",
         "platform.reg:4: expected a hex type number and ')' after 'hex('"},
        {good + "\"Name\"=hex 01\n", "platform.reg:4: expected ':' after 'hex'"},
        {good + "\"Name\"=hex:01,zz\n", "platform.reg:4: expected a hex byte"},
        {good + "\"Name\"=hex:012\n", "platform.reg:4: expected a hex byte"},
        {good + "\"Name\"=hex:01 02\n", "platform.reg:4: expected ',' between hex bytes"},
        {good + "\"Name\"=hex:01,\n", "platform.reg:4: expected a hex byte after ','"},
        {good + "\"Name\"=hex:01,\\\n  02,\\\n  0g\n", "platform.reg:6: expected a hex byte"},
        {good + "\"Name\"=hex:01,\\", "platform.reg:4: expected a continuation line after '\\'"},
        {good + "\"Name\"=- x\n", "platform.reg:4: expected the end of the line after '-'"},
        {good + "[HKEY_LOCAL_MACHINE\\Open\n",
         "platform.reg:4: expected ']' at the end of the key"},
        {good + "[HKEY_LOCAL_MACHINE\\A] x\n",
         "platform.reg:4: expected the end of the line after ']'"},
        {good + "[HKEY_NOWHERE\\A]\n",
         "platform.reg:4: expected a root key such as HKEY_LOCAL_MACHINE, found 'HKEY_NOWHERE'"},
        {good + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "platform.reg:4: expected a key name after '\\'"},
        {good + "[HKEY_LOCAL_MACHINE\\" + long_name + "]\n",
         "platform.reg:4: expected a key name of at most 255 characters"},
        {good + "[-HKEY_LOCAL_MACHINE]\n",
         "platform.reg:4: expected a key below the root: 'HKEY_LOCAL_MACHINE' cannot be deleted"},
        {good + "[-HKEY_LOCAL_MACHINE\\Existing]\n\"Value\"=dword:3\n",
         "platform.reg:5: expected a [key] section: a [-key] section has no values"},
        {good + "\"Tab\tName\"=dword:1\n",
         "platform.reg:4: expected a value name without control characters"},
        {good + "Value=dword:1\n",
         "platform.reg:4: expected a [key] section, a value or a comment"},
        {good + "\"Bad\"=\"\xC3\x28\"\n", "platform.reg:4: expected UTF-8 text"},
        {"\xFF\xFE" + std::string("W\0", 2) + "x",
         "platform.reg:1: expected UTF-16LE text (an even number of bytes)"},
        {std::string("W\0i\0n\0", 6), kUtf16WithoutBom},
        {std::string("\0W\0i", 4), kUtf16WithoutBom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // Import replaces error on each call, so the comparison below sees this row's message
        // alone.
        EXPECT_FALSE(Import(c.text, &error));
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(ce::registry::ExportRegText(), before) << "nothing applied";
    }
}

TEST_F(RegFileTest, ImportsAFileAndNamesAMissingOne) {
    const std::string path = ::testing::TempDir() + "regfile_test_platform.reg";
    {
        // The inner block closes the stream, so the file is complete before it is imported. Binary
        // mode keeps the line ends as written.
        std::ofstream file(path, std::ios::binary);
        file << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Drivers]\n"
                "\"Order\"=dword:00000001\n\"Broken\"\n";
    }
    std::string error;
    EXPECT_FALSE(ce::registry::ImportRegFile(path, &error));
    EXPECT_EQ(error, path + ":5: expected '=' after value name");
    {
        // Opening for output truncates, so this text replaces the broken one.
        std::ofstream file(path, std::ios::binary);
        file << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Drivers]\n"
                "\"Order\"=dword:00000001\n";
    }
    EXPECT_TRUE(ce::registry::ImportRegFile(path, &error)) << error;
    // The value belongs to the Drivers section and must not land on the root.
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"Order").rc, ERROR_FILE_NOT_FOUND);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &key), ERROR_SUCCESS);
    EXPECT_EQ(Get(key, u"Order").data, Bytes({1, 0, 0, 0}));
    RegCloseKey(key);
    // Removed here and not at the end, so that the same path serves as the missing file below.
    std::remove(path.c_str());

    EXPECT_FALSE(ce::registry::ImportRegFile(path, &error));
    // No line number in this message, since nothing was read.
    EXPECT_EQ(error, path + ": cannot open the file");
}

}  // namespace
