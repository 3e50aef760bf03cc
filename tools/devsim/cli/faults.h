// Failures that a devsim command meets on its way and must not hide: a write of the device
// that did not reach its file or its hive (a full disk), a setting that could not be put
// back, output that was lost. Each kind is told once on standard error, however often it
// happens, and the command then ends with status 1 even where it would have ended with 0.
//
//   devsim::ReportFault("hive", "the registry hive cannot store ...");
//   if (devsim::FaultCount() > 0) return 1;
#pragma once

#include <cstddef>
#include <string>

namespace devsim {

// Prints "devsim: MESSAGE" the first time `kind` is reported; later reports of the same
// kind are counted only. Safe from any thread.
void ReportFault(const std::string& kind, const std::string& message);
// The reports so far, told or counted.
size_t FaultCount();

// Reports each failed write of a device file (the battery log) while it lives.
class DeviceWriteWatch {
  public:
    DeviceWriteWatch();
    ~DeviceWriteWatch();
    DeviceWriteWatch(const DeviceWriteWatch&) = delete;
    DeviceWriteWatch& operator=(const DeviceWriteWatch&) = delete;
};

// " (the disk holding \"ROOT\" is full)" when the file system of `folder` has no room
// left, else "".
std::string FullDiskNote(const std::string& folder);

}  // namespace devsim
