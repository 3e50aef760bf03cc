// Opening a device root for a devsim command.
#include "device/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ce/files.h"
#include "ce/hive.h"
#include "ce/regfile.h"
#include "ce/registry.h"
#include "ce/strings.h"
#include "device/saved_settings.h"

namespace devsim {

extern const char kPlatformReg[];
extern const size_t kPlatformRegSize;

std::string_view PlatformRegText() {
    return std::string_view(kPlatformReg, kPlatformRegSize);
}

namespace {

constexpr const char* kLockFile = "/devsim.lock";
constexpr const char* kRestoreRecord = "/devsim-restore.txt";
constexpr const char* kHiveFiles[] = {"registry.db", "registry.db-wal"};

// True when no predefined root holds a key or a value.
bool HiveIsEmpty() {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            return false;
        chars = 256;
        if (RegEnumValueW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            return false;
    }
    return true;
}

// The root or its hive cannot be written by this process.
bool RootIsReadOnly(const std::string& root, const std::string& hive) {
    if (access(root.c_str(), W_OK) != 0) return true;
    return access(hive.c_str(), F_OK) == 0 && access(hive.c_str(), W_OK) != 0;
}

// The process id written in the lock file, or 0.
long LockHolder(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return std::strtol(text, nullptr, 10);
}

}  // namespace

Session::~Session() {
    ce::registry::SetValueWriteListener(nullptr);
    SetRestoreRecordPath("");
    if (journal_fd_ >= 0 && close(journal_fd_) != 0)
        ReportFault("journal", "cannot write the registry journal \"" + journal_path_ +
                                   "\": " + std::strerror(errno));
    if (open_) ce::registry::CloseHive();
    if (!copy_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_dir_, ignored);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}

// One devsim at a time on a root: a writer holds the lock file exclusively, with its
// process id in it; readers of a read-only root share it.
bool Session::LockRoot(bool read_only) {
    const std::string path = root_ + kLockFile;
    lock_fd_ = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        // A read-only root without a lock file has no writer that could have made one.
        if (read_only) return true;
        std::fprintf(stderr, "devsim: cannot lock the device root \"%s\": %s\n", root_.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (flock(lock_fd_, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const long holder = LockHolder(lock_fd_);
        const std::string who = holder > 0 ? "devsim process " + std::to_string(holder)
                                           : std::string("another devsim process");
        std::fprintf(stderr,
                     "devsim: the device root \"%s\" is in use by %s; wait for it to end, or "
                     "give this command another --root\n",
                     root_.c_str(), who.c_str());
        close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    if (!read_only) {
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(lock_fd_, 0) != 0 ||
            pwrite(lock_fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            std::fprintf(stderr, "devsim: note: cannot record the process id in \"%s\"\n",
                         path.c_str());
    }
    return true;
}

// A read-only root's hive is copied out and the copy opened, so that the command can run
// (the device manager and the drivers write to the registry) without writing to the root.
bool Session::OpenHiveCopy() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "devsim-readonly-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::fprintf(stderr, "devsim: cannot make a folder for a copy of the hive: %s\n",
                     std::strerror(errno));
        return false;
    }
    copy_dir_ = pattern;
    for (const char* name : kHiveFiles) {
        const std::filesystem::path from = std::filesystem::path(root_) / name;
        std::error_code error;
        if (!std::filesystem::exists(from, error)) continue;
        const std::filesystem::path to = std::filesystem::path(copy_dir_) / name;
        std::filesystem::copy_file(from, to, error);
        // The copy is this process's to write, whatever the original allows.
        if (!error)
            std::filesystem::permissions(
                to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                error);
        if (error) {
            std::fprintf(stderr, "devsim: cannot read the registry hive \"%s\": %s\n",
                         from.c_str(), error.message().c_str());
            return false;
        }
    }
    std::string message;
    const std::string copy = copy_dir_ + "/registry.db";
    if (!ce::registry::OpenHive(copy, &message)) {
        std::fprintf(stderr, "devsim: cannot open the registry hive \"%s\": %s\n",
                     HivePath().c_str(), message.c_str());
        return false;
    }
    return true;
}

bool Session::Open(const Context& context, RootAccess access) {
    root_ = context.root.empty() ? std::string(".") : context.root;
    std::error_code error;
    if (!std::filesystem::is_directory(root_, error))
        std::filesystem::create_directories(root_, error);
    if (error || !std::filesystem::is_directory(root_)) {
        std::fprintf(stderr, "devsim: cannot use \"%s\" as the device root: %s\n", root_.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return false;
    }
    const std::string hive = HivePath();
    const bool read_only = RootIsReadOnly(root_, hive);
    if (read_only && access == RootAccess::kWrite) {
        std::fprintf(stderr,
                     "devsim: the device root \"%s\" is read-only, and this command changes the "
                     "device (status and reg export work on a read-only root)\n",
                     root_.c_str());
        return false;
    }
    if (!LockRoot(read_only)) return false;
    std::string message;
    if (read_only) {
        if (!OpenHiveCopy()) return false;
    } else if (!ce::registry::OpenHive(hive, &message)) {
        // SQLite cannot even open its files on a full disk; that is no damaged hive.
        const std::string full = FullDiskNote(root_);
        if (!full.empty())
            std::fprintf(stderr, "devsim: cannot open the registry hive \"%s\"%s; free some space "
                                 "and start again\n", hive.c_str(), full.c_str());
        else
            std::fprintf(stderr, "devsim: cannot open the registry hive \"%s\": %s\n",
                         hive.c_str(), message.c_str());
        return false;
    }
    open_ = true;
    if (!ce::files::SetDeviceRoot(root_)) {
        std::fprintf(stderr, "devsim: cannot open the device root \"%s\"\n", root_.c_str());
        return false;
    }
    // A new hive, or one that a start killed before its default registry was in, is empty.
    applied_defaults_ = HiveIsEmpty();
    if (applied_defaults_ &&
        !ce::registry::ImportRegText(PlatformRegText(), "platform.reg", &message)) {
        std::fprintf(stderr, "devsim: the default registry was refused: %s%s\n", message.c_str(),
                     FullDiskNote(root_).c_str());
        // Leave no half-made hive behind: the next start tries the default again.
        ce::registry::CloseHive();
        open_ = false;
        if (!read_only) std::filesystem::remove(hive, error);
        return false;
    }
    if (!PutBackKilledSettings(read_only)) return false;
    // All the --reg files apply together, or none of them does.
    if (!ce::registry::ImportRegFiles(context.reg_files, &message)) {
        std::fprintf(stderr, "devsim: %s (nothing from the --reg files was applied)%s\n",
                     message.c_str(), FullDiskNote(root_).c_str());
        return false;
    }
    if (!context.reg_journal.empty() && !OpenJournal(context.reg_journal)) return false;
    WatchHiveWrites();
    return true;
}

// A command killed before its end left the settings it had changed for its run in the
// restore record; they are put back before this command sees the device.
bool Session::PutBackKilledSettings(bool read_only) {
    const std::string record = root_ + kRestoreRecord;
    std::string told, error;
    if (!ApplyRestoreRecord(record, !read_only, &told, &error)) {
        std::fprintf(stderr, "devsim: %s%s\n", error.c_str(), FullDiskNote(root_).c_str());
        return false;
    }
    if (!told.empty())
        std::fprintf(stderr,
                     "devsim: an earlier command on this device root (killed, or out of disk "
                     "space) did not put back the settings it had changed for its run; put "
                     "back now: %s\n",
                     told.c_str());
    if (!read_only) SetRestoreRecordPath(record);
    return true;
}

// Each line goes to the file with one write(2), so a process killed right after it has
// it in the file; the line before a write comes before the hive has it, the line after
// once SQLite has committed it.
bool Session::OpenJournal(const std::string& path) {
    journal_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal_fd_ < 0) {
        std::fprintf(stderr, "devsim: cannot open the registry journal \"%s\": %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    journal_path_ = path;
    return true;
}

namespace {

std::string JournalLine(const ce::registry::ValueWrite& w) {
    std::string line;
    if (!w.stored) {
        line = "write " + ce::ToUtf8(w.key_path) + "\\" + ce::ToUtf8(w.name);
        char text[16];
        if (w.type == REG_DWORD && w.size == sizeof(DWORD)) {
            DWORD value = 0;
            std::memcpy(&value, w.data, sizeof value);
            std::snprintf(text, sizeof text, " dword:%08x", value);
            line += text;
        } else {
            std::snprintf(text, sizeof text, " type%u:", static_cast<unsigned>(w.type));
            line += text;
            for (size_t i = 0; i < w.size; ++i) {
                std::snprintf(text, sizeof text, "%02x", w.data[i]);
                line += text;
            }
        }
    } else if (w.result == ERROR_SUCCESS) {
        line = "stored";
    } else {
        line = "failed " + std::to_string(w.result);
    }
    return line + '\n';
}

}  // namespace

// Every value the device writes: told to the journal when there is one, and reported when
// the hive does not take it.
void Session::WatchHiveWrites() {
    const int fd = journal_fd_;
    const std::string journal = journal_path_;
    const std::string root = root_;
    ce::registry::SetValueWriteListener([fd, journal, root](const ce::registry::ValueWrite& w) {
        if (w.stored && w.result != ERROR_SUCCESS)
            ReportFault("hive", "the registry hive did not take " + ce::ToUtf8(w.key_path) +
                                    "\\" + ce::ToUtf8(w.name) + " (error " +
                                    std::to_string(w.result) + ")" + FullDiskNote(root) +
                                    "; the device's settings are not all stored");
        if (fd < 0) return;
        const std::string line = JournalLine(w);
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ReportFault("journal", "cannot write the registry journal \"" + journal +
                                           "\": " + std::strerror(n < 0 ? errno : ENOSPC));
                break;
            }
            done += static_cast<size_t>(n);
        }
    });
}

}  // namespace devsim
