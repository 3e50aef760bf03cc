// The device root a devsim command works on: the folder, its persistent registry hive
// "registry.db" and its file system. Opening a session locks the root against other devsim
// processes (a second one is refused with the first one's process id), applies the
// embedded default registry (sim/platform.reg) when the hive is empty (new, or left empty
// by a start that was killed before the default was in), then each --reg file in order.
//
// A command that only reads (status, reg export) may run on a read-only root: it then
// works on a copy of the hive outside the root and writes nothing to the root.
//
// Each registry value write that fails, and each failed write of a device file, is told
// once (faults.h). Settings that a command killed before its end had changed for its run
// only are put back first, from the root's restore record (saved_settings.h), and the
// session says so.
//
//   devsim::Session session;
//   if (!session.Open(context)) return 1;   // the reason is already on standard error
//   ... Reg* and file calls now work on the device root ...
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/faults.h"

namespace devsim {

// The default device registry, embedded at build time.
std::string_view PlatformRegText();

enum class RootAccess {
    kWrite,       // the command changes the device: a read-only root is refused
    kReadOnlyOk,  // the command may work on a copy when the root cannot be written
};

class Session {
  public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the root named by `context.root` and applies `context.reg_files`. Prints what
    // went wrong to standard error and returns false on any failure.
    bool Open(const Context& context, RootAccess access = RootAccess::kWrite);

    const std::string& Root() const { return root_; }
    // The hive in the root (also when the session works on a copy of it).
    std::string HivePath() const { return root_ + "/registry.db"; }
    // True when the hive was empty and so got the default registry.
    bool AppliedDefaults() const { return applied_defaults_; }
    // True when the root cannot be written and the session works on a copy of its hive.
    bool ReadOnly() const { return !copy_dir_.empty(); }

  private:
    bool LockRoot(bool read_only);
    bool OpenHiveCopy();
    bool OpenJournal(const std::string& path);
    void WatchHiveWrites();
    bool PutBackKilledSettings(bool read_only);

    std::string root_;
    std::string copy_dir_;  // the hive copy of a read-only root
    int lock_fd_ = -1;
    int journal_fd_ = -1;
    std::string journal_path_;
    DeviceWriteWatch file_writes_;
    bool open_ = false;
    bool applied_defaults_ = false;
};

}  // namespace devsim
