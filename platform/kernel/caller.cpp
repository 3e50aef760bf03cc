// Guarded copies to and from a caller's memory.
//
// The fast way, chosen when the host allows it, is the one an operating-system kernel uses
// for user copies: the copy runs with a per-thread recovery point, and the process's
// SIGSEGV/SIGBUS handler sends a fault raised inside that copy back to the recovery point,
// so a good address costs a plain copy and a bad one a clean failure. Faults anywhere else
// go on to the handler that was there before (a sanitizer's, or the default action).
//
// The other way has the host kernel do the copy, checking every page and answering EFAULT
// instead of raising a signal: process_vm_readv / process_vm_writev on the own process,
// or, where those calls are refused (a sandbox answering ENOSYS or EPERM), a pipe, through
// which write(2) reads the source and read(2) writes the destination. Ranges are copied in
// chunks so that one call never hands the host kernel an unbounded range. It serves where
// fault recovery cannot be installed or does not pass its probe at start.
#include "ce/caller.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "kernel/kernel_internal_util.h"

namespace ce {
namespace {

using kernel::CopyMethod;

// One process_vm call moves at most this much; larger ranges loop.
constexpr size_t kVmChunkBytes = size_t{1} << 20;
// One pipe round trip moves at most this much: less than a pipe's default capacity, so
// the write never blocks on an empty pipe.
constexpr size_t kPipeChunkBytes = 16 * 1024;
// A probe reads and writes back through a stack buffer of this size.
constexpr size_t kProbeChunkBytes = 4096;

bool RangeWraps(const void* address, size_t size) {
    return reinterpret_cast<uintptr_t>(address) > UINTPTR_MAX - size;
}

// ---- Fault recovery ---------------------------------------------------------------------

// Where a fault inside this thread's guarded copy resumes; null outside a copy. Initial-exec
// TLS, so that the signal handler reads it without the dynamic TLS path (which may
// allocate); volatile, so the stores around the copy stay where they are written.
struct RecoveryPoint {
    sigjmp_buf resume;
};
[[gnu::tls_model("initial-exec")]] thread_local RecoveryPoint* volatile t_recovery = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS};
struct sigaction g_previous[2];

size_t SignalSlot(int signal) {
    return signal == SIGSEGV ? 0 : 1;
}

// Hands a fault that no guarded copy expects to the handler installed before ours.
void ForwardFault(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous[SignalSlot(signal)];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: a fault happens again on return and ends the process with its
    // usual report; a signal sent by kill is raised again.
    ::signal(signal, SIG_DFL);
    if (info->si_code <= 0) raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    RecoveryPoint* recovery = t_recovery;
    if (recovery) {
        t_recovery = nullptr;
        siglongjmp(recovery->resume, 1);
    }
    ForwardFault(signal, info, context);
}

// The copy itself: plain loads and stores that no sanitizer checks (an address the caller
// got wrong is what this is here to catch) and that the compiler cannot turn into a call
// of memcpy, which a sanitizer would check. The empty asm keeps the loops as they are.
[[gnu::noinline]] __attribute__((no_sanitize("address", "thread", "undefined"))) void UncheckedCopy(
    char* dest, const char* src, size_t size) {
    while (size >= sizeof(uintptr_t)) {
        uintptr_t word;
        __builtin_memcpy(&word, src, sizeof word);
        __builtin_memcpy(dest, &word, sizeof word);
        src += sizeof word;
        dest += sizeof word;
        size -= sizeof word;
        asm volatile("" ::: "memory");
    }
    while (size > 0) {
        *dest++ = *src++;
        --size;
        asm volatile("" ::: "memory");
    }
}

// Unblocks the fault signals after a jump out of the handler. SA_NODEFER keeps them
// unblocked already, but a runtime that delivers signals through a handler of its own (the
// thread sanitizer) may have blocked them; a fault while blocked would end the process.
void UnblockFaultSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kFaultSignals) sigaddset(&signals, signal);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool RecoveringCopy(void* dest, const void* src, size_t size) {
    RecoveryPoint recovery;
    // No signal mask is saved, which would cost a system call on every copy; the failure
    // path puts the mask right instead.
    if (sigsetjmp(recovery.resume, 0) != 0) {
        UnblockFaultSignals();
        return false;
    }
    t_recovery = &recovery;
    UncheckedCopy(static_cast<char*>(dest), static_cast<const char*>(src), size);
    t_recovery = nullptr;
    return true;
}

bool InstallFaultHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // NODEFER: a jump out of the handler leaves the signal mask as it was, without the
    // system call of a mask restore. ONSTACK: a sanitizer's alternate stack still serves
    // the stack overflows it reports.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) {
        if (sigaction(signal, &action, &g_previous[SignalSlot(signal)]) != 0) return false;
        // A runtime that keeps the signal for itself may accept the call and leave its own
        // handler in place.
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || !(current.sa_flags & SA_SIGINFO) ||
            current.sa_sigaction != OnFault)
            return false;
    }
    return true;
}

void RemoveFaultHandler() {
    for (int signal : kFaultSignals) sigaction(signal, &g_previous[SignalSlot(signal)], nullptr);
}

// True when a copy from a page without access and one into a read-only page both fail and
// a good copy works: then the host delivers faults the way the recovery needs.
bool FaultRecoveryPassesProbe() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    char* read_only = static_cast<char*>(map);
    char* no_access = read_only + page;
    bool ok = mprotect(no_access, page, PROT_NONE) == 0;
    char buffer[8] = {};
    const char good[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ok = ok && !RecoveringCopy(buffer, no_access, sizeof buffer);
    ok = ok && !RecoveringCopy(read_only, good, sizeof good);
    ok = ok && RecoveringCopy(buffer, good, sizeof good) && std::memcmp(buffer, good, 8) == 0;
    munmap(map, 2 * page);
    return ok;
}

// ---- Copies by the host kernel ----------------------------------------------------------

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

bool VmAllowed() {
    char byte = 0;
    const char one = 1;
    return VmCopy(&byte, &one, 1, true) != VmResult::kRefused;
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

// ---- The choice, made once ----------------------------------------------------------------

struct Methods {
    CopyMethod chosen = CopyMethod::kPipe;
    bool recovery_usable = false;
    bool vm_usable = false;
};

const Methods& Available() {
    static const Methods methods = [] {
        Methods m;
        m.vm_usable = VmAllowed();
        if (InstallFaultHandler() && FaultRecoveryPassesProbe()) {
            m.recovery_usable = true;
        } else {
            RemoveFaultHandler();
        }
        m.chosen = m.recovery_usable ? CopyMethod::kFaultRecovery
                   : m.vm_usable     ? CopyMethod::kProcessVm
                                     : CopyMethod::kPipe;
        return m;
    }();
    return methods;
}

std::atomic<CopyMethod> g_method{CopyMethod::kPipe};

CopyMethod ActiveMethod() {
    static const bool chosen = [] {
        g_method.store(Available().chosen);
        return true;
    }();
    (void)chosen;
    return g_method.load(std::memory_order_relaxed);
}

// Guarded copies this thread has made, for tests that bound the work of a driver call.
[[gnu::tls_model("initial-exec")]] thread_local uint64_t t_guarded_copies = 0;

// `read` tells which side is the caller's: the source (read) or the destination.
bool GuardedCopy(void* dest, const void* src, size_t size, bool read) {
    ++t_guarded_copies;
    if (size == 0) return true;
    if (dest == nullptr || src == nullptr || RangeWraps(dest, size) || RangeWraps(src, size))
        return false;
    switch (ActiveMethod()) {
        case CopyMethod::kFaultRecovery:
            return RecoveringCopy(dest, src, size);
        case CopyMethod::kProcessVm:
            return (read ? VmCopy(dest, src, size, true)
                         : VmCopy(const_cast<void*>(src), dest, size, false)) == VmResult::kOk;
        case CopyMethod::kPipe:
            break;
    }
    return PipeCopy(dest, src, size);
}

}  // namespace

namespace kernel {

CopyMethod ChosenCopyMethod() {
    return Available().chosen;
}

bool UseCopyMethod(CopyMethod method) {
    const Methods& m = Available();
    if ((method == CopyMethod::kFaultRecovery && !m.recovery_usable) ||
        (method == CopyMethod::kProcessVm && !m.vm_usable))
        return false;
    ActiveMethod();  // the choice at start is made before it is overridden
    g_method.store(method);
    return true;
}

void UseChosenCopyMethod() {
    g_method.store(Available().chosen);
}

uint64_t GuardedCopiesOnThisThread() {
    return t_guarded_copies;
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
