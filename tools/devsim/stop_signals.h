// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as a request to stop, so that
// a devsim command ends the way it ends by itself: the drivers shut down and every setting
// the command changed for its run is put back.
//
//   devsim::StopSignals stop;          // installs the handlers for its lifetime
//   while (!stop.Requested()) RunStep();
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

}  // namespace devsim
