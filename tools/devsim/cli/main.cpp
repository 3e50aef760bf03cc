// devsim: boots the simulated handheld and runs it from the command line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ce/clock.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/faults.h"
#include "cli/stop_signals.h"

namespace devsim {

namespace {
std::vector<const Command*>& Table() {
    static std::vector<const Command*> table;
    return table;
}
}  // namespace

Command::Command(const char* n, const char* s, Declare d, RunsDevice r)
    : name(n), summary(s), declare(d), runs_device(r) {
    Table().push_back(this);
}

const std::vector<const Command*>& Commands() {
    return Table();
}

}  // namespace devsim

namespace {

// What was printed must have reached standard output: a write that failed on the way, or
// at the last flush or the close, is an error even when the command itself went well.
bool StandardOutputWhole() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_errno = errno;
    const bool clean = !std::ferror(stdout);
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    const int close_errno = errno;
    if (flushed && clean && closed) return true;
    const int why = flush_errno ? flush_errno : close_errno;
    std::fprintf(stderr, "devsim: what this command printed did not all reach standard output%s%s\n",
                 why ? ": " : "", why ? std::strerror(why) : "");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int status = devsim::RunCommandLine(argc, argv, DEVSIM_VERSION);
    // Back to real time before the main thread leaves: a library thread that stays blocked
    // for good (the DMA library's interrupt thread) is then no deadlock of virtual time.
    ce::clock::UseRealTime();
    // A failure told on the way (a write of the device that did not reach the disk, a
    // setting that could not be put back) fails a command that would have ended well.
    if (status == 0 && devsim::FaultCount() > 0) status = 1;
    // A stop by a signal is told the same way by every command.
    if (const int signal = devsim::StopSignalReceived()) status = 128 + signal;
    if (!StandardOutputWhole() && status == 0) status = 1;
    return status;
}
