// Kill safety: devsim run is killed with SIGKILL at many moments (while it boots and
// writes the registry, while the gauge runs on virtual time and appends log lines, while
// it runs in real time) and booted again on the same root each time. What a kill leaves
// must read: the hive opens and passes SQLite's integrity check, the saved charge and
// ChargeValid are exactly as the killed run last wrote them, and every log file has its
// header and whole lines, at most its last one cut short, on which no later run goes on
// writing.
//
// What a run last wrote comes from its registry journal (devsim --reg-journal): a line
// before each value write and one once the hive has stored it. A write a kill cut between
// the two may or may not be in the hive (until a later write of the value is stored);
// anything else must be exactly there.
//
// The kill moments are drawn from a fixed seed in host time, so the moments vary with the
// machine's speed; the test asserts only on what the root holds afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devsim_process.h"

namespace devsim_test {
namespace {

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return why;
    }
    std::string answer;
    sqlite3_exec(
        db, "PRAGMA integrity_check;",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
            return 0;
        },
        &answer, nullptr);
    sqlite3_close(db);
    return answer;
}

// The value of a dword under the battery key in an exported hive, or -1.
long long ExportedDword(const std::string& text, const std::string& name) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]";
    const size_t section = text.find(key);
    if (section == std::string::npos) return -1;
    const size_t next = text.find("\n[", section + key.size());
    const std::string body = text.substr(section, next - section);
    const size_t at = body.find("\"" + name + "\"=dword:");
    if (at == std::string::npos) return -1;
    return std::stoll(body.substr(at + name.size() + 9, 8), nullptr, 16);
}

// What the journal says the hive may hold for one value: the last value stored, or one of
// the writes after it that a kill cut between their two lines (each may have landed).
struct Expected {
    std::vector<long long> allowed;
    int writes = 0;
    bool Allows(long long value) const {
        return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
    }
};

Expected FromJournal(const std::string& path, const std::string& name, long long before) {
    std::ifstream in(path);
    Expected e;
    e.allowed = {before};
    const std::string prefix = "write HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery\\" + name + " dword:";
    std::string line;
    // The write whose "stored" or "failed" line has not come yet, if it is of this value.
    std::optional<long long> pending;
    bool open = false;
    auto cut = [&] {  // the write's process ended between its two lines
        if (open && pending) e.allowed.push_back(*pending);
        open = false;
        pending.reset();
    };
    while (std::getline(in, line)) {
        if (line.rfind("write ", 0) == 0) {
            cut();
            open = true;
            if (line.rfind(prefix, 0) == 0) pending = std::stoll(line.substr(prefix.size()), nullptr, 16);
        } else if (line == "stored") {
            if (pending) {
                e.allowed = {*pending};
                ++e.writes;
            }
            open = false;
            pending.reset();
        } else {  // failed: the hive kept what it had
            open = false;
            pending.reset();
        }
    }
    cut();
    return e;
}

// Whether the process has ended (it stays a zombie until Finish reaps it).
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

// A log line as the gauge writes it: the time, then 22 numbers.
bool WellFormed(const std::string& line) {
    if (line.size() < 10 || line[2] != ':' || line[5] != ':' || line[8] != ',') return false;
    int commas = 0;
    for (size_t i = 9; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ',') ++commas;
        else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != '-') return false;
    }
    return commas == 21;
}

// Every log file: its header, whole lines, and at most one cut line, which is its last
// line or is ended before the next one.
void CheckLogs(const std::string& root, const std::string& when) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/Battery Logs", error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(when + ": " + entry.path().filename().string());
        ASSERT_EQ(text.rfind("Time,Have Packet,", 0), 0u) << "the header is gone";
        size_t pos = text.find("\r\n");
        ASSERT_NE(pos, std::string::npos);
        pos += 2;
        while (pos < text.size()) {
            const size_t end = text.find("\r\n", pos);
            const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
            if (end == std::string::npos) break;  // the last line may be cut short
            // A cut line that a later run ended is a prefix of a line; nothing runs on
            // from it (no line holds two times).
            EXPECT_TRUE(WellFormed(line) || line.find(':', 9) == std::string::npos) << line;
            pos = end + 2;
        }
    }
}

TEST(DevsimKillTest, EveryKillLeavesARootTheNextRunReads) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "devsim-kill-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern + "/root";
    const std::string journal = pattern + "/registry-journal.txt";
    std::mt19937 random(20240611);
    // The values of a new root, before any run wrote them.
    const Result fresh = devsim_test::Run({"--root", root, "reg", "export"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const long long first_valid = ExportedDword(fresh.out, "ChargeValid");
    const long long first_charge = ExportedDword(fresh.out, "Charge");
    int charge_writes = 0;
    const std::string script = "wait 6s\ncharge 80\nwait 20m\nac on\nwait 20m\nac off\nwait 1h\n";

    constexpr int kKills = 16;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Most runs on virtual time, some in real time; each killed after a random while.
        const bool real_time = round % 4 == 3;
        std::vector<std::string> args = {"--root", root, "--reg-journal", journal, "run", "--log"};
        if (!real_time) args.push_back("--virtual");
        else args.insert(args.end(), {"--for", "1h"});
        Process run(args);
        if (!real_time) run.Write(script);
        // Every fourth round first waits until the run has stored a charge of its own,
        // however slow the machine (an emulator, a loaded host), and is killed soon after:
        // the runs always get as far as saving the charge.
        if (round % 4 == 1) {
            const int before = FromJournal(journal, "Charge", first_charge).writes;
            for (int i = 0; i < 6000 && !Ended(run.Pid()) &&
                            FromJournal(journal, "Charge", first_charge).writes == before;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int delay_ms = std::uniform_int_distribution<int>(0, real_time ? 1500 : 400)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.Pid(), SIGKILL);
        const Result killed = run.Finish();
        // A run may have ended by itself first (the script done); only a clean end counts then.
        if (killed.status != 128 + SIGKILL) {
            EXPECT_EQ(killed.status, 0) << killed.err;
        }

        EXPECT_EQ(IntegrityCheck(root + "/registry.db"), "ok");
        const Result exported = devsim_test::Run({"--root", root, "reg", "export"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        for (const auto& [name, before] :
             {std::pair{"ChargeValid", first_valid}, std::pair{"Charge", first_charge}}) {
            const long long held = ExportedDword(exported.out, name);
            const Expected e = FromJournal(journal, name, before);
            if (std::string(name) == "Charge") charge_writes = e.writes;
            EXPECT_TRUE(e.Allows(held))
                << name << " is " << held << ", last stored " << e.allowed.front()
                << (e.allowed.size() > 1 ? " (or a write a kill cut)" : "");
        }
        CheckLogs(root, "after kill " + std::to_string(round));
    }
    // The runs got as far as saving the charge (with the charge the user gave, and as it
    // changed), so the comparison above compared something.
    EXPECT_GT(charge_writes, 0);
    // A last run that ends by itself: it boots on what the kills left and logs whole lines.
    const Result last = devsim_test::Run({"--root", root, "run", "--log", "--virtual"}, "wait 30s\n");
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(IntegrityCheck(root + "/registry.db"), "ok");
    CheckLogs(root, "after the last run");
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
}  // namespace devsim_test
