// Where kernel debug output (NKDbgPrintfW) goes: standard error by default, a file or a
// test's capture when set.
//
//   ce::debug::Capture capture;
//   NKDbgPrintfW(u"Install_Exit %u()\r\n", 1);
//   EXPECT_EQ(capture.Text(), "Install_Exit 1()\r\n");
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ce::debug {

// Receives each formatted piece of debug output, as UTF-8, exactly as written.
using Sink = std::function<void(std::string_view text)>;
// Sets the sink and returns the previous one; an empty sink restores standard error.
Sink SetSink(Sink sink);
// Writes to the current sink.
void Write(std::string_view text);

// Collects all debug output while it lives.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string Text() const;
    // The text split after each "\r\n" (or "\n"), line endings kept.
    std::vector<std::string> Lines() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::string text_;
    Sink previous_;
};

}  // namespace ce::debug
