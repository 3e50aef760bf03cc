// The hive's storage in SQLite. Two tables:
//   reg_keys(id, parent, name, folded)          one row per key; roots have no parent
//   reg_values(key, name, folded, type, data)   one row per value
// Names are native UTF-16 bytes as written; `folded` is the case-folded big-endian form
// (names.h) under which a name is unique within its parent. Key ids are never reused, so
// a handle to a deleted key cannot come to name another key.
#include "registry/hive_store.h"

#include <sqlite3.h>

#include <cstring>

#include "ce/strings.h"
#include "registry/names.h"

namespace ce::registry {
namespace {

// "CERG" in the database header, so that another SQLite file is not taken for a hive.
constexpr int kApplicationId = 0x43455247;
// Setup refuses a hive whose user_version is above this number and opens one at or below it.
constexpr int kSchemaVersion = 1;
// A second process holding the file briefly is waited for, not reported at once.
constexpr int kBusyTimeoutMs = 2000;

// Roots have a NULL parent, and SQLite counts NULLs as distinct, so UNIQUE(parent, folded) does
// not keep roots apart; their fixed ids do. No foreign key ties reg_values to reg_keys, so
// deleting a key has to delete its values explicitly. The primary key (key, folded) also gives the
// enumeration queries their order.
constexpr const char* kSchema =
    "CREATE TABLE reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE reg_values("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded)) WITHOUT ROWID;";

// Roots are written with explicit ids, and OR IGNORE leaves the existing row alone when a hive is
// opened again.
constexpr const char* kInsertRoot =
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, folded) VALUES(?1, NULL, ?2, ?3)";
constexpr const char* kKeyExists = "SELECT 1 FROM reg_keys WHERE id = ?1";
constexpr const char* kKeyParent = "SELECT parent, name FROM reg_keys WHERE id = ?1";
constexpr const char* kFindChild = "SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kInsertChild =
    "INSERT INTO reg_keys(parent, name, folded) VALUES(?1, ?2, ?3)";
// The tree starts with ?1 itself and grows by following parent links through reg_keys. It
// therefore has to run while the key rows still exist, before kDeleteTreeKeys.
constexpr const char* kDeleteTreeValues =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
    " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
    " DELETE FROM reg_values WHERE key IN tree";
constexpr const char* kDeleteTreeKeys =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
    " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
    " DELETE FROM reg_keys WHERE id IN tree";
constexpr const char* kGetValue =
    "SELECT name, type, data FROM reg_values WHERE key = ?1 AND folded = ?2";
// The name column is not touched, so a value keeps the spelling it was first written with.
// Parameters ?1 to ?4 mean the same here as in kInsertValue, which adds the name as ?5.
constexpr const char* kUpdateValue =
    "UPDATE reg_values SET type = ?3, data = ?4 WHERE key = ?1 AND folded = ?2";
constexpr const char* kInsertValue =
    "INSERT INTO reg_values(key, folded, type, data, name) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteValue = "DELETE FROM reg_values WHERE key = ?1 AND folded = ?2";
// The offset counts rows in folded-name order at the time of the call, so adding or deleting a
// sibling between two calls shifts the indexes behind it.
constexpr const char* kChildAt =
    "SELECT id, name FROM reg_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2";
constexpr const char* kValueAt =
    "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2";
constexpr const char* kChildren = "SELECT id, name FROM reg_keys WHERE parent = ?1 ORDER BY folded";
constexpr const char* kValues =
    "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY folded";

}  // namespace

// Resets the statement and its bindings when the scope ends.
class Statement {
  public:
    // Borrows a statement that HiveStore::Prepare cached; it may be null, which is why callers
    // test ok() before they bind.
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement() {
        // The statement is reset, not finalized, because the cache keeps it for the next call. A
        // SELECT left standing on its row would hold its read transaction open, and a statement
        // that was stepped but not reset refuses new bindings.
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    bool Bind(int index, int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    // A zero-length blob is bound as an empty blob, not as NULL.
    bool Bind(int index, const void* bytes, size_t size) {
        // SQLite binds a null pointer as NULL, which the NOT NULL columns would reject, so an
        // empty blob needs some valid address even though no byte is read from it.
        static const char kEmpty = 0;
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers can pass temporaries
        // such as FoldedKey(name) that are gone before Step runs.
        return sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : bytes, size,
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, const std::string& bytes) {
        return Bind(index, bytes.data(), bytes.size());
    }
    int Step() { return sqlite3_step(stmt_); }
    int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
    std::u16string Name(int column) {
        return NameFromBytes(sqlite3_column_blob(stmt_, column),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::vector<BYTE> Bytes(int column) {
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
        // SQLite returns a null pointer for a zero-length blob, so that case becomes an empty
        // vector.
        return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
    }

  private:
    sqlite3_stmt* stmt_;
};

namespace {

// Relies on the column order name, type, data, which kGetValue, kValueAt and kValues share; a
// change to one of those SELECT lists has to be made in all three and here.
void ReadValueRow(Statement& row, StoredValue* value) {
    value->name = row.Name(0);
    value->type = static_cast<DWORD>(row.Int(1));
    value->data = row.Bytes(2);
}

}  // namespace

// Opens the hive at `path`, creating the file when there is none. On failure it returns null and,
// if `error` is given, a message that starts with the path.
std::unique_ptr<HiveStore> HiveStore::OpenFile(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        if (error != nullptr)
            *error = path + ": cannot open the hive: " +
                     (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // A failed open can still hand back a connection that must be closed, and its message has
        // to be copied first. Closing a null connection does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the store owns the connection, so a failed Setup closes it through the destructor.
    std::unique_ptr<HiveStore> hive(new HiveStore(db));
    std::string why;
    if (!hive->Setup(true, &why)) {
        if (error != nullptr) *error = path + ": " + why;
        return nullptr;
    }
    return hive;
}

// A memory database starts empty, so Setup always creates the schema here; passing false skips the
// locking and journal settings that only matter for a file.
std::unique_ptr<HiveStore> HiveStore::OpenMemory(std::string* error) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        if (error != nullptr)
            *error = std::string("cannot open a memory hive: ") + sqlite3_errstr(rc);
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<HiveStore> hive(new HiveStore(db));
    if (!hive->Setup(false, error)) return nullptr;
    return hive;
}

// Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
// statements.
HiveStore::~HiveStore() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

bool HiveStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    last_error_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

// Identifies the database before changing anything in it. With application_id 0 and no tables it
// is new and gets the schema; with id 0 and tables, or with a different id, it is refused; with
// the hive's own id it is used as it stands, provided its version is not too new.
bool HiveStore::Setup(bool file, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = what;
        return false;
    };
    sqlite3_extended_result_codes(db_, 1);
    // Set before the first read, so that even the header query waits for another process instead
    // of failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);

    // Reading the header is the first access; a file that is not SQLite fails here.
    int application_id = 0, schema_version = 0, tables = 0;
    {
        // Each query sits in a block of its own so that it is reset before the next step; the
        // switch to write-ahead logging below cannot happen while a read is still open.
        Statement query(Prepare("PRAGMA application_id"));
        if (!query.ok() || query.Step() != SQLITE_ROW)
            return fail("not a registry hive (" + std::string(sqlite3_errmsg(db_)) + ")");
        application_id = static_cast<int>(query.Int(0));
    }
    {
        Statement query(Prepare("PRAGMA user_version"));
        if (!query.ok() || query.Step() != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
        schema_version = static_cast<int>(query.Int(0));
    }
    {
        Statement query(Prepare("SELECT count(*) FROM sqlite_master"));
        if (!query.ok() || query.Step() != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
        tables = static_cast<int>(query.Int(0));
    }
    // Zero is what SQLite reports for a database that never set an id, so only the presence of
    // tables tells a foreign database from a new one.
    if (application_id == 0 && tables != 0)
        return fail("not a registry hive (a database of another program)");
    if (application_id != 0 && application_id != kApplicationId)
        return fail("not a registry hive (a database of another program)");
    if (schema_version > kSchemaVersion)
        return fail("hive written by a newer version of the registry");

    if (file) {
        // One process works on a root at a time (devsim's lock on the root), so the hive
        // is held for good at the first access: a read then takes no file lock of its own,
        // and the write-ahead log's index stays in memory.
        if (!Exec("PRAGMA locking_mode=EXCLUSIVE")) return fail(last_error_);
        // The write-ahead log keeps every committed write in the file once the call
        // returns; synchronous commits make it last through a crash of the host as well.
        // Where the file system cannot share the log, the rollback journal does the same.
        Statement mode(Prepare("PRAGMA journal_mode=WAL"));
        if (!mode.ok() || mode.Step() != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
    }
    if (!Exec("PRAGMA synchronous=FULL")) return fail(last_error_);

    if (application_id == 0) {
        // Tables, id and version are committed together. A crash between separate commits could
        // leave tables with application_id 0, which the check above would refuse at the next open.
        if (!Exec("BEGIN IMMEDIATE")) return fail(last_error_);
        if (!Exec(kSchema) || !Exec("PRAGMA application_id=1128616519") ||
            !Exec("PRAGMA user_version=1")) {
            // Copied first, because a failing ROLLBACK would overwrite last_error_.
            const std::string why = last_error_;
            Exec("ROLLBACK");
            return fail("cannot create the hive: " + why);
        }
        if (!Exec("COMMIT")) return fail("cannot create the hive: " + last_error_);
    }
    static_assert(kApplicationId == 1128616519 && kSchemaVersion == 1,
                  "the PRAGMA statements above spell these numbers out");

    // Runs at every open, so a root newly added to RootKeys() also appears in existing hives. It
    // is also the first use of reg_keys, so a database with the right id but without that table
    // fails here.
    for (const RootKey& root : RootKeys()) {
        const std::u16string name = FromUtf8(root.name);
        Statement insert(Prepare(kInsertRoot));
        if (!insert.ok() || !insert.Bind(1, root.id) || !insert.Bind(2, NameBytes(name)) ||
            !insert.Bind(3, FoldedKey(name)) || insert.Step() != SQLITE_DONE)
            return fail("not a usable registry hive (" + std::string(sqlite3_errmsg(db_)) + ")");
    }
    return true;
}

// Compiles each SQL text once and returns the cached statement afterwards. Two live Statement
// objects for the same SQL would share one cursor, so a query must not be nested inside itself. A
// failed compile is not cached, and the next call tries again.
sqlite3_stmt* HiveStore::Prepare(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        last_error_ = sqlite3_errmsg(db_);
        return nullptr;
    }
    statements_.emplace(sql, stmt);
    return stmt;
}

// Takes the message of the connection's latest call, so it has to run before any other SQLite
// call. In `return Fail(...)` it does, since the local Statement is reset only after the return
// value is computed.
LONG HiveStore::Fail(LONG code) {
    last_error_ = sqlite3_errmsg(db_);
    return code;
}

// `missing` is the caller's code for "no row": ERROR_FILE_NOT_FOUND for lookups by name,
// ERROR_NO_MORE_ITEMS for lookups by index. On success the row stays current, so the caller can
// read its columns until the Statement goes out of scope.
LONG HiveStore::StepToRow(Statement& query, LONG missing) {
    const int rc = query.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? missing : Fail(ERROR_CANTREAD);
}

// A missing key is a successful answer with *exists false; an error code means the query itself
// failed, and *exists is then left unset.
LONG HiveStore::KeyExists(int64_t id, bool* exists) {
    Statement query(Prepare(kKeyExists));
    if (!query.ok() || !query.Bind(1, id)) return Fail(ERROR_CANTREAD);
    const int rc = query.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(ERROR_CANTREAD);
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

// Compares folded names, so "Drivers" and "DRIVERS" find the same key. *child is written only on
// success.
LONG HiveStore::FindChild(int64_t parent, std::u16string_view name, int64_t* child) {
    Statement query(Prepare(kFindChild));
    if (!query.ok() || !query.Bind(1, parent) || !query.Bind(2, FoldedKey(name)))
        return Fail(ERROR_CANTREAD);
    if (const LONG rc = StepToRow(query, ERROR_FILE_NOT_FOUND); rc != ERROR_SUCCESS) return rc;
    *child = query.Int(0);
    return ERROR_SUCCESS;
}

LONG HiveStore::CreateChild(int64_t parent, std::u16string_view name, int64_t* child,
                            bool* created) {
    const LONG found = FindChild(parent, name, child);
    if (created != nullptr) *created = false;
    // Returns both for a child that already exists, with its id in *child, and for a read error;
    // only a definite "not found" goes on to the insert.
    if (found != ERROR_FILE_NOT_FOUND) return found;
    Statement insert(Prepare(kInsertChild));
    if (!insert.ok() || !insert.Bind(1, parent) || !insert.Bind(2, NameBytes(name)) ||
        !insert.Bind(3, FoldedKey(name)) || insert.Step() != SQLITE_DONE)
        return Fail(ERROR_CANTWRITE);
    *child = sqlite3_last_insert_rowid(db_);
    if (created != nullptr) *created = true;
    return ERROR_SUCCESS;
}

// Deletes the key, everything below it and all their values in one transaction, so no reader of
// the hive sees values without their key. An id with no rows still succeeds, as deleting nothing
// is not an error.
LONG HiveStore::DeleteTree(int64_t id) {
    HiveTransaction transaction(*this);
    if (transaction.status() != ERROR_SUCCESS) return transaction.status();
    // Values come first, because both statements find the tree through the key rows that the
    // second one removes.
    for (const char* sql : {kDeleteTreeValues, kDeleteTreeKeys}) {
        Statement remove(Prepare(sql));
        if (!remove.ok() || !remove.Bind(1, id) || remove.Step() != SQLITE_DONE)
            return Fail(ERROR_CANTWRITE);
    }
    return transaction.Commit();
}

// Builds the path from its end: for a key B in A, *path grows from "B" to "A\B" and then gets the
// root's name in front. If the walk fails partway, *path holds only the part collected so far.
LONG HiveStore::KeyPath(int64_t id, std::u16string* path) {
    path->clear();
    // Up from the key to its root; a key row is never its own ancestor, so the walk ends
    // at a root or at a row that is not there.
    for (int depth = 0; depth < 512; ++depth) {
        if (const RootKey* root = RootById(id)) {
            // Each char is widened to one UTF-16 unit, which is correct only while root names are
            // ASCII.
            const std::string name = root->name;
            *path = std::u16string(name.begin(), name.end()) + (path->empty() ? u"" : u"\\") + *path;
            return ERROR_SUCCESS;
        }
        // Declared inside the loop so that it is reset on each pass; the same cached statement is
        // bound again for the parent.
        Statement query(Prepare(kKeyParent));
        if (!query.ok() || !query.Bind(1, id)) return Fail(ERROR_CANTREAD);
        if (const LONG rc = StepToRow(query, ERROR_FILE_NOT_FOUND); rc != ERROR_SUCCESS) return rc;
        *path = query.Name(1) + (path->empty() ? u"" : u"\\") + *path;
        id = query.Int(0);
    }
    // Reached when 512 steps did not meet a root. The root takes one step itself, so a key up to
    // 511 levels below it still resolves.
    return ERROR_FILE_NOT_FOUND;
}

// value->name comes back in its stored spelling, which can differ in case from the name asked for.
LONG HiveStore::GetValue(int64_t key, std::u16string_view name, StoredValue* value) {
    Statement query(Prepare(kGetValue));
    if (!query.ok() || !query.Bind(1, key) || !query.Bind(2, FoldedKey(name)))
        return Fail(ERROR_CANTREAD);
    if (const LONG rc = StepToRow(query, ERROR_FILE_NOT_FOUND); rc != ERROR_SUCCESS) return rc;
    ReadValueRow(query, value);
    return ERROR_SUCCESS;
}

// Tries an update and inserts only when no row matched, so a value stored as "Baud" and set again
// as "BAUD" gets new data but stays "Baud".
LONG HiveStore::SetValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data,
                         size_t size) {
    const std::string folded = FoldedKey(name);
    {
        Statement update(Prepare(kUpdateValue));
        if (!update.ok() || !update.Bind(1, key) || !update.Bind(2, folded) ||
            !update.Bind(3, static_cast<int64_t>(type)) || !update.Bind(4, data, size) ||
            update.Step() != SQLITE_DONE)
            return Fail(ERROR_CANTWRITE);
    }
    // SQLite counts the rows the UPDATE matched, even if the new data equals the old, so rewriting
    // the same value does not fall through to the insert.
    if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
    Statement insert(Prepare(kInsertValue));
    if (!insert.ok() || !insert.Bind(1, key) || !insert.Bind(2, folded) ||
        !insert.Bind(3, static_cast<int64_t>(type)) || !insert.Bind(4, data, size) ||
        !insert.Bind(5, NameBytes(name)) || insert.Step() != SQLITE_DONE)
        return Fail(ERROR_CANTWRITE);
    return ERROR_SUCCESS;
}

LONG HiveStore::DeleteValue(int64_t key, std::u16string_view name) {
    Statement remove(Prepare(kDeleteValue));
    if (!remove.ok() || !remove.Bind(1, key) || !remove.Bind(2, FoldedKey(name)) ||
        remove.Step() != SQLITE_DONE)
        return Fail(ERROR_CANTWRITE);
    // A DELETE that matches nothing also ends in SQLITE_DONE, so the row count is what tells a
    // missing value from a deleted one.
    return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// `index` starts at 0; the first index past the last child gives ERROR_NO_MORE_ITEMS, which ends a
// caller's enumeration.
LONG HiveStore::ChildAt(int64_t parent, DWORD index, StoredKey* child) {
    Statement query(Prepare(kChildAt));
    if (!query.ok() || !query.Bind(1, parent) || !query.Bind(2, static_cast<int64_t>(index)))
        return Fail(ERROR_CANTREAD);
    if (const LONG rc = StepToRow(query, ERROR_NO_MORE_ITEMS); rc != ERROR_SUCCESS) return rc;
    child->id = query.Int(0);
    child->name = query.Name(1);
    return ERROR_SUCCESS;
}

LONG HiveStore::ValueAt(int64_t key, DWORD index, StoredValue* value) {
    Statement query(Prepare(kValueAt));
    if (!query.ok() || !query.Bind(1, key) || !query.Bind(2, static_cast<int64_t>(index)))
        return Fail(ERROR_CANTREAD);
    if (const LONG rc = StepToRow(query, ERROR_NO_MORE_ITEMS); rc != ERROR_SUCCESS) return rc;
    ReadValueRow(query, value);
    return ERROR_SUCCESS;
}

// A parent without children, or one that does not exist, gives an empty list and success.
LONG HiveStore::Children(int64_t parent, std::vector<StoredKey>* children) {
    children->clear();
    Statement query(Prepare(kChildren));
    if (!query.ok() || !query.Bind(1, parent)) return Fail(ERROR_CANTREAD);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) children->push_back({query.Int(0), query.Name(1)});
    // The loop ends on any result but a row, so the last code separates a complete list from a
    // read that broke off; in that case *children keeps the rows read so far.
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(ERROR_CANTREAD);
}

LONG HiveStore::Values(int64_t key, std::vector<StoredValue>* values) {
    values->clear();
    Statement query(Prepare(kValues));
    if (!query.ok() || !query.Bind(1, key)) return Fail(ERROR_CANTREAD);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) ReadValueRow(query, &values->emplace_back());
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(ERROR_CANTREAD);
}

// Transactions nest by counting: only the outermost Begin reaches SQLite. IMMEDIATE takes the
// write lock now, so a busy database is reported here and not halfway through the writes. On
// failure the depth is unchanged, so the caller must not match it with Commit or Rollback.
LONG HiveStore::Begin() {
    if (transaction_depth_ == 0) {
        if (!Exec("BEGIN IMMEDIATE")) return ERROR_CANTWRITE;
        transaction_failed_ = false;
    }
    ++transaction_depth_;
    return ERROR_SUCCESS;
}

// Only the outermost call writes. After Begin, Begin, Rollback, Commit the depth goes 1, 2, 1, 0;
// the inner Rollback marked the whole as failed, so this last Commit rolls back and returns
// ERROR_CANTWRITE.
LONG HiveStore::Commit() {
    if (transaction_depth_ == 0) return ERROR_SUCCESS;
    if (--transaction_depth_ > 0) return transaction_failed_ ? ERROR_CANTWRITE : ERROR_SUCCESS;
    if (transaction_failed_) {
        Exec("ROLLBACK");
        transaction_failed_ = false;
        return ERROR_CANTWRITE;
    }
    if (Exec("COMMIT")) return ERROR_SUCCESS;
    const std::string why = last_error_;
    // A failed COMMIT may leave the transaction open or may already have ended it. Autocommit is
    // off only while one is open, and a ROLLBACK without one would be an error. The COMMIT's own
    // message is then restored.
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    last_error_ = why;
    return ERROR_CANTWRITE;
}

void HiveStore::Rollback() {
    if (transaction_depth_ == 0) return;
    if (--transaction_depth_ > 0) {
        // There are no savepoints, so an inner level cannot be undone alone; the mark makes the
        // outermost Commit undo everything.
        transaction_failed_ = true;
        return;
    }
    // Keeps the message of the failure that led to the rollback, which a failing ROLLBACK would
    // replace.
    const std::string why = last_error_;
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    last_error_ = why;
    transaction_failed_ = false;
}

}  // namespace ce::registry
