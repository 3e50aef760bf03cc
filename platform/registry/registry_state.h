// The registry's process-wide state: the current hive and the open key handles, behind
// one lock that every Reg* call, the hive switches and the .reg import and export take.
//
//   auto hive = LockHive();
//   if (hive.store() == nullptr) return ERROR_BADDB;
//   hive.store()->SetValue(key_id, name, type, data, size);
#pragma once

#include <mutex>

#include "ce/kobject.h"
#include "registry/hive_store.h"

namespace ce::registry {

// Holds the registry lock for its lifetime.
class LockedHive {
  public:
    LockedHive();
    // The current hive: a fresh memory hive when none was ever opened, nullptr after
    // CloseHive until another is opened.
    HiveStore* store();

  private:
    std::unique_lock<ce::kernel::HostMutex> lock_;
};

inline LockedHive LockHive() {
    return LockedHive();
}

}  // namespace ce::registry
