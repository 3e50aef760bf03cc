// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as a request to stop, so that
// a devsim command ends the way it ends by itself: the drivers shut down and every setting
// the command changed for its run is put back.
//
//   devsim::StopSignals stop;          // installs the handlers for its lifetime
//   while (!stop.Requested()) RunStep();
#pragma once

namespace devsim {

class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Requested() const;
    // The signal that asked, 0 for none.
    int Signal() const;
};

}  // namespace devsim
