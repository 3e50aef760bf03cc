// Puts the power-management microcontroller on the board: creates the firmware with its
// packet source and registers the serial device "PIC1:" in front of it, on the backend
// the registry chooses (key "Platform\Serial\PIC1", see sim/platform.reg) unless the
// configuration names one. With the line backend the model answers in-process; with the
// tty backend the port talks to a host tty and the model (if any) is whatever is on the
// other end, for example "devsim pic --pty". Destroying the attachment detaches it.
//
//   std::string error;
//   auto pic = sim::pic::Attach({.backend = sim::pic::Backend::kLine}, &error);
//   pic->firmware()->SetFaults({.silent = true});
//   pic.reset();   // "PIC1:" is gone
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "sim/pic/firmware.h"

namespace sim::pic {

enum class Backend { kRegistry, kLine, kTty };

struct PicConfig {
    Backend backend = Backend::kRegistry;
    std::string tty_path{};  // for kTty
    std::u16string device_name = u"PIC1:";
    PackConfig pack{};         // the pack model, unless a trace is given
    std::string trace_path{};  // replay this CSV battery log instead
    // Or the rows of one already read (a log read from a pipe cannot be read twice).
    std::optional<std::vector<TraceRow>> trace_rows{};
    bool loop_trace = false;
    Nanos answer_latency = std::chrono::milliseconds(20);
    // The board's AC sense line (its SetAcPresent): driven by SetExternalPower and, during
    // a replay, by each row's AC state.
    std::function<void(bool present)> on_ac_change{};
};
using AttachConfig = PicConfig;

class Attachment {
  public:
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // The in-process model; null when the port is on a host tty.
    Firmware* firmware() const { return firmware_.get(); }
    // External power came or went: the charger follows, and so does the board's AC sense.
    void SetExternalPower(bool present);
    const std::u16string& device_name() const { return name_; }
    Backend backend() const { return backend_; }

  private:
    friend std::unique_ptr<Attachment> Attach(const PicConfig& config, std::string* error);
    Attachment() = default;
    std::u16string name_;
    Backend backend_ = Backend::kLine;
    bool registered_ = false;
    std::function<void(bool)> on_ac_change_;
    std::shared_ptr<Firmware> firmware_;
};

// Builds the model from the configuration (pack, or a trace read from its file).
std::unique_ptr<Firmware> MakeFirmware(const PicConfig& config, std::string* error = nullptr);
// Null with a message when the trace cannot be read, the registry's choice is malformed,
// the tty cannot be opened or the device name is taken.
std::unique_ptr<Attachment> Attach(const PicConfig& config, std::string* error = nullptr);

}  // namespace sim::pic
