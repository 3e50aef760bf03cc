// The kernel debug-output sink and NKDbgPrintfW.
//
// One sink for the process, standard error unless a test or the simulator sets another.
// Each piece of output reaches the sink whole and in call order: the sink is called under
// a lock, so pieces from different threads never interleave. The lock is re-entrant, so a
// sink that itself writes debug output does not deadlock.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "ce/debug.h"
#include "ce/format.h"
#include "ce/kernel.h"
#include "ce/strings.h"
#include "ce/trace.h"

namespace ce::debug {
namespace {

void WriteToStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct SinkState {
    std::recursive_mutex mutex;
    Sink sink;  // empty: standard error
};

SinkState& State() {
    // Never destroyed, so that output from threads still running at exit stays safe.
    static SinkState* state = new SinkState;
    return *state;
}

}  // namespace

Sink SetSink(Sink sink) {
    SinkState& state = State();
    std::lock_guard lock(state.mutex);
    return std::exchange(state.sink, std::move(sink));
}

void Write(std::string_view text) {
    ce::trace::Mark("debug output", text);
    SinkState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.sink) {
        state.sink(text);
    } else {
        WriteToStandardError(text);
    }
}

Capture::Capture() {
    previous_ = SetSink([this](std::string_view text) {
        std::lock_guard lock(mutex_);
        text_.append(text);
    });
}

Capture::~Capture() {
    SetSink(std::move(previous_));
}

std::string Capture::Text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::vector<std::string> Capture::Lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text_.size()) {
        const size_t end = text_.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text_.substr(start));  // an unfinished last line
            break;
        }
        lines.push_back(text_.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

void Capture::Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

}  // namespace ce::debug

CE_EXPORT void NKDbgPrintfW(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const std::u16string text = ce::VFormatW(format, args);
    va_end(args);
    ce::debug::Write(ce::ToUtf8(text));
}
