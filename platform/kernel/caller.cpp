// Guarded copies to and from a caller's memory.
//
// The copy is done by the host kernel, which checks every page and answers EFAULT instead
// of raising a signal: process_vm_readv / process_vm_writev on the own process, or, where
// those calls are refused (a sandbox answering ENOSYS or EPERM), a pipe, through which
// write(2) reads the source and read(2) writes the destination. Ranges are copied in
// chunks so that one call never has to hand the host kernel an unbounded range.
#include "ce/caller.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kernel/kernel_internal_util.h"

namespace ce {
namespace {

// One process_vm call moves at most this much; larger ranges loop.
constexpr size_t kVmChunkBytes = size_t{1} << 20;
// One pipe round trip moves at most this much: less than a pipe's default capacity, so
// the write never blocks on an empty pipe.
constexpr size_t kPipeChunkBytes = 16 * 1024;
// A probe reads and writes back through a stack buffer of this size.
constexpr size_t kProbeChunkBytes = 4096;

enum class Method { kUnknown, kVm, kPipe };
std::atomic<Method> g_method{Method::kUnknown};
std::atomic<bool> g_force_pipe{false};

bool RangeWraps(const void* address, size_t size) {
    return reinterpret_cast<uintptr_t>(address) > UINTPTR_MAX - size;
}

enum class VmResult { kOk, kFault, kRefused };

// Copies with process_vm_readv (read = true: remote = source) on the own process.
VmResult VmCopy(void* local, const void* remote, size_t size, bool read) {
    static const pid_t self = getpid();
    size_t done = 0;
    while (done < size) {
        const size_t n = size - done < kVmChunkBytes ? size - done : kVmChunkBytes;
        iovec local_iov{static_cast<char*>(local) + done, n};
        iovec remote_iov{const_cast<char*>(static_cast<const char*>(remote)) + done, n};
        const ssize_t moved = read ? process_vm_readv(self, &local_iov, 1, &remote_iov, 1, 0)
                                   : process_vm_writev(self, &local_iov, 1, &remote_iov, 1, 0);
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS || errno == EPERM) return VmResult::kRefused;
            return VmResult::kFault;
        }
        // A short count stops at a page that could not be reached; the next call from
        // there then reports the fault.
        if (moved == 0) return VmResult::kFault;
        done += static_cast<size_t>(moved);
    }
    return VmResult::kOk;
}

// A pipe per thread, so copies on different threads never share one.
class ThreadPipe {
  public:
    ThreadPipe() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ThreadPipe() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    ThreadPipe(const ThreadPipe&) = delete;
    ThreadPipe& operator=(const ThreadPipe&) = delete;

    bool Valid() const { return fds_[0] >= 0; }

    // Moves `size` bytes from `src` to `dest` through the pipe; false on a fault on
    // either side. The pipe is empty again afterwards in every case.
    bool Copy(void* dest, const void* src, size_t size) {
        size_t done = 0;
        while (done < size) {
            const size_t n = size - done < kPipeChunkBytes ? size - done : kPipeChunkBytes;
            if (!Round(static_cast<char*>(dest) + done, static_cast<const char*>(src) + done, n)) {
                Drain();
                return false;
            }
            done += n;
        }
        return true;
    }

  private:
    bool Round(char* dest, const char* src, size_t n) {
        size_t written = 0;
        while (written < n) {
            const ssize_t r = write(fds_[1], src + written, n - written);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // EFAULT: the source is not readable
            written += static_cast<size_t>(r);
        }
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fds_[0], dest + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // EFAULT: the destination is not writable
            got += static_cast<size_t>(r);
        }
        return true;
    }

    void Drain() {
        char scratch[4096];
        for (;;) {
            const ssize_t r = read(fds_[0], scratch, sizeof scratch);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
        }
    }

    int fds_[2] = {-1, -1};
};

bool PipeCopy(void* dest, const void* src, size_t size) {
    thread_local ThreadPipe pipe;
    // Without a pipe there is no safe way to touch the memory: report failure.
    return pipe.Valid() && pipe.Copy(dest, src, size);
}

// `read` tells which side is the caller's: the source (read) or the destination.
bool GuardedCopy(void* dest, const void* src, size_t size, bool read) {
    if (size == 0) return true;
    if (dest == nullptr || src == nullptr || RangeWraps(dest, size) || RangeWraps(src, size))
        return false;
    if (!g_force_pipe.load(std::memory_order_relaxed) &&
        g_method.load(std::memory_order_relaxed) != Method::kPipe) {
        const VmResult result = read ? VmCopy(dest, src, size, true)
                                     : VmCopy(const_cast<void*>(src), dest, size, false);
        if (result != VmResult::kRefused) {
            g_method.store(Method::kVm, std::memory_order_relaxed);
            return result == VmResult::kOk;
        }
        g_method.store(Method::kPipe, std::memory_order_relaxed);
    }
    return PipeCopy(dest, src, size);
}

}  // namespace

namespace kernel {
void ForcePipeCopies(bool force) {
    g_force_pipe.store(force, std::memory_order_relaxed);
}
}  // namespace kernel

bool CopyFromCaller(void* dest, const void* caller_src, size_t size) {
    return GuardedCopy(dest, caller_src, size, true);
}

bool CopyToCaller(void* caller_dest, const void* src, size_t size) {
    return GuardedCopy(caller_dest, src, size, false);
}

bool IsReadable(const void* address, size_t size) {
    if (size == 0) return true;
    if (address == nullptr || RangeWraps(address, size)) return false;
    char buffer[kProbeChunkBytes];
    for (size_t done = 0; done < size; done += kProbeChunkBytes) {
        const size_t n = size - done < kProbeChunkBytes ? size - done : kProbeChunkBytes;
        if (!CopyFromCaller(buffer, static_cast<const char*>(address) + done, n)) return false;
    }
    return true;
}

bool IsWritable(void* address, size_t size) {
    if (size == 0) return true;
    if (address == nullptr || RangeWraps(address, size)) return false;
    // Reads each chunk and writes the same bytes back: a read-only page fails the write,
    // and the contents stay as they were.
    char buffer[kProbeChunkBytes];
    for (size_t done = 0; done < size; done += kProbeChunkBytes) {
        const size_t n = size - done < kProbeChunkBytes ? size - done : kProbeChunkBytes;
        char* chunk = static_cast<char*>(address) + done;
        if (!CopyFromCaller(buffer, chunk, n)) return false;
        if (!CopyToCaller(chunk, buffer, n)) return false;
    }
    return true;
}

}  // namespace ce
