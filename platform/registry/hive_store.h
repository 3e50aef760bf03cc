// The hive's storage: keys and values in one SQLite database, either a file (write-ahead
// log, synchronous commits, so that each write survives a killed process) or memory.
// Keys are rows with a parent id; names are kept as written and looked up by their folded
// form. Every statement is prepared once with bound parameters. Not thread-safe: the
// registry calls it under its own lock.
//
//   auto hive = HiveStore::OpenFile("devroot/registry.db", &error);
//   int64_t key = 0;
//   hive->CreateChild(kLocalMachineId, u"Drivers", &key);
//   hive->SetValue(key, u"Order", REG_DWORD, bytes, 4);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ce/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ce::registry {

class Statement;

struct StoredValue {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct StoredKey {
    int64_t id = 0;
    std::u16string name;
};

class HiveStore {
  public:
    // nullptr with a message in *error when the file cannot be opened or is no hive.
    static std::unique_ptr<HiveStore> OpenFile(const std::string& path, std::string* error);
    static std::unique_ptr<HiveStore> OpenMemory(std::string* error);
    ~HiveStore();
    HiveStore(const HiveStore&) = delete;
    HiveStore& operator=(const HiveStore&) = delete;

    // The calls below return ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no such key or value),
    // ERROR_NO_MORE_ITEMS (index past the end), or ERROR_CANTREAD / ERROR_CANTWRITE when
    // SQLite fails; LastError() then says why.
    LONG KeyExists(int64_t id, bool* exists);
    LONG FindChild(int64_t parent, std::u16string_view name, int64_t* child);
    // Opens the child when it exists (*created false), creates it otherwise.
    LONG CreateChild(int64_t parent, std::u16string_view name, int64_t* child,
                     bool* created = nullptr);
    // Deletes the key, its values and everything below it.
    LONG DeleteTree(int64_t id);

    // The key's path from its root, the root's name first:
    // "HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery".
    LONG KeyPath(int64_t id, std::u16string* path);

    LONG GetValue(int64_t key, std::u16string_view name, StoredValue* value);
    // A value that exists keeps the name it was first written with.
    LONG SetValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data, size_t size);
    LONG DeleteValue(int64_t key, std::u16string_view name);

    // Subkeys and values in the order of their folded names.
    LONG ChildAt(int64_t parent, DWORD index, StoredKey* child);
    LONG ValueAt(int64_t key, DWORD index, StoredValue* value);
    LONG Children(int64_t parent, std::vector<StoredKey>* children);
    LONG Values(int64_t key, std::vector<StoredValue>* values);

    // Transactions nest; only the outermost one commits. A failed commit rolls back.
    LONG Begin();
    LONG Commit();
    void Rollback();

    const std::string& LastError() const { return last_error_; }

  private:
    explicit HiveStore(sqlite3* db) : db_(db) {}
    bool Setup(bool file, std::string* error);
    bool Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    LONG Fail(LONG code);
    // Steps a query to its first row: ERROR_SUCCESS on a row, `missing` when there is
    // none, ERROR_CANTREAD when SQLite fails.
    LONG StepToRow(Statement& query, LONG missing);

    sqlite3* db_;
    std::map<const char*, sqlite3_stmt*> statements_;
    int transaction_depth_ = 0;
    bool transaction_failed_ = false;
    std::string last_error_;
};

// Keeps a transaction open for a scope; rolls it back unless Commit() was called.
class HiveTransaction {
  public:
    explicit HiveTransaction(HiveStore& hive) : hive_(hive), status_(hive.Begin()) {}
    ~HiveTransaction() {
        if (status_ == ERROR_SUCCESS && !done_) hive_.Rollback();
    }
    HiveTransaction(const HiveTransaction&) = delete;
    HiveTransaction& operator=(const HiveTransaction&) = delete;
    LONG status() const { return status_; }
    LONG Commit() {
        done_ = true;
        return hive_.Commit();
    }

  private:
    HiveStore& hive_;
    LONG status_;
    bool done_ = false;
};

}  // namespace ce::registry
