// devsim run as a person runs it from a shell, for the end-to-end tests: the real program
// with arguments, text on standard input, and its output and exit status. A running
// process can be read line by line, written to and signalled.
//
//   devsim_test::Result r = devsim_test::Run({"--root", root, "status"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
//   devsim_test::Process run({"--root", root, "run"});   // standard input stays open
//   std::string line = run.ReadLineWith("battery on");
//   kill(run.Pid(), SIGTERM);
//   devsim_test::Result ended = run.Finish();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace devsim_test {

struct Result {
    int status = -1;  // exit status; 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

class Process {
  public:
    // Starts devsim (or, with `program`, another program) with `args`. With `prefix` the
    // command runs under those words (for example setpriv to run as another user).
    explicit Process(const std::vector<std::string>& args,
                     const std::vector<std::string>& prefix = {}) {
        // A process that ends before reading its input must not end the test with it.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            std::vector<std::string> words = prefix;
            words.push_back(DEVSIM_PATH);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        CloseInput();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0) close(fd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    void Write(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads standard output up to a line that contains `text` and returns that line; what
    // was read stays part of the output that Finish returns. Empty when the output ended.
    std::string ReadLineWith(const std::string& text) {
        for (;;) {
            size_t start = scanned_;
            for (size_t end; (end = out_text_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string line = out_text_.substr(start, end - start);
                scanned_ = end + 1;
                if (line.find(text) != std::string::npos) return line;
            }
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return "";
            out_text_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Closes standard input, reads everything and waits for the process to end.
    Result Finish() {
        CloseInput();
        Result result;
        result.out = out_text_ + Drain(out_);
        result.err = Drain(err_);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

  private:
    static std::string Drain(int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::string out_text_;
    size_t scanned_ = 0;
};

// Runs devsim to the end with `input` on standard input.
inline Result Run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& prefix = {}) {
    Process process(args, prefix);
    // Standard error is read after standard output: a command that writes much to both
    // would block, which these commands do not.
    process.Write(input);
    return process.Finish();
}

// A fresh folder under /tmp for one test, removed with everything in it (also what was
// made read-only) when the test ends.
class Scratch {
  public:
    explicit Scratch(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        namespace fs = std::filesystem;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The lines of a text.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A .reg file in `folder` that takes the audio driver out of the image, for runs whose
// battery timings are exact to the device time: SonicBay's bring-up takes a second of its
// own after CellWatch has started. Returns its path.
inline std::string WriteBatteryOnlyReg(const std::string& folder) {
    const std::string path = folder + "/battery_only.reg";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs("Windows Registry Editor Version 5.00\n\n"
                   "[-HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SonicBay]\n",
                   f);
        std::fclose(f);
    }
    return path;
}

// The header of the battery driver's CSV log, CR LF included.
constexpr const char* kLogHeader =
    "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
    "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,"
    "SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,"
    "SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low Batt\r\n";

// A recorded battery log of `rows` cycles 5 s apart from `first_second` of the day, as the
// driver writes it; its text.
inline std::string LogText(int rows, int first_second) {
    std::string text = kLogHeader;
    for (int i = 0; i < rows; ++i) {
        const int t = (first_second + 5 * i) % 86400;
        char line[200];
        std::snprintf(line, sizeof line,
                      "%2d:%2d:%2d,1,3115,3115,1000,%d,50,0x107,581,0x20,0,1,50,3800,0,620,3,"
                      "0,0,0,0,0,0\r\n",
                      t / 3600, t / 60 % 60, t % 60, 100 + i / 3);
        text += line;
    }
    return text;
}

inline void WriteText(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

inline std::string ReadText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace devsim_test
