// Platform threads: each runs on a host thread and takes part in the virtual clock from
// the moment it is created, so time cannot move on before it has had a chance to run.
// Under turns a new thread is ready at once and runs its start routine at its first turn;
// its creation is a scheduling point of the creator.
#include <dlfcn.h>

#include <cstdio>
#include <thread>

#include "ce/kernel.h"
#include "kernel/faults_internal.h"
#include "kernel/kernel_internal.h"

namespace ce::kernel {
namespace {

HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Thrown by ExitThread to unwind to the thread's start.
struct ThreadExit {
    DWORD code;
};

// "CellWatch.so+0x1a2b" for a start routine, so deadlock reports say whose thread it is.
std::string LabelFor(LPTHREAD_START_ROUTINE start) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname) {
        std::string file = info.dli_fname;
        auto slash = file.rfind('/');
        if (slash != std::string::npos) file = file.substr(slash + 1);
        if (info.dli_sname) return file + ":" + info.dli_sname;
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%zx",
                      reinterpret_cast<char*>(start) - static_cast<char*>(info.dli_fbase));
        return file + offset;
    }
    return {};
}

// The threads CreateThread started, oldest first (kernel lock held).
std::vector<std::weak_ptr<ThreadObject>>& Started() {
    static std::vector<std::weak_ptr<ThreadObject>> started;
    return started;
}

// Drops the entries of threads that have ended (kernel lock held).
void ForgetEnded() {
    std::erase_if(Started(), [](const std::weak_ptr<ThreadObject>& weak) {
        auto object = weak.lock();
        return !object || object->exited;
    });
}

void Finish(ThreadRecord* record, DWORD code) {
    {
        auto lock = LockKernel();
        record->object->exited = true;
        record->object->exit_code = code;
        NotifyAll(record->object->queue);
        UnregisterThread(record);
    }
    delete record;
}

}  // namespace

std::string ThreadObject::Describe() const {
    return "thread " + std::to_string(id) + (label.empty() ? "" : " (" + label + ")");
}

std::vector<ThreadSummary> LiveThreads() {
    auto lock = LockKernel();
    std::vector<ThreadSummary> live;
    ForgetEnded();
    for (const auto& weak : Started())
        if (auto object = weak.lock())
            live.push_back({object->id, object->label, object->priority});
    return live;
}

std::shared_ptr<ThreadObject> ObjectOf(ThreadRecord* thread) {
    if (!thread->object) {
        thread->object = std::make_shared<ThreadObject>();
        thread->object->id = thread->id;
        thread->object->label = thread->name;
    }
    return thread->object;
}

}  // namespace ce::kernel

using namespace ce::kernel;

CE_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start,
                              LPVOID parameter, DWORD creation_flags, LPDWORD thread_id) {
    if (!start || (creation_flags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ce::faults::ShouldFailThreadCreation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* record = new ThreadRecord;
    record->id = NewThreadId();
    std::string label = LabelFor(start);
    record->name = label;
    auto object = std::make_shared<ThreadObject>();
    object->id = record->id;
    object->label = label;
    record->object = object;
    {
        // Registered before it runs: the clock must not move on while it starts.
        auto lock = LockKernel();
        RegisterThread(record);
        MakeReadyToStart(record);
        ForgetEnded();
        Started().push_back(object);
    }
    try {
        std::thread([record, start, parameter] {
            SetSelf(record);
            {
                auto lock = LockKernel();
                WaitForFirstTurn(lock, record);
            }
            DWORD code = 0;
            try {
                code = start(parameter);
            } catch (const ThreadExit& exit) {
                code = exit.code;
            }
            Finish(record, code);
        }).detach();
    } catch (const std::system_error&) {
        auto lock = LockKernel();
        UnregisterThread(record);
        lock.unlock();
        delete record;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (thread_id) *thread_id = object->id;
    HANDLE handle = InsertHandle(object);
    SchedulingPoint();
    return handle;
}

CE_EXPORT HANDLE GetCurrentThread() {
    return kCurrentThread;
}

CE_EXPORT DWORD GetCurrentThreadId() {
    return SelfId();
}

CE_EXPORT void ExitThread(DWORD exit_code) {
    throw ThreadExit{exit_code};
}

namespace {
std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE thread) {
    if (thread == kCurrentThread) {
        auto lock = LockKernel();
        return ObjectOf(Self());
    }
    return Lookup<ThreadObject>(thread);
}
}  // namespace

CE_EXPORT BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
    auto t = ThreadFromHandle(thread);
    if (!t || !exit_code) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = LockKernel();
    *exit_code = t->exit_code;
    return TRUE;
}

CE_EXPORT BOOL CeSetThreadPriority(HANDLE thread, int priority) {
    auto t = ThreadFromHandle(thread);
    if (!t || priority < 0 || priority > 255) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = LockKernel();
    t->priority = priority;
    return TRUE;
}

CE_EXPORT int CeGetThreadPriority(HANDLE thread) {
    auto t = ThreadFromHandle(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 256;  // THREAD_PRIORITY_ERROR_RETURN on this scale
    }
    auto lock = LockKernel();
    return t->priority;
}
