// The device's file system: files and folders under one device root folder on the host,
// and the calls on file handles (which also reach opened devices, through IoObject).
//
// A device path is split at backslashes into components; empty and "." components drop
// out, ".." is refused, a path that starts with a forward slash (a host path) is refused,
// and characters the device's file system does not allow are refused. Each component is
// then looked up in its folder (case-insensitively, as the device's file system does),
// opening one folder at a time relative to the one before with O_NOFOLLOW, so that no
// symbolic link inside the root is ever followed and no path can leave the root.
#include "ce/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/strings.h"
#include "ce/trace.h"
#include "devices/device_table.h"
#include "files/io_object.h"

namespace ce::files {
namespace {

// The device's "disk full" error number.
constexpr DWORD kErrorDiskFull = ERROR_DISK_FULL;

// Who hears of a write to a file that failed.
struct WriteFailureWatch {
    std::mutex mutex;
    WriteFailureListener listener;
};
WriteFailureWatch& TheWriteFailureWatch() {
    static WriteFailureWatch watch;
    return watch;
}

void TellWriteFailure(const std::string& path, DWORD error) {
    WriteFailureWatch& watch = TheWriteFailureWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (watch.listener) watch.listener(path, error);
}

// The open device root: its host path and a folder descriptor all lookups start from.
struct Root {
    ce::kernel::HostMutex mutex;
    std::string path;
    int fd = -1;
};
Root& TheRoot() {
    static Root root;
    return root;
}

// A duplicate of the root descriptor for one lookup, or -1 when no root is set.
int OpenRootFd() {
    Root& root = TheRoot();
    std::lock_guard<ce::kernel::HostMutex> lock(root.mutex);
    if (root.fd < 0) return -1;
    return fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

DWORD ErrorFromErrno(int error, bool leaf) {
    switch (error) {
        case ENOENT:
            return leaf ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case EROFS:
        case ETXTBSY:
            return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case EFAULT:
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

bool IsForbiddenChar(char16_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
        case u'/':
            return true;
        default:
            return false;
    }
}

// Splits a device path into host-encoded components. Returns ERROR_SUCCESS or the error
// the calling function reports.
DWORD SplitPath(LPCWSTR path, std::vector<std::string>* components) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string_view text(path, ce::WcsLen(path));
    if (text.empty()) return ERROR_PATH_NOT_FOUND;
    if (text.front() == u'/') return ERROR_ACCESS_DENIED;  // an absolute host path
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\\', start);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") return ERROR_ACCESS_DENIED;
        for (char16_t c : part)
            if (IsForbiddenChar(c)) return ERROR_INVALID_NAME;
        components->push_back(ce::ToUtf8(part));
    }
    return ERROR_SUCCESS;
}

// The name under which `name` exists in the folder `dir_fd`: the name itself, or an entry
// that differs only in letter case (of several, the first in byte order, whatever order
// the host lists the folder in). A name that exists in neither form comes back as is.
std::string MatchName(int dir_fd, const std::string& name) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return name;
    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return name;
    DIR* dir = fdopendir(scan_fd);
    if (dir == nullptr) {
        close(scan_fd);
        return name;
    }
    const std::u16string wanted = ce::FoldCase(ce::FromUtf8(name));
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (ce::FoldCase(ce::FromUtf8(entry->d_name)) == wanted &&
            (found.empty() || std::string_view(entry->d_name) < found))
            found = entry->d_name;
    }
    closedir(dir);
    return found.empty() ? name : found;
}

// A resolved path: the folder that holds the last component, and that component's name
// as it exists there (or as given, when it does not exist yet).
struct Resolved {
    Fd parent;
    std::string leaf;
    bool is_root = false;
};

DWORD Resolve(LPCWSTR path, Resolved* out) {
    std::vector<std::string> components;
    if (DWORD error = SplitPath(path, &components)) return error;
    Fd dir(OpenRootFd());
    if (dir.Get() < 0) return ERROR_PATH_NOT_FOUND;
    if (components.empty()) {
        out->parent.Reset(dir.Release());
        out->is_root = true;
        return ERROR_SUCCESS;
    }
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        // The folder as named, else under the name it has in another letter case.
        std::string name = components[i];
        int next = openat(dir.Get(), name.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT) {
            name = MatchName(dir.Get(), components[i]);
            next = openat(dir.Get(), name.c_str(), kFolderFlags);
        }
        if (next < 0) {
            const int error = errno;
            // A link on the way is refused as such, whatever it points to.
            struct stat st;
            if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return ERROR_ACCESS_DENIED;
            return ErrorFromErrno(error, false);
        }
        dir.Reset(next);
    }
    out->leaf = MatchName(dir.Get(), components.back());
    out->parent.Reset(dir.Release());
    return ERROR_SUCCESS;
}

// ---- Open files and their share modes --------------------------------------------------

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator<(const FileId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

struct OpenRecord {
    DWORD access;
    DWORD share;
};

// Every open file handle by file, for share-mode checks. Also serialises opens and
// deletes, so that a check and the open it allows happen together.
ce::kernel::HostMutex& TableMutex() {
    static ce::kernel::HostMutex mutex;
    return mutex;
}
std::multimap<FileId, const OpenRecord*>& OpenTable() {
    static std::multimap<FileId, const OpenRecord*> table;
    return table;
}

DWORD Rights(DWORD access) {
    DWORD rights = access & (GENERIC_READ | GENERIC_WRITE);
    if (access & GENERIC_ALL) rights |= GENERIC_READ | GENERIC_WRITE;
    return rights;
}

// Whether a new open with `access` and `share` may stand beside every open of `id`. An
// open without read or write access (a query) neither conflicts nor is conflicted with.
bool ShareAllows(const FileId& id, DWORD access, DWORD share) {
    if (access == 0) return true;
    auto range = OpenTable().equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        const OpenRecord& other = *it->second;
        if (other.access == 0) continue;
        if ((access & GENERIC_READ) && !(other.share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(other.share & FILE_SHARE_WRITE)) return false;
        if ((other.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((other.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

bool IsOpen(const FileId& id) {
    return OpenTable().count(id) != 0;
}

class FileObject : public IoObject {
  public:
    FileObject(int fd, FileId id, DWORD access, DWORD share, std::string name)
        : fd_(fd), id_(id), record_{access, share}, name_(std::move(name)) {
        OpenTable().emplace(id_, &record_);  // the table lock is held by the opener
    }
    ~FileObject() override { Release(); }

    std::string Describe() const override { return "file \"" + name_ + "\""; }
    BOOL OnClose() override {
        Release();
        return TRUE;
    }

    BOOL Read(void* buffer, DWORD count, DWORD* read) override {
        if (read) *read = 0;
        if (!(record_.access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
        DWORD total = 0;
        while (total < count) {
            ssize_t n = ::read(fd_, static_cast<char*>(buffer) + total, count - total);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (read) *read = total;
                return Fail(ErrorFromErrno(errno, true));
            }
            if (n == 0) break;  // end of file: success with fewer bytes
            total += static_cast<DWORD>(n);
        }
        if (read) *read = total;
        return TRUE;
    }

    BOOL Write(const void* buffer, DWORD count, DWORD* written) override {
        if (written) *written = 0;
        if (!(record_.access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
        DWORD total = 0;
        while (total < count) {
            ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + total, count - total);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (written) *written = total;
                const DWORD error = ErrorFromErrno(errno, true);
                TellWriteFailure(name_, error);
                return Fail(error);
            }
            total += static_cast<DWORD>(n);
        }
        if (written) *written = total;
        return TRUE;
    }

    BOOL Seek(int64_t distance, DWORD method, uint64_t* position) override {
        int64_t base = 0;
        if (method == FILE_CURRENT) {
            base = lseek(fd_, 0, SEEK_CUR);
        } else if (method == FILE_END) {
            // One call where the end is the base: a target before the start or past the
            // largest offset is refused by the host.
            const off_t target = lseek(fd_, distance, SEEK_END);
            if (target < 0)
                return Fail(errno == EINVAL && distance < 0 ? ERROR_NEGATIVE_SEEK
                                                            : errno == EINVAL || errno == EOVERFLOW
                                                                  ? ERROR_INVALID_PARAMETER
                                                                  : ErrorFromErrno(errno, true));
            *position = static_cast<uint64_t>(target);
            return TRUE;
        } else if (method != FILE_BEGIN) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (base < 0) return Fail(ErrorFromErrno(errno, true));
        if ((distance < 0 && base + distance < 0)) return Fail(ERROR_NEGATIVE_SEEK);
        // A target past the largest position cannot be named, let alone reached.
        if (distance > 0 && base > std::numeric_limits<int64_t>::max() - distance)
            return Fail(ERROR_INVALID_PARAMETER);
        off_t target = lseek(fd_, base + distance, SEEK_SET);
        if (target < 0) return Fail(ErrorFromErrno(errno, true));
        *position = static_cast<uint64_t>(target);
        return TRUE;
    }

    BOOL Size(uint64_t* size) override {
        struct stat st;
        if (fstat(fd_, &st) != 0) return Fail(ErrorFromErrno(errno, true));
        *size = static_cast<uint64_t>(st.st_size);
        return TRUE;
    }

    BOOL Flush() override {
        if (fdatasync(fd_) != 0) {
            const DWORD error = ErrorFromErrno(errno, true);
            TellWriteFailure(name_, error);
            return Fail(error);
        }
        return TRUE;
    }

    BOOL Truncate() override {
        if (!(record_.access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
        const off_t here = lseek(fd_, 0, SEEK_CUR);
        if (here < 0 || ftruncate(fd_, here) != 0) return Fail(ErrorFromErrno(errno, true));
        return TRUE;
    }

  private:
    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }
    void Release() {
        std::lock_guard<ce::kernel::HostMutex> lock(TableMutex());
        if (fd_ < 0) return;
        auto range = OpenTable().equal_range(id_);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == &record_) {
                OpenTable().erase(it);
                break;
            }
        }
        close(fd_);
        fd_ = -1;
    }

    int fd_;
    FileId id_;
    OpenRecord record_;
    std::string name_;
};

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenFile(LPCWSTR name, DWORD desired_access, DWORD share_mode, DWORD disposition) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return FailHandle(ERROR_INVALID_PARAMETER);
    const DWORD access = Rights(desired_access);
    if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))
        return FailHandle(ERROR_INVALID_PARAMETER);
    Resolved where;
    if (DWORD error = Resolve(name, &where)) return FailHandle(error);
    if (where.is_root) return FailHandle(ERROR_ACCESS_DENIED);

    // Emptying a file writes it, whatever access the caller asked for.
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const DWORD effective = truncates ? (access | GENERIC_WRITE) : access;
    int mode = O_RDONLY;
    if (effective & GENERIC_WRITE) mode = (effective & GENERIC_READ) ? O_RDWR : O_WRONLY;
    // O_NONBLOCK keeps a FIFO planted in the root from blocking the open; it is cleared
    // once the object is known to be a regular file.
    const int flags = mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

    std::lock_guard<ce::kernel::HostMutex> lock(TableMutex());
    const int parent = where.parent.Get();
    const char* leaf = where.leaf.c_str();
    Fd fd;
    bool existed = false;
    if (disposition == CREATE_NEW) {
        fd.Reset(openat(parent, leaf, flags | O_CREAT | O_EXCL, 0666));
        if (fd.Get() < 0) return FailHandle(ErrorFromErrno(errno, true));
    } else {
        const bool creates = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
        for (int attempt = 0; attempt < 8 && fd.Get() < 0; ++attempt) {
            fd.Reset(openat(parent, leaf, flags));
            if (fd.Get() >= 0) {
                existed = true;
                break;
            }
            if (errno != ENOENT || !creates) return FailHandle(ErrorFromErrno(errno, true));
            fd.Reset(openat(parent, leaf, flags | O_CREAT | O_EXCL, 0666));
            if (fd.Get() < 0 && errno != EEXIST) return FailHandle(ErrorFromErrno(errno, true));
        }
        if (fd.Get() < 0) return FailHandle(ERROR_ACCESS_DENIED);
    }

    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return FailHandle(ErrorFromErrno(errno, true));
    if (!S_ISREG(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
    fcntl(fd.Get(), F_SETFL, 0);  // the status flags it was opened with, less O_NONBLOCK
    const FileId id{st.st_dev, st.st_ino};
    if (existed && !ShareAllows(id, effective, share_mode))
        return FailHandle(ERROR_SHARING_VIOLATION);
    if (existed && truncates && ftruncate(fd.Get(), 0) != 0)
        return FailHandle(ErrorFromErrno(errno, true));

    auto file =
        std::make_shared<FileObject>(fd.Release(), id, access, share_mode,
                                     ce::ToUtf8(std::u16string_view(name, ce::WcsLen(name))));
    HANDLE handle = ce::kernel::InsertHandle(file);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return FailHandle(ERROR_TOO_MANY_OPEN_FILES);
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

std::shared_ptr<IoObject> LookupIo(HANDLE handle) {
    auto io = ce::kernel::Lookup<IoObject>(handle);
    if (!io) SetLastError(ERROR_INVALID_HANDLE);
    return io;
}

}  // namespace

bool SetDeviceRoot(const std::string& host_folder) {
    if (host_folder.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(host_folder, error);
    std::string absolute = std::filesystem::absolute(host_folder, error).lexically_normal();
    if (error) return false;
    int fd = open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    Root& root = TheRoot();
    std::lock_guard<ce::kernel::HostMutex> lock(root.mutex);
    if (root.fd >= 0) close(root.fd);
    root.fd = fd;
    root.path = absolute;
    if (root.path.size() > 1 && root.path.back() == '/') root.path.pop_back();
    return true;
}

void SetWriteFailureListener(WriteFailureListener listener) {
    WriteFailureWatch& watch = TheWriteFailureWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.listener = std::move(listener);
}

std::string DeviceRoot() {
    Root& root = TheRoot();
    std::lock_guard<ce::kernel::HostMutex> lock(root.mutex);
    return root.path;
}

std::string HostPath(LPCWSTR device_path) {
    std::vector<std::string> components;
    if (SplitPath(device_path, &components) != ERROR_SUCCESS) return {};
    std::string path = DeviceRoot();
    Fd dir(OpenRootFd());
    if (dir.Get() < 0) return {};
    for (size_t i = 0; i < components.size(); ++i) {
        std::string name = dir.Get() >= 0 ? MatchName(dir.Get(), components[i]) : components[i];
        path += "/" + name;
        if (dir.Get() < 0) continue;
        struct stat st;
        if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            dir.Reset();  // the rest does not exist yet: keep the names as given
            continue;
        }
        if (S_ISLNK(st.st_mode)) return {};
        if (i + 1 < components.size()) {
            int next =
                openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            dir.Reset(next);
        }
    }
    return path;
}

}  // namespace ce::files

using ce::files::IoObject;

HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
    (void)security;
    (void)flags_and_attributes;
    (void)template_file;
    if (name == nullptr) return ce::files::FailHandle(ERROR_INVALID_PARAMETER);
    std::u16string device;
    if (ce::devices::detail::ParseDeviceName(name, &device))
        return ce::devices::detail::OpenDevice(device, desired_access, share_mode);
    return ce::files::OpenFile(name, desired_access, share_mode, creation_disposition);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
    (void)overlapped;
    auto io = ce::files::LookupIo(file);
    if (!io) return FALSE;
    return io->Read(buffer, bytes_to_read, bytes_read);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
    (void)overlapped;
    auto io = ce::files::LookupIo(file);
    if (!io) return FALSE;
    if (ce::trace::Enabled()) {
        // The caller's bytes, copied as the write itself reads them: never unguarded.
        std::vector<BYTE> bytes(bytes_to_write);
        const bool readable = ce::CopyFromCaller(bytes.data(), buffer, bytes_to_write);
        const std::string path = ce::trace::Listening() ? io->Describe() : std::string();
        const ce::trace::Extra extra{-1, 0, path, {}};
        ce::trace::Record(ce::trace::Kind::kFileWrite, bytes_to_write, readable,
                          readable ? bytes.data() : nullptr, readable ? bytes.size() : 0, &extra);
    }
    return io->Write(buffer, bytes_to_write, bytes_written);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method) {
    auto io = ce::files::LookupIo(file);
    if (!io) return INVALID_SET_FILE_POINTER;
    // With a high word the distance is one signed 64-bit value; without, a signed 32-bit one.
    const int64_t full =
        distance_high ? static_cast<int64_t>(
                            (static_cast<uint64_t>(static_cast<DWORD>(*distance_high)) << 32) |
                            static_cast<DWORD>(distance))
                      : static_cast<int64_t>(distance);
    uint64_t position = 0;
    if (!io->Seek(full, method, &position)) return INVALID_SET_FILE_POINTER;
    if (distance_high) {
        *distance_high = static_cast<LONG>(position >> 32);
    } else if (position > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const DWORD low = static_cast<DWORD>(position);
    // A real position that looks like the failure value is told apart by the last error.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    auto io = ce::files::LookupIo(file);
    if (!io) return INVALID_FILE_SIZE;
    uint64_t size = 0;
    if (!io->Size(&size)) return INVALID_FILE_SIZE;
    if (size_high) *size_high = static_cast<DWORD>(size >> 32);
    const DWORD low = static_cast<DWORD>(size);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return low;
}

BOOL SetEndOfFile(HANDLE file) {
    auto io = ce::files::LookupIo(file);
    if (!io) return FALSE;
    return io->Truncate();
}

BOOL FlushFileBuffers(HANDLE file) {
    auto io = ce::files::LookupIo(file);
    if (!io) return FALSE;
    return io->Flush();
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    (void)security;
    ce::files::Resolved where;
    DWORD error = ce::files::Resolve(path, &where);
    if (!error && where.is_root) error = ERROR_ALREADY_EXISTS;
    if (!error && mkdirat(where.parent.Get(), where.leaf.c_str(), 0777) != 0)
        error = errno == EEXIST ? ERROR_ALREADY_EXISTS : ce::files::ErrorFromErrno(errno, false);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    ce::files::Resolved where;
    DWORD error = ce::files::Resolve(path, &where);
    if (!error && where.is_root) error = ERROR_ACCESS_DENIED;
    if (!error) {
        std::lock_guard<ce::kernel::HostMutex> lock(ce::files::TableMutex());
        struct stat st;
        const int parent = where.parent.Get();
        if (fstatat(parent, where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = ce::files::ErrorFromErrno(errno, true);
        else if (S_ISDIR(st.st_mode))
            error = ERROR_ACCESS_DENIED;
        else if (ce::files::IsOpen({st.st_dev, st.st_ino}))
            error = ERROR_SHARING_VIOLATION;
        else if (unlinkat(parent, where.leaf.c_str(), 0) != 0)
            error = ce::files::ErrorFromErrno(errno, true);
    }
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    ce::files::Resolved where;
    DWORD error = ce::files::Resolve(path, &where);
    if (!error && where.is_root) return FILE_ATTRIBUTE_DIRECTORY;
    if (!error) {
        struct stat st;
        if (fstatat(where.parent.Get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = ce::files::ErrorFromErrno(errno, true);
        else if (S_ISDIR(st.st_mode))
            return FILE_ATTRIBUTE_DIRECTORY;
        else if (S_ISREG(st.st_mode))
            return FILE_ATTRIBUTE_NORMAL;
        else
            error = ERROR_ACCESS_DENIED;  // links and special files are not part of the device
    }
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
}
