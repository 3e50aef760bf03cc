// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as a request to stop, so that
// a devsim command ends the way it ends by itself: the drivers shut down and every setting
// the command changed for its run is put back.
//
//   devsim::StopSignals stop;          // installs the handlers for its lifetime
//   while (!stop.Requested()) RunStep();
//
// Whatever the command, one that a signal stopped ends with status 128 + the signal's
// number (130 for Ctrl-C, 143 for SIGTERM, 141 for a closed output pipe), once it has put
// back what it changed: main() applies the rule with StopSignalReceived.
//
// A command that writes to sockets (devsim serve) makes SIGPIPE no stop: a peer that went
// away then only fails the write to it.
//
//   devsim::StopSignals stop(devsim::PipeSignal::kIgnore);
#pragma once

namespace devsim {

enum class PipeSignal { kStops, kIgnore };

class StopSignals {
  public:
    explicit StopSignals(PipeSignal pipe = PipeSignal::kStops);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Requested() const;
    // The signal that asked, 0 for none.
    int Signal() const;
};

// The signal that asked a command to stop, 0 for none; it stays after StopSignals ends.
int StopSignalReceived();
// For a command that takes its stop signals another way (sigwait): `signal` asked it to
// stop, so that it ends by the same rule.
void NoteStopSignal(int signal);

}  // namespace devsim
