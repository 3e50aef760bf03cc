// The device root a devsim command works on: the folder, its persistent registry hive
// "registry.db" and its file system. Opening a session applies the embedded default
// registry (sim/platform.reg) when the hive is new, then each --reg file in order.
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
    // True when this session created the hive (and so applied the default registry).
    bool CreatedHive() const { return created_hive_; }

  private:
    std::string root_;
    bool open_ = false;
    bool created_hive_ = false;
};

}  // namespace devsim
