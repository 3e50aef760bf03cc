// Inside the platform: the table of named stream devices that CreateFileW consults, and
// the handles it gives for an opened device.
//
//   std::u16string name;
//   if (ce::devices::detail::ParseDeviceName(path, &name))
//       return ce::devices::detail::OpenDevice(name, access, share);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ce/devices.h"

namespace ce::devices::detail {

// True when `path` names a device: three letters, a digit and a colon ("BAT1:"), in any
// letter case, optionally after "\$device\". *name gets the five characters.
bool ParseDeviceName(LPCWSTR path, std::u16string* name);
// Opens a registered device through its Open; INVALID_HANDLE_VALUE with a last error
// (ERROR_FILE_NOT_FOUND for a name nobody registered).
HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD share_mode);
// Every registered device, in the order of registration.
std::vector<std::shared_ptr<StreamDevice>> DevicesInOrder();

}  // namespace ce::devices::detail
