// Starting programs. CreateProcessW finds a program registered under its application
// name and runs it on a platform thread of its own with the command line; every call is
// recorded, so that tests and the simulator see what the drivers started.
#include "ce/process.h"

#include <map>
#include <memory>
#include <mutex>

#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/strings.h"

namespace ce::process {
namespace {

constexpr std::u16string_view kWindowsFolder = u"\\WINDOWS\\";

struct Programs {
    ce::kernel::HostMutex mutex;
    std::map<std::u16string, Program> by_name;  // folded application names
    std::vector<Launch> launches;
};
Programs& ThePrograms() {
    static Programs programs;
    return programs;
}

// "\Windows\ctlpnl.exe", "\ctlpnl.exe" and "CTLPNL.EXE" all name one program.
std::u16string Key(std::u16string_view application) {
    std::u16string folded = ce::FoldCase(application);
    std::u16string_view view = folded;
    if (view.substr(0, kWindowsFolder.size()) == kWindowsFolder)
        view.remove_prefix(kWindowsFolder.size());
    else if (!view.empty() && view.front() == u'\\')
        view.remove_prefix(1);
    return std::u16string(view);
}

struct Start {
    Program program;
    std::u16string command_line;
};

DWORD ProgramThread(LPVOID parameter) {
    std::unique_ptr<Start> start(static_cast<Start*>(parameter));
    return start->program(start->command_line);
}

// Without an application name the first word of the command line names the program
// (quoted when it has spaces) and the rest is its command line.
void SplitCommandLine(std::u16string_view text, std::u16string* application, std::u16string* rest) {
    size_t begin = text.find_first_not_of(u' ');
    if (begin == std::u16string_view::npos) return;
    text.remove_prefix(begin);
    size_t end;
    if (text.front() == u'"') {
        end = text.find(u'"', 1);
        *application =
            std::u16string(text.substr(1, end == std::u16string_view::npos ? end : end - 1));
        end = end == std::u16string_view::npos ? text.size() : end + 1;
    } else {
        end = std::min(text.find(u' '), text.size());
        *application = std::u16string(text.substr(0, end));
    }
    text.remove_prefix(end);
    size_t next = text.find_first_not_of(u' ');
    *rest =
        next == std::u16string_view::npos ? std::u16string() : std::u16string(text.substr(next));
}

}  // namespace

void RegisterProgram(const std::u16string& application, Program program) {
    Programs& programs = ThePrograms();
    std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
    programs.by_name[Key(application)] = std::move(program);
}

void UnregisterProgram(const std::u16string& application) {
    Programs& programs = ThePrograms();
    std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
    programs.by_name.erase(Key(application));
}

std::vector<Launch> Launches() {
    Programs& programs = ThePrograms();
    std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
    return programs.launches;
}

void ClearLaunches() {
    Programs& programs = ThePrograms();
    std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
    programs.launches.clear();
}

}  // namespace ce::process

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_info) {
    (void)process_attributes;
    (void)thread_attributes;
    (void)inherit_handles;
    (void)creation_flags;
    (void)environment;
    (void)current_directory;
    (void)startup_info;
    using namespace ce::process;
    Launch launch;
    if (application) {
        launch.application.assign(application, ce::WcsLen(application));
        if (command_line) launch.command_line.assign(command_line, ce::WcsLen(command_line));
    } else if (command_line) {
        SplitCommandLine(std::u16string_view(command_line, ce::WcsLen(command_line)),
                         &launch.application, &launch.command_line);
    }
    Programs& programs = ThePrograms();
    Program program;
    {
        std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
        auto found = programs.by_name.find(Key(launch.application));
        if (!launch.application.empty() && found != programs.by_name.end()) program = found->second;
    }
    HANDLE thread = nullptr;
    DWORD thread_id = 0;
    if (launch.application.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (!program) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        auto start = std::make_unique<Start>(Start{std::move(program), launch.command_line});
        thread = CreateThread(nullptr, 0, ProgramThread, start.get(), 0, &thread_id);
        if (thread) start.release();  // the thread owns it now
    }
    launch.started = thread != nullptr;
    {
        std::lock_guard<ce::kernel::HostMutex> lock(programs.mutex);
        programs.launches.push_back(launch);
    }
    if (!thread) return FALSE;  // with the last error set above or by CreateThread
    if (process_info) {
        // The program's thread stands for its process: both handles wait for its end.
        process_info->hProcess = thread;
        process_info->hThread = ce::kernel::InsertHandle(ce::kernel::LookupHandle(thread));
        process_info->dwProcessId = thread_id;
        process_info->dwThreadId = thread_id;
    } else {
        CloseHandle(thread);
    }
    return TRUE;
}
