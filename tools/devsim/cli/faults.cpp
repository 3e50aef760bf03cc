// Telling the failures of a devsim command once each.
#include "cli/faults.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "ce/files.h"
#include "ce/types.h"

namespace devsim {
namespace {

// Less room than this, in bytes, is a full disk: not even a day's first log lines fit.
constexpr unsigned long long kFullBelowBytes = 64 * 1024;

// The mutex guards both other fields: the kinds already printed, and the number of reports
// including repeats.
struct Faults {
    std::mutex mutex;
    std::set<std::string> told;
    size_t count = 0;
};
// The static is built on the first call, and C++ makes that safe when several threads arrive
// together.
Faults& TheFaults() {
    static Faults faults;
    return faults;
}

}  // namespace

// Counts before looking up the kind, so repeats still show in FaultCount: three reports of one
// kind print one line and count 3. The lock is held through the printing, which keeps two reports
// from mixing.
void ReportFault(const std::string& kind, const std::string& message) {
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> lock(faults.mutex);
    ++faults.count;
    if (!faults.told.insert(kind).second) return;
    std::fprintf(stderr, "devsim: %s\n", message.c_str());
    std::fflush(stderr);
}

size_t FaultCount() {
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> lock(faults.mutex);
    return faults.count;
}

DeviceWriteWatch::DeviceWriteWatch() {
    ce::files::SetWriteFailureListener([](const std::string& path, DWORD error) {
        const std::string why = error == ERROR_DISK_FULL
                                    ? "the disk is full"
                                    : "error " + std::to_string(error);
        // The kind is the same for every path, so only the first file that fails is named; later
        // ones are just counted.
        ReportFault("device files", "the device could not write \"" + path + "\" (" + why +
                                        "); what it writes is lost until there is room again");
    });
}

// Sets no listener at all rather than putting back an earlier one.
DeviceWriteWatch::~DeviceWriteWatch() {
    ce::files::SetWriteFailureListener(nullptr);
}

// Empty both when the folder cannot be examined and when there is room. The note starts with a
// space so it can be appended to a message.
std::string FullDiskNote(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return "";
    // Widened before multiplying so the product is computed in 64 bits. With 4096-byte fragments,
    // 15 free give 61440 and count as full; 16 give 65536 and do not.
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes >= kFullBelowBytes) return "";
    return " (the disk holding \"" + folder + "\" is full: " + std::to_string(free_bytes) +
           " bytes free)";
}

}  // namespace devsim
