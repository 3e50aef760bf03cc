// Writing devsim's output files.
#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows

// Reads errno, so it has to run straight after the call that failed, before a close or unlink can
// overwrite the reason.
std::string Reason(const std::string& path) {
    return "cannot write \"" + path + "\": " + std::strerror(errno);
}

// A write may take fewer bytes than it was given, so the view shrinks by what went out: of 10
// bytes with 4 accepted, the next pass offers the last 6. A call interrupted by a signal is
// repeated. Empty text succeeds without any write.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// "logs/a.csv" gives "logs", "a.csv" gives "." and "/a.csv" gives "/".
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A FIFO, terminal or device: opened as it is and written, nothing replaced.
bool WriteStream(const std::string& path, std::string_view text, std::string* error) {
    // Without O_CREAT nothing new is made here, and O_NOCTTY keeps a terminal opened this way from
    // becoming the controlling one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason(path);
        return false;
    }
    const bool written = WriteAll(fd, text);
    if (!written) *error = Reason(path);
    // A failed close counts only after a good write, so the first reason is the one told.
    if (::close(fd) != 0 && written) {
        *error = Reason(path);
        return false;
    }
    return written;
}

// A new file in the same folder, renamed over `path` once it is complete and on disk.
bool ReplaceAtomically(const std::string& path, const struct stat* old, std::string_view text,
                       std::string* error) {
    const std::string folder = Folder(path);
    // The temporary file sits beside the target because a rename cannot cross file systems.
    std::string temporary = folder + "/.devsim-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *error = Reason(path);
        return false;
    }
    mode_t mode = 0;
    if (old) {
        // mkstemp makes the file private to its owner, so the old permission bits, with setuid,
        // setgid and sticky, are set explicitly.
        mode = old->st_mode & 07777;
    } else {
        // The mask can be read only by setting it, hence the second call that puts it back. A mask
        // of 022 gives a new file 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // The data is synced before the rename, so that after a crash the name does not lead to a
    // half-written file.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    if (!ok) *error = Reason(path);
    if (::close(fd) != 0 && ok) {
        *error = Reason(path);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = Reason(path);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened or synced does not
    // turn success into failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool WriteOutput(const std::string& target, std::string_view text, std::string* error) {
    if (target == "-") {
        const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                        std::fflush(stdout) == 0;
        if (!ok) *error = "cannot write to standard output: " + std::string(std::strerror(errno));
        return ok;
    }
    std::string path = target;
    // Each pass follows one link, with lstat so that the link itself is seen; the hop limit ends a
    // cycle of links.
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *error = Reason(path);
                return false;
            }
            // Also reached through a link whose target is absent: the target is created.
            return ReplaceAtomically(path, nullptr, text, error);
        }
        if (S_ISLNK(st.st_mode)) {
            // The link stays; what it points to is written.
            std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
            if (n < 0) {
                *error = Reason(path);
                return false;
            }
            link.resize(static_cast<size_t>(n));
            // A relative link counts from the folder that holds it: "/a/cur" pointing to "b.txt"
            // becomes "/a/b.txt".
            path = !link.empty() && link[0] == '/' ? link : Folder(path) + "/" + link;
            continue;
        }
        if (S_ISREG(st.st_mode)) return ReplaceAtomically(path, &st, text, error);
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write \"" + path + "\": it is a folder";
            return false;
        }
        return WriteStream(path, text, error);
    }
    *error = "cannot write \"" + target + "\": too many levels of symbolic links";
    return false;
}

}  // namespace devsim
