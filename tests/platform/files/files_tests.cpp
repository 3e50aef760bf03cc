// Files and folders under the device root: dispositions and their last errors, reading,
// writing and seeking, share modes between open handles, and paths that try to leave the
// root through "..", host paths or symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/strings.h"

namespace {

namespace fs = std::filesystem;

// A fresh device root inside a fresh host folder, with a sibling folder "outside" that
// nothing under the root may reach.
class FilesTest : public ::testing::Test {
  protected:
    // Only outside_ is created here. root_ does not exist yet when it goes to SetDeviceRoot, and
    // the tests write host files straight into it, so they rely on that call leaving the folder in
    // place.
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/files_tests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(outside_);
        ASSERT_TRUE(ce::files::SetDeviceRoot(root_.string()));
    }
    // Takes the root, the outside folder and everything a test left in them. remove_all deletes a
    // symbolic link itself and does not follow it.
    void TearDown() override { fs::remove_all(base_); }

    // The temporary stream is closed at the end of the statement, so the bytes are on the host
    // before the next device call. An existing file is replaced, not appended to.
    void WriteHost(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, so comparing the result with non-empty text also
    // proves that the file exists.
    std::string ReadHost(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Failure is INVALID_HANDLE_VALUE, not null. The caller closes the handle; one left open with
    // share mode 0 would make later opens of the same file fail.
    static HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition) {
        return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    fs::path base_, root_, outside_;
};

// One open of data.bin: whether the file is there beforehand with five bytes, whether the open
// succeeds, and what it leaves behind.
struct DispositionCase {
    const char* what;
    DWORD disposition;
    bool exists;
    bool opens;
    // The last error after the open, checked on success too: CREATE_ALWAYS over a present file
    // opens it and still reports ERROR_ALREADY_EXISTS.
    DWORD error;
    long size_after;  // -1: no file
};

// Each of the five dispositions appears twice, without and with the file. A size of 5 afterwards
// means the old bytes were kept, 0 that the file is new or was emptied.
constexpr DispositionCase kDispositions[] = {
    {"create new, absent", CREATE_NEW, false, true, ERROR_SUCCESS, 0},
    {"create new, present", CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
    {"create always, absent", CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0},
    {"create always, present: emptied", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
    {"open existing, absent", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
    {"open existing, present: kept", OPEN_EXISTING, true, true, ERROR_SUCCESS, 5},
    {"open always, absent: created", OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0},
    {"open always, present: kept", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
    {"truncate existing, absent", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
    {"truncate existing, present", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0},
};

TEST_F(FilesTest, DispositionsOpenCreateOrEmptyAndLeaveTheTargetsLastError) {
    for (const DispositionCase& c : kDispositions) {
        SCOPED_TRACE(c.what);
        // Every row starts from a known state, whatever the row before it created or emptied.
        fs::remove(root_ / "data.bin");
        if (c.exists) WriteHost(root_ / "data.bin", "12345");
        // A marker no row expects. Without it, a row that expects ERROR_SUCCESS would also pass if
        // the open left an older zero untouched.
        SetLastError(0xDEAD);
        HANDLE file = Open(u"\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        // Closed before the size is read and before the next row, whose open would otherwise meet
        // this handle's share mode of 0.
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
        if (c.size_after < 0) {
            EXPECT_FALSE(fs::exists(root_ / "data.bin"));
        } else {
            EXPECT_EQ(static_cast<long>(fs::file_size(root_ / "data.bin")), c.size_after);
        }
    }
}

TEST_F(FilesTest, InvalidDispositionsAndTruncateWithoutWriteAccessAreRefused) {
    WriteHost(root_ / "data.bin", "12345");
    EXPECT_EQ(Open(u"data.bin", GENERIC_READ | GENERIC_WRITE, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Open(u"data.bin", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Still five bytes: the refused truncation did not empty the file before it failed.
    EXPECT_EQ(fs::file_size(root_ / "data.bin"), 5u);
}

// The position runs 11 after the write, 6 after the seek, 11 after reading "world", then 11 - 5 =
// 6 from the end and 6 - 6 = 0 from the current place. Each step depends on the one before it.
TEST_F(FilesTest, ReadWriteSeekAndSizeFollowOneFilePosition) {
    HANDLE file = Open(u"\\log.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    EXPECT_EQ(GetFileSize(file, nullptr), 11u);

    char text[16] = {};
    EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
    ASSERT_TRUE(ReadFile(file, text, 5, &done, nullptr));
    EXPECT_EQ(std::string(text, done), "world");
    EXPECT_EQ(SetFilePointer(file, -5, nullptr, FILE_END), 6u);
    EXPECT_EQ(SetFilePointer(file, -6, nullptr, FILE_CURRENT), 0u);
    // Reading past the end succeeds with the bytes there are, then with none.
    ASSERT_TRUE(ReadFile(file, text, sizeof text, &done, nullptr));
    EXPECT_EQ(done, 11u);
    ASSERT_TRUE(ReadFile(file, text, sizeof text, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // Appending at the end, as a log does.
    SetFilePointer(file, 0, nullptr, FILE_END);
    ASSERT_TRUE(WriteFile(file, "!", 1, &done, nullptr));
    // With a pointer for the high half the distance is 64 bits wide, and the high half of the new
    // position comes back through it. Moving by zero from the current place is how the position is
    // queried: 11 + 1 = 12.
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), 12u);
    EXPECT_EQ(high, 0);

    // Without a high half the low one is a signed 32-bit distance, so this asks for position -1.
    EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The largest distance from anywhere but the start is past every position: refused,
    // and the position stays.
    for (DWORD method : {FILE_CURRENT, FILE_END}) {
        // High 0x7FFFFFFF with low 0xFFFFFFFF makes 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit
        // value; adding the position 12 would overflow. It is set afresh in each round because the
        // call may write through the pointer.
        LONG far_high = 0x7FFFFFFF;
        EXPECT_EQ(SetFilePointer(file, -1, &far_high, method), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 12u);
    }
    // The valid methods are 0, 1 and 2, so 7 names no starting point.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadHost(root_ / "log.txt"), "hello world!");
}

// Both handles share reading and writing, so the two opens cannot conflict and each later failure
// comes from the handle's own access.
TEST_F(FilesTest, AHandleOnlyDoesWhatItsAccessAllows) {
    WriteHost(root_ / "data.bin", "12345");
    HANDLE reader =
        Open(u"data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    HANDLE writer =
        Open(u"data.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // Starts non-zero so that the 0 expected below proves the failed write reset the count.
    DWORD done = 99;
    char byte = 0;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    CloseHandle(writer);

    // No open here returned this value, so the error must speak of the handle and not of its
    // access.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777), &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Two opens of one file, the second made while the first is still held. It succeeds when each
// side's access is covered by the other side's share mode.
struct ShareCase {
    const char* what;
    DWORD first_access, first_share;
    DWORD second_access, second_share;
    bool second_opens;
};

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;

// The check runs both ways. In the fifth row the first handle shares reading, which suits the
// second, but the second shares only reading while the first one writes, so it is refused. An
// access of 0 asks for neither reading nor writing and so conflicts with nothing, even a share
// mode of 0.
constexpr ShareCase kShares[] = {
    {"two readers sharing reading", R, SR, R, SR, true},
    {"a writer where the reader shares only reading", R, SR, W, SR | SW, false},
    {"a reader beside an exclusive writer", W, 0, R, SR | SW, false},
    {"a writer where both share everything", R | W, SR | SW, R | W, SR | SW, true},
    {"a reader that does not share the first one's writing", W, SR | SW, R, SR, false},
    {"a reader that shares nothing beside a reader", R, SR, R, 0, false},
    {"a query open beside an exclusive open", R | W, 0, 0, 0, true},
    {"an exclusive open beside a query open", 0, 0, R | W, 0, true},
};

TEST_F(FilesTest, ShareModesDecideWhetherASecondHandleOpens) {
    WriteHost(root_ / "shared.bin", "abc");
    for (const ShareCase& c : kShares) {
        SCOPED_TRACE(c.what);
        HANDLE first = Open(u"\\shared.bin", c.first_access, c.first_share, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // Spelled in other letter cases on purpose: sharing must be tracked by file, not by the
        // text of the path.
        HANDLE second = Open(u"\\SHARED.BIN", c.second_access, c.second_share, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        } else {
            CloseHandle(second);
        }
        // Must come before the next row, or its first open would be judged against this handle.
        CloseHandle(first);
    }
    // Closing the last handle frees the file again.
    HANDLE alone = Open(u"\\shared.bin", R | W, 0, OPEN_EXISTING);
    EXPECT_NE(alone, INVALID_HANDLE_VALUE);
    CloseHandle(alone);
}

TEST_F(FilesTest, EmptyingAFileThatAnotherHandleReadsIsASharingViolation) {
    WriteHost(root_ / "shared.bin", "abc");
    HANDLE reader = Open(u"shared.bin", R, SR, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Reading with shared reading would fit beside the reader, as the first row of kShares shows.
    // The refusal therefore comes from CREATE_ALWAYS, which would empty the file.
    EXPECT_EQ(Open(u"shared.bin", R, SR, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(u"shared.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The sharing check has to come before the truncation; otherwise the call would fail with the
    // contents already lost.
    EXPECT_EQ(ReadHost(root_ / "shared.bin"), "abc");
    CloseHandle(reader);
    EXPECT_TRUE(DeleteFileW(u"shared.bin"));
    EXPECT_FALSE(fs::exists(root_ / "shared.bin"));
}

// The steps build on each other: the folder made first is the one that the later lookups, the new
// file and the refused deletes use.
TEST_F(FilesTest, FoldersAndAttributes) {
    EXPECT_TRUE(CreateDirectoryW(u"\\Battery Logs", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"\\battery logs", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, while a missing last name in an existing
    // folder gives ERROR_FILE_NOT_FOUND further down.
    EXPECT_FALSE(CreateDirectoryW(u"\\No Such\\Folder", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // CREATE_ALWAYS creates the file but not the folders above it.
    EXPECT_EQ(Open(u"\\No Such\\file.txt", W, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Names match whatever their letter case, and keep the case they were created with.
    HANDLE file = Open(u"BATTERY LOGS\\Day.csv", W, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(fs::exists(root_ / "Battery Logs" / "Day.csv"));
    EXPECT_EQ(ce::files::HostPath(u"\\battery logs\\DAY.CSV"),
              (fs::absolute(root_) / "Battery Logs" / "Day.csv").lexically_normal().string());

    EXPECT_EQ(GetFileAttributesW(u"\\Battery Logs"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"\\Battery Logs\\day.csv"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(u"\\Battery Logs\\none.csv"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A folder is not a file to open or delete.
    EXPECT_EQ(Open(u"\\Battery Logs", R, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"\\Battery Logs"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"\\Battery Logs\\none.csv"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A name that exists on the host in several letter cases (which the device cannot make)
// resolves to the same one every time, whatever order the host lists the folder in: the
// first in byte order.
TEST_F(FilesTest, ANameInSeveralCasesResolvesToTheFirstInByteOrder) {
    // "log.csv" in every case of its first five letters; the last stays small.
    std::vector<std::string> variants;
    // Five letters give 2^5 = 32 spellings, one bit for each letter. They are separate files only
    // on a host file system that tells letter cases apart.
    for (unsigned bits = 0; bits < 32; ++bits) {
        std::string name = "log.csv";
        // Stops before the last character, so the "v" stays small. The && keeps letter from
        // advancing on the dot, so bits 0 to 4 belong to l, o, g, c and s: bits = 5 gives
        // "LoG.csv", bits = 31 gives "LOG.CSv".
        for (unsigned i = 0, letter = 0; i + 1 < name.size(); ++i)
            if (std::isalpha(static_cast<unsigned char>(name[i])) && (bits >> letter++ & 1))
                name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
        variants.push_back(name);
    }
    // Made in reverse byte order, so that a folder listed in creation order lists the
    // wanted name last.
    std::sort(variants.rbegin(), variants.rend());
    for (const std::string& name : variants) std::ofstream(root_ / name) << name;
    // The capital V matches no variant exactly, so the choice cannot rest on an exact spelling.
    // Capitals sort before small letters in byte order, which makes "LOG.CSv" the first.
    EXPECT_EQ(ce::files::HostPath(u"\\log.csV"),
              (fs::absolute(root_) / "LOG.CSv").lexically_normal().string());
}

// The error is the one expected from an open with CREATE_ALWAYS; the other calls on the path are
// checked for failure alone.
struct EscapeCase {
    const char16_t* path;
    DWORD error;
};

// Leaving the root gives ERROR_ACCESS_DENIED, a malformed name ERROR_INVALID_NAME. In the third
// row "sub" goes one level down and the two ".." go up twice, ending one level above the root.
constexpr EscapeCase kEscapes[] = {
    {u"..\\outside\\new.txt", ERROR_ACCESS_DENIED},
    {u"\\..\\outside\\new.txt", ERROR_ACCESS_DENIED},
    {u"\\sub\\..\\..\\outside\\new.txt", ERROR_ACCESS_DENIED},
    {u"/tmp/new.txt", ERROR_ACCESS_DENIED},
    {u"sub/../../outside/new.txt", ERROR_INVALID_NAME},
    {u"C:\\new.txt", ERROR_INVALID_NAME},
    {u"\\link\\new.txt", ERROR_ACCESS_DENIED},  // a folder link pointing outside
    {u"\\filelink", ERROR_ACCESS_DENIED},       // a file link pointing outside
    {u"\\sub\\new?.txt", ERROR_INVALID_NAME},
};

TEST_F(FilesTest, NoPathReachesOutsideTheRoot) {
    // "sub" has to exist, so that the paths through it are not refused merely for a missing
    // folder.
    fs::create_directories(root_ / "sub");
    WriteHost(outside_ / "secret.txt", "secret");
    fs::create_directory_symlink(outside_, root_ / "link");
    fs::create_symlink(outside_ / "secret.txt", root_ / "filelink");
    for (const EscapeCase& c : kEscapes) {
        SCOPED_TRACE(ce::ToUtf8(c.path));
        // The most harmful open there is: if it followed a link or "..", it would create new.txt
        // or empty secret.txt, which the checks at the end would show.
        EXPECT_EQ(Open(c.path, R | W, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(Open(c.path, R, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(ce::files::HostPath(c.path), "");
    }
    // This file does exist behind the link, so the refusal cannot be explained by a missing name.
    EXPECT_EQ(Open(u"\\link\\secret.txt", R, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"\\link\\secret.txt"));
    // Nothing outside changed: no new file, the secret intact.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    // The count alone would miss a file emptied or rewritten in place.
    EXPECT_EQ(ReadHost(outside_ / "secret.txt"), "secret");
}

}  // namespace
