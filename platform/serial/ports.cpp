// Serial devices by name: registration of a port on an in-process line or a host tty,
// the line's character timing, and the registry's choice of backend for a device name.
#include <map>
#include <mutex>

#include "ce/kobject.h"
#include "ce/registry.h"
#include "ce/strings.h"
#include "serial/serial_port.h"

namespace ce::serial {
namespace {

// Ports registered here, kept beside the device registry so that UnregisterPort can find the
// object to shut down. Register and UnregisterPort change both under `mutex`, which keeps the two
// in step. Keys have gone through FoldCase, so a look-up must fold its name too.
struct Ports {
    ce::kernel::HostMutex mutex;
    std::map<std::u16string, std::shared_ptr<detail::SerialPort>> by_name;  // folded names
};
Ports& ThePorts() {
    // Never destroyed, so the lock and the map stay usable for threads still running during static
    // destruction.
    static Ports* ports = new Ports;
    return *ports;
}

bool Register(const std::u16string& name, const std::shared_ptr<detail::SerialPort>& port) {
    Ports& ports = ThePorts();
    std::lock_guard<ce::kernel::HostMutex> guard(ports.mutex);
    // The device registry decides whether the name is free. On a refusal the map stays as it was
    // and the caller shuts its port down.
    if (!ce::devices::RegisterDevice(name, port)) return false;
    ports.by_name[ce::FoldCase(name)] = port;
    return true;
}

}  // namespace

LineFormat FormatOf(const DCB& dcb) {
    return LineFormat{dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits};
}

ce::clock::Nanos CharacterTime(const LineFormat& format) {
    if (format.baud_rate == 0) return ce::clock::Nanos(0);
    // In half bits, so that one and a half stop bits count exactly.
    const int64_t parity_bits = format.parity == NOPARITY ? 0 : 1;
    const int64_t stop_half_bits = format.stop_bits == ONESTOPBIT     ? 2
                                   : format.stop_bits == ONE5STOPBITS ? 3
                                                                      : 4;
    // Start bit, data bits and parity bit doubled, plus the stop bits: 8 data bits, no parity and
    // one stop bit give 2 * (1 + 8 + 0) + 2 = 20.
    const int64_t half_bits = 2 * (1 + format.byte_size + parity_bits) + stop_half_bits;
    // Multiplies before dividing, then drops the fraction: 20 half bits at 9600 baud are
    // 20'000'000'000 / 19'200 = 1'041'666 ns.
    return ce::clock::Nanos(half_bits * 1'000'000'000 / (2 * int64_t{format.baud_rate}));
}

bool IsValidDcb(const DCB& dcb) {
    return dcb.BaudRate != 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 &&
           dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS;
}

bool RegisterLinePort(const std::u16string& name, std::shared_ptr<LinePeer> peer,
                      const LineFormat& peer_format) {
    if (!peer) return false;
    auto port = std::make_shared<detail::SerialPort>();
    // The transport needs the port's address, so the port exists first; it is attached before
    // Register makes the name visible, so a port found by name already has its line.
    port->SetTransport(detail::MakeLineTransport(port.get(), std::move(peer), peer_format));
    if (Register(name, port)) return true;
    port->Shutdown();
    return false;
}

bool RegisterTtyPort(const std::u16string& name, const std::string& path, std::string* error) {
    auto port = std::make_shared<detail::SerialPort>();
    auto transport = detail::MakeTtyTransport(port.get(), path, error);
    if (!transport) return false;
    port->SetTransport(std::move(transport));
    if (Register(name, port)) return true;
    port->Shutdown();
    if (error) *error = "the device name \"" + ce::ToUtf8(name) + "\" is taken";
    return false;
}

bool UnregisterPort(const std::u16string& name) {
    std::shared_ptr<detail::SerialPort> port;
    {
        Ports& ports = ThePorts();
        std::lock_guard<ce::kernel::HostMutex> guard(ports.mutex);
        auto it = ports.by_name.find(ce::FoldCase(name));
        if (it == ports.by_name.end()) return false;
        // This reference keeps the port alive after the map entry is erased.
        port = it->second;
        ports.by_name.erase(it);
        ce::devices::UnregisterDevice(name);
    }
    // Outside ports.mutex, because Shutdown may have to wait for a write in progress, which would
    // hold up other registrations.
    port->Shutdown();
    return true;
}

namespace {

// ReadPortChoice treats a missing value as a default but refuses one of another type, hence three
// results.
enum class Value { kMissing, kNotText, kText };

// A REG_SZ value as UTF-8.
Value ReadString(HKEY key, const char16_t* value, std::string* text) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return Value::kMissing;
    if (type != REG_SZ) return Value::kNotText;
    // One unit more than the data, left zero, ends a string stored without a terminator: 8 bytes
    // give 4 + 1 units.
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS)
        return Value::kMissing;
    // Cuts at the first zero, dropping the stored terminator and the spare unit.
    buffer.resize(ce::WcsLen(buffer.c_str()));
    *text = ce::ToUtf8(buffer);
    return Value::kText;
}

}  // namespace

// False means the key exists but its settings are unusable; *choice may then be partly filled and
// must not be used.
bool ReadPortChoice(const std::u16string& name, PortChoice* choice, std::string* error) {
    *choice = PortChoice{};
    std::u16string bare = name;
    // "COM1:" and "COM1" share one key; a single trailing colon is dropped.
    if (!bare.empty() && bare.back() == u':') bare.pop_back();
    const std::u16string path = u"Platform\\Serial\\" + bare;
    HKEY key = nullptr;
    // A key that cannot be opened is no error: the caller gets the default PortChoice.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return true;
    std::string backend;
    const Value backend_value = ReadString(key, u"Backend", &backend);
    const Value port_value = ReadString(key, u"Port", &choice->tty_path);
    // Closed before the values are judged, so the error returns below cannot leak the handle.
    RegCloseKey(key);
    const std::string where = "HKEY_LOCAL_MACHINE\\" + ce::ToUtf8(path);
    if (backend_value == Value::kNotText || port_value == Value::kNotText) {
        if (error) *error = where + ": \"Backend\" and \"Port\" are strings";
        return false;
    }
    const bool has_backend = backend_value == Value::kText;
    const bool has_port = port_value == Value::kText;
    const std::u16string folded = ce::FoldCase(ce::FromUtf8(backend));
    // Without "Backend" the line is chosen, even when "Port" is present.
    if (!has_backend || folded == u"LINE") {
        choice->backend = PortChoice::Backend::kLine;
    } else if (folded == u"TTY") {
        choice->backend = PortChoice::Backend::kTty;
        if (!has_port || choice->tty_path.empty()) {
            if (error) *error = where + ": \"Backend\" is \"tty\" but \"Port\" names no tty";
            return false;
        }
    } else {
        if (error) *error = where + ": unknown \"Backend\" \"" + backend + "\" (line or tty)";
        return false;
    }
    return true;
}

}  // namespace ce::serial
