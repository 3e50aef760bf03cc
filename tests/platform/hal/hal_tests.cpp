// HAL requests reach the handler registered for their code; the identification string
// comes back through SPI_GETOEMINFO with the target's buffer rules.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "ce/hal.h"
#include "ce/kernel.h"

namespace {

// Drives the HAL surface from the caller's side: KernelIoControl requests go to handlers
// registered by code, and SPI_GETOEMINFO queries go through SystemParametersInfoW. Handlers and
// OEM settings are held outside the tests, so each test clears the part it uses before setting up
// its own. Results are judged by the return value, the output buffer and GetLastError together.
constexpr DWORD kBoardRevision = 0x01013FDC;

TEST(HalTest, KernelIoControlDispatchesByCodeAndUnknownCodesAreNotSupported) {
    ce::hal::ClearHandlers();
    DWORD seen_out_size = 0;
    // The lambda writes to a local through a reference, so it has to be unregistered before this
    // test returns.
    ce::hal::RegisterHandler(kBoardRevision,
                             [&](void*, DWORD, void* out, DWORD out_size, DWORD* returned) {
                                 seen_out_size = out_size;
                                 *static_cast<DWORD*>(out) = 0x30;
                                 if (returned) *returned = 4;
                                 return TRUE;
                             });
    ce::hal::RegisterHandler(0x0101400C, [](void*, DWORD, void*, DWORD, DWORD*) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    });

    DWORD revision = 0, returned = 0;
    EXPECT_TRUE(KernelIoControl(kBoardRevision, nullptr, 0, &revision, sizeof revision, &returned));
    EXPECT_EQ(revision, 0x30u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(seen_out_size, 4u);
    EXPECT_FALSE(KernelIoControl(0x0101400C, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);  // the handler's own error
    // No handler was ever registered for this code, so the error comes from the dispatcher itself.
    EXPECT_FALSE(KernelIoControl(0x01010054, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    ce::hal::UnregisterHandler(kBoardRevision);
    EXPECT_FALSE(
        KernelIoControl(kBoardRevision, nullptr, 0, &revision, sizeof revision, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ce::hal::ClearHandlers();
}

struct OemCase {
    const char* what;
    const char16_t* text;  // null: the board makes the query fail
    // Counted in characters with the terminator: "Pellora MX" has 10, so 11 fits and 10 does not.
    UINT chars;
    bool ok;
    // Compared only when ok is false; the zeros in passing rows are not checked.
    DWORD error;
};

constexpr OemCase kOemCases[] = {
    {"default string, large buffer", u"Pellora MX", 256, true, 0},
    {"exactly the string and its zero", u"Pellora MX", 11, true, 0},
    {"no room for the zero", u"Pellora MX", 10, false, ERROR_INSUFFICIENT_BUFFER},
    {"empty string", u"", 1, true, 0},
    {"the board fails the query", nullptr, 256, false, ERROR_GEN_FAILURE},
};

TEST(HalTest, OemInfoIsCopiedWhenItFitsAndTheBoardAllows) {
    for (const OemCase& c : kOemCases) {
        SCOPED_TRACE(c.what);
        ce::hal::ResetOemInfo();
        if (c.text) ce::hal::SetOemInfo(c.text);
        ce::hal::SetOemInfoFails(c.text == nullptr);
        WCHAR buffer[256];
        // The filler makes a missing terminator or a stray write on failure show up in the checks
        // below.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(SystemParametersInfoW(SPI_GETOEMINFO, c.chars, buffer, 0) != FALSE, c.ok);
        if (c.ok) {
            EXPECT_EQ(std::u16string(buffer), c.text);
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(buffer[0], u'#');  // nothing written on failure
        }
    }
    ce::hal::ResetOemInfo();
}

TEST(HalTest, AnUnwritableBufferFailsWithoutACrash) {
    ce::hal::ResetOemInfo();
    // A valid but read-only address, so a null check alone cannot catch it; the write itself must
    // fail.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETOEMINFO, 256, page, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    munmap(page, 4096);
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETOEMINFO, 256, nullptr, 0));
    EXPECT_FALSE(SystemParametersInfoW(12345, 0, nullptr, 0));
}

}  // namespace
