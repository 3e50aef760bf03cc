// Signals that stop a devsim command cleanly.
#include "cli/stop_signals.h"

#include <atomic>
#include <csignal>

namespace devsim {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Received belongs to the current StopSignals and is cleared by its constructor; Stopping is not
// cleared, so main() can still read it afterwards.
std::atomic<int> Received{0};
std::atomic<int> Stopping{0};

// Does nothing but store to atomics, since little else is allowed inside a signal handler.
void OnSignal(int signal) {
    Received.store(signal);
    Stopping.store(signal);
}

}  // namespace

StopSignals::StopSignals(PipeSignal pipe) {
    Received.store(0);
    for (int signal : kSignals) std::signal(signal, OnSignal);
    // Must follow the loop, which has just given SIGPIPE the stopping handler.
    if (pipe == PipeSignal::kIgnore) std::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
    for (int signal : kSignals) std::signal(signal, SIG_DFL);
}

bool StopSignals::Requested() const {
    return Received.load() != 0;
}

int StopSignals::Signal() const {
    return Received.load();
}

}  // namespace devsim

namespace devsim {
int StopSignalReceived() {
    return Stopping.load();
}

void NoteStopSignal(int signal) {
    Stopping.store(signal);
}
}  // namespace devsim
