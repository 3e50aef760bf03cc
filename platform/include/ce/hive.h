// Host side of the registry: which hive the Reg* calls work on.
//
//   ce::registry::OpenHive("devroot/registry.db");   // persistent, durable at every write
//   ce::registry::UseMemoryHive();                     // for tests: same code, in memory
#pragma once

#include <string>

namespace ce::registry {

// Opens (creating if missing) the SQLite hive at `path` and makes it current. False with
// a message in *error when the file cannot be opened or is not a hive.
bool OpenHive(const std::string& path, std::string* error = nullptr);
// Makes a fresh, empty in-memory hive current.
void UseMemoryHive();
// Closes the current hive; Reg* calls fail with ERROR_BADDB until another one is opened.
void CloseHive();

}  // namespace ce::registry
