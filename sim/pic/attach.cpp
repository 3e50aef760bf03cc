// Attaching the microcontroller: the firmware behind an in-process line, or a host tty.
#include "sim/pic/attach.h"

#include "ce/serial.h"
#include "ce/strings.h"

namespace sim::pic {
namespace {

// The firmware's end of the in-process line: bytes in, answers out at the line's pace.
class FirmwarePeer : public ce::serial::LinePeer {
  public:
    explicit FirmwarePeer(std::shared_ptr<Firmware> firmware) : firmware_(std::move(firmware)) {}
    // One batch of bytes may yield several transmissions or none; each goes to the line with its
    // own start time, so the answer latency is not waited out here.
    void OnReceive(ce::serial::Line& line, const BYTE* data, size_t size, Nanos last_at) override {
        for (const Transmission& t : firmware_->Receive(data, size, last_at))
            line.Send(t.bytes.data(), t.bytes.size(), t.start);
    }

  private:
    // Shared with the Attachment, so the model lives until both the peer and the attachment have
    // let go of it.
    std::shared_ptr<Firmware> firmware_;
};

}  // namespace

// Rows already read win over a trace path, and the pack model serves only when neither is given.
// The rows are copied, as the configuration is const and stays usable for another call.
std::unique_ptr<Firmware> MakeFirmware(const PicConfig& config, std::string* error) {
    if (config.trace_rows)
        return std::make_unique<Firmware>(
            std::make_unique<ReplaySource>(*config.trace_rows, config.loop_trace,
                                           config.on_ac_change),
            config.answer_latency);
    if (config.trace_path.empty())
        return std::make_unique<Firmware>(std::make_unique<PackSource>(config.pack),
                                          config.answer_latency);
    auto rows = LoadTrace(config.trace_path, error);
    if (!rows) return nullptr;
    return std::make_unique<Firmware>(
        std::make_unique<ReplaySource>(std::move(*rows), config.loop_trace, config.on_ac_change),
        config.answer_latency);
}

// On a tty there is no in-process model, so only the board's callback hears of the change.
void Attachment::SetExternalPower(bool present) {
    if (firmware_) firmware_->SetExternalPower(present);
    if (on_ac_change_) on_ac_change_(present);
}

// An attachment dropped halfway through a failed Attach holds a name it never registered;
// unregistering that could remove another owner's port.
Attachment::~Attachment() {
    if (registered_) ce::serial::UnregisterPort(name_);
}

std::unique_ptr<Attachment> Attach(const PicConfig& config, std::string* error) {
    Backend backend = config.backend;
    std::string tty_path = config.tty_path;
    // The registry's choice replaces the configured tty path too, and anything but a tty there
    // means the in-process line.
    if (backend == Backend::kRegistry) {
        ce::serial::PortChoice choice;
        if (!ce::serial::ReadPortChoice(config.device_name, &choice, error)) return nullptr;
        backend = choice.backend == ce::serial::PortChoice::Backend::kTty ? Backend::kTty
                                                                          : Backend::kLine;
        tty_path = choice.tty_path;
    }
    // The constructor is private and open to this friend only, so std::make_unique could not call
    // it.
    std::unique_ptr<Attachment> attachment(new Attachment);
    attachment->name_ = config.device_name;
    attachment->backend_ = backend;
    attachment->on_ac_change_ = config.on_ac_change;
    const std::string name = ce::ToUtf8(config.device_name);
    if (backend == Backend::kTty) {
        if (tty_path.empty()) {
            if (error) *error = "no tty named for \"" + name + "\"";
            return nullptr;
        }
        if (!ce::serial::RegisterTtyPort(config.device_name, tty_path, error)) return nullptr;
        attachment->registered_ = true;
        return attachment;
    }
    std::unique_ptr<Firmware> firmware = MakeFirmware(config, error);
    if (!firmware) return nullptr;
    attachment->firmware_ = std::move(firmware);
    // The firmware is complete before the port appears, since bytes may reach the peer once the
    // name is registered.
    if (!ce::serial::RegisterLinePort(config.device_name,
                                      std::make_shared<FirmwarePeer>(attachment->firmware_),
                                      ce::serial::LineFormat{Firmware::kBaudRate})) {
        if (error) *error = "the device name \"" + name + "\" is taken";
        return nullptr;
    }
    attachment->registered_ = true;
    return attachment;
}

}  // namespace sim::pic
