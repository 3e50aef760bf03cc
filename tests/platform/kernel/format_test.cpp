// The formatter, SwPrintf's truncation rule, the debug sink and NKDbgPrintfW.
#include "ce/format.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ce/debug.h"
#include "ce/kernel.h"
#include "ce/strings.h"

namespace {

// Each case formats one value; the expected text is UTF-8 for readable failures.
TEST(FormatTest, Conversions) {
    // The text is formatted while the table is built, so every conversion has run before the first
    // comparison.
    struct Case {
        std::u16string text;
        const char* expected;
    };
    const Case cases[] = {
        {ce::FormatW(u"%04X", 0x2Bu), "002B"},
        {ce::FormatW(u"%04x", 0xBEEFu), "beef"},
        {ce::FormatW(u"%X", 0xDEADBEEFu), "DEADBEEF"},
        {ce::FormatW(u"%5d", 42), "   42"},
        {ce::FormatW(u"%-5d|", 42), "42   |"},
        {ce::FormatW(u"%-05d|", 42), "42   |"},  // left-justify wins over zero padding
        {ce::FormatW(u"%05d", -42), "-0042"},    // the sign goes before the zeros
        {ce::FormatW(u"%u", 0xFFFFFFFFu), "4294967295"},
        {ce::FormatW(u"%d", -7), "-7"},
        {ce::FormatW(u"%i", -2147483647 - 1), "-2147483648"},
        {ce::FormatW(u"%d", 0), "0"},
        {ce::FormatW(u"%lu", DWORD{3000000000u}), "3000000000"},  // long is 32 bits
        {ce::FormatW(u"%llu", 0xFFFFFFFFFFFFFFFFull), "18446744073709551615"},
        {ce::FormatW(u"%s", u"BAT1:"), "BAT1:"},
        {ce::FormatW(u"%ls", u"PIC1:"), "PIC1:"},
        {ce::FormatW(u"%hs", "narrow"), "narrow"},
        {ce::FormatW(u"[%6s]", u"ab"), "[    ab]"},
        {ce::FormatW(u"[%-6s]", u"ab"), "[ab    ]"},
        {ce::FormatW(u"%s", static_cast<const char16_t*>(nullptr)), "(null)"},
        {ce::FormatW(u"%hs", static_cast<const char*>(nullptr)), "(null)"},
        {ce::FormatW(u"%s", u"\u00E9\U0001F50B"), "\xC3\xA9\xF0\x9F\x94\x8B"},
        {ce::FormatW(u"%c%c", u'O', u'K'), "OK"},
        {ce::FormatW(u"100%%"), "100%"},
        {ce::FormatW(u"DMA_CHANNEL_%d", 2), "DMA_CHANNEL_2"},
        {ce::FormatW(u"%*d", 4, 7), "   7"},
        {ce::FormatW(u"%#x", 255u), "0xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(ce::ToUtf8(c.text), c.expected);
}

// Flags and width of an unknown conversion are copied along with it, as "%5q" shows.
TEST(FormatTest, UnknownConversionIsCopiedAndConsumesNoArgument) {
    // The argument meant for "%q" stays for the "%d" after it.
    EXPECT_EQ(ce::ToUtf8(ce::FormatW(u"%q %5q %d", 9)), "%q %5q 9");
    EXPECT_EQ(ce::ToUtf8(ce::FormatW(u"end %")), "end %");  // a '%' that ends the format
    EXPECT_EQ(ce::ToUtf8(ce::FormatW(u"end %-0")), "end %-0");
}

// The result is the number of characters without the terminator, or -1 when the text was cut.
TEST(SwPrintfTest, TruncatesAndTerminates) {
    // Room for seven characters and the terminator.
    char16_t buffer[8];
    EXPECT_EQ(ce::SwPrintf(buffer, 8, u"%d-%d", 12, 34), 5);
    EXPECT_EQ(std::u16string(buffer), u"12-34");
    EXPECT_EQ(ce::SwPrintf(buffer, 8, u"%s", u"1234567"), 7);  // exactly fills with the zero
    // Eight characters and the terminator need nine places, so the first seven are kept and the
    // call reports -1.
    EXPECT_EQ(ce::SwPrintf(buffer, 8, u"%s", u"12345678"), -1);
    EXPECT_EQ(std::u16string(buffer), u"1234567");
    // One place holds only the terminator: the buffer becomes an empty string, and the lost text
    // still counts as truncation.
    EXPECT_EQ(ce::SwPrintf(buffer, 1, u"x"), -1);
    EXPECT_EQ(buffer[0], 0);
    // A marker that shows whether a call with size zero touches the buffer.
    buffer[0] = u'q';
    EXPECT_EQ(ce::SwPrintf(buffer, 0, u"x"), -1);  // no room even for the terminator
    EXPECT_EQ(buffer[0], u'q');
}

TEST(DebugOutputTest, NKDbgPrintfWWritesExactlyTheFormattedText) {
    ce::debug::Capture capture;
    NKDbgPrintfW(u"Install_Exit %u()\r\n", 1u);
    NKDbgPrintfW(u"no newline %s", u"\u00E9");
    NKDbgPrintfW(u" - %04X\n", 0xAu);
    EXPECT_EQ(capture.Text(), "Install_Exit 1()\r\nno newline \xC3\xA9 - 000A\n");
    // Three writes give two lines: a line ends after its "\n", keeps its line ending, and may be
    // pieced together from several calls.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"Install_Exit 1()\r\n", "no newline \xC3\xA9 - 000A\n"}));
    capture.Clear();
    NKDbgPrintfW(u"tail");
    // Text without a line ending still comes back as a last line.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"tail"});
}

TEST(DebugOutputTest, CaptureRestoresThePreviousSink) {
    std::string outer_text;
    // The sink refers to outer_text, so the previous one has to be put back before that string is
    // destroyed.
    ce::debug::Sink before =
        ce::debug::SetSink([&](std::string_view text) { outer_text.append(text); });
    {
        ce::debug::Capture capture;
        ce::debug::Write("inner");
        EXPECT_EQ(capture.Text(), "inner");
    }
    // The capture is gone by now, so this must reach the sink set above, and "inner" must not have
    // reached it.
    ce::debug::Write("outer");
    ce::debug::SetSink(std::move(before));
    EXPECT_EQ(outer_text, "outer");
}

TEST(DebugOutputTest, PiecesFromManyThreadsArriveWhole) {
    ce::debug::Capture capture;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) NKDbgPrintfW(u"thread %d line %03d\r\n", t, i);
        });
    }
    // All writers must have finished before the lines are read, or the count could fall short.
    for (auto& thread : threads) thread.join();
    const std::vector<std::string> lines = capture.Lines();
    // 4 threads with 200 lines each give 800; a line lost or split by another writer would change
    // the count or fail the checks below.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
    for (const std::string& line : lines) {
        // "thread N line NNN\r\n" is 19 bytes; an interleaved write would break that.
        EXPECT_EQ(line.size(), 19u) << line;
        // With a start position of 0, rfind can match only at the beginning of the line.
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    }
}

}  // namespace
