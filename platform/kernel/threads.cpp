// Platform threads: each runs on a host thread and takes part in the virtual clock from
// the moment it is created, so time cannot move on before it has had a chance to run.
// Under turns a new thread is ready at once and runs its start routine at its first turn;
// its creation is a scheduling point of the creator.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ce/kernel.h"
#include "ce/trace.h"
#include "kernel/faults_internal.h"
#include "kernel/kernel_internal.h"

namespace ce::kernel {
namespace {

// Runs each platform thread on a detached host thread and keeps two structures for it: a
// ThreadRecord, deleted when the thread ends, and a shared ThreadObject, which handles can keep
// alive beyond that. CreateThread registers the record, then the host thread binds to it, runs the
// start routine and ends in Finish, which stores the exit code and wakes the object's queue. Calls
// that take a handle resolve it through ThreadFromHandle first and take the kernel lock only
// afterwards, since that helper may take the lock itself.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Thrown by ExitThread to unwind to the thread's start.
struct ThreadExit {
    DWORD code;
};

// The function of a library that holds `offset` (from the library's base), by the
// library file's own symbol table: a driver exports only its entry points, so its thread
// routines are not among the dynamic symbols, but the file still names them (unless it
// was stripped). Each file is read once.
class SymbolTables {
  public:
    std::string Find(const std::string& file, uintptr_t offset) {
        std::lock_guard guard(mutex_);
        auto it = tables_.find(file);
        if (it == tables_.end()) it = tables_.emplace(file, Read(file)).first;
        for (const Symbol& s : it->second)
            if (offset >= s.start && offset < s.start + std::max<uintptr_t>(s.size, 1))
                return s.name;
        return {};
    }

  private:
    struct Symbol {
        uintptr_t start;
        uintptr_t size;
        std::string name;
    };

    static bool ReadAt(int fd, void* out, size_t size, off_t at) {
        return pread(fd, out, size, at) == static_cast<ssize_t>(size);
    }

    // The plain name of a function: "ProgramThread" for "ProgramThread(void*)" or
    // "ce::process::(anonymous namespace)::ProgramThread(void*)".
    static std::string PlainName(const char* symbol) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled ? demangled : symbol;
        std::free(demangled);
        // The parameter list: from the '(' that matches the last ')'.
        if (!name.empty() && name.back() == ')') {
            int depth = 0;
            for (size_t i = name.size(); i-- > 0;) {
                depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
                if (depth == 0) {
                    name.resize(i);
                    break;
                }
            }
        }
        const size_t scope = name.rfind("::");
        return scope == std::string::npos ? name : name.substr(scope + 2);
    }

    static std::vector<Symbol> Read(const std::string& file) {
        std::vector<Symbol> symbols;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return symbols;
        ElfW(Ehdr) header{};
        std::vector<ElfW(Shdr)> sections;
        if (ReadAt(fd, &header, sizeof header, 0) &&
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
            header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shnum > 0) {
            sections.resize(header.e_shnum);
            if (!ReadAt(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)),
                        static_cast<off_t>(header.e_shoff)))
                sections.clear();
        }
        for (const ElfW(Shdr)& table : sections) {
            if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size() ||
                table.sh_entsize != sizeof(ElfW(Sym)))
                continue;
            const ElfW(Shdr)& strings = sections[table.sh_link];
            std::vector<ElfW(Sym)> entries(table.sh_size / sizeof(ElfW(Sym)));
            std::vector<char> names(strings.sh_size + 1, '\0');
            if (!ReadAt(fd, entries.data(), entries.size() * sizeof(ElfW(Sym)),
                        static_cast<off_t>(table.sh_offset)) ||
                !ReadAt(fd, names.data(), strings.sh_size, static_cast<off_t>(strings.sh_offset)))
                continue;
            for (const ElfW(Sym)& e : entries) {
                if (ELF32_ST_TYPE(e.st_info) != STT_FUNC || e.st_name >= strings.sh_size ||
                    e.st_value == 0)
                    continue;
                symbols.push_back({static_cast<uintptr_t>(e.st_value),
                                   static_cast<uintptr_t>(e.st_size),
                                   PlainName(names.data() + e.st_name)});
            }
        }
        close(fd);
        return symbols;
    }

    std::mutex mutex_;
    std::map<std::string, std::vector<Symbol>> tables_;
};

SymbolTables& Symbols() {
    static auto* tables = new SymbolTables;
    return *tables;
}

// "CellWatch.so:GaugePollThread" for a start routine, so that deadlock reports and
// timelines say whose thread it is; "CellWatch.so+0x1a2b" when the file names no function
// there.
std::string LabelFor(LPTHREAD_START_ROUTINE start) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname) {
        std::string file = info.dli_fname;
        auto slash = file.rfind('/');
        const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
        if (info.dli_sname) return base + ":" + info.dli_sname;
        const uintptr_t offset =
            reinterpret_cast<uintptr_t>(start) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        const std::string name = Symbols().Find(file, offset);
        if (!name.empty()) return base + ":" + name;
        char text[32];
        std::snprintf(text, sizeof text, "+0x%zx", static_cast<size_t>(offset));
        return base + text;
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
        ce::trace::Record(ce::trace::Kind::kThreadEnd, record->id);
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

// Gives a record that has no object yet one built from its id and name. Check and fill are
// separate steps, so the kernel lock must be held, as in ThreadFromHandle. Objects made here do
// not enter Started(), so LiveThreads does not list them.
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

// Unwinds through the start routine's frames, running their destructors, to the catch in
// CreateThread's lambda, which passes the code to Finish.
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
        // One above the highest priority CeSetThreadPriority accepts, so it cannot be mistaken for
        // one set there.
        return 256;  // THREAD_PRIORITY_ERROR_RETURN on this scale
    }
    auto lock = LockKernel();
    return t->priority;
}
