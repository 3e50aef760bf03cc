// The device root a devsim command works on: the folder, its persistent registry hive
// "registry.db" and its file system. Opening a session applies the embedded default
// registry (sim/platform.reg) when the hive is empty (new, or left empty by a start that
// was killed before the default was in), then each --reg file in order.
//
//   devsim::Session session;
//   if (!session.Open(context)) return 1;   // the reason is already on standard error
//   ... Reg* and file calls now work on the device root ...
#pragma once

#include <string>
#include <string_view>

#include "command.h"

namespace devsim {

// The default device registry, embedded at build time.
std::string_view PlatformRegText();

class Session {
  public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the root named by `context.root` and applies `context.reg_files`. Prints what
    // went wrong to standard error and returns false on any failure.
    bool Open(const Context& context);

    const std::string& Root() const { return root_; }
    std::string HivePath() const { return root_ + "/registry.db"; }
    // True when the hive was empty and so got the default registry.
    bool AppliedDefaults() const { return applied_defaults_; }

  private:
    std::string root_;
    bool open_ = false;
    bool applied_defaults_ = false;
};

}  // namespace devsim
