// The schedules of virtual time and the record of their decisions.
//
// fifo hands the turn on only when the running thread blocks or ends, to the thread that
// became ready first. random picks a seeded random runnable thread at every point. pct is
// probabilistic concurrency testing (Burckhardt, Kothari, Musuvathi and Nagarakatte,
// ASPLOS 2010): every thread gets a random priority, the highest runnable one runs, and at
// DEPTH - 1 random steps the running thread drops below every other. A bug that needs d
// ordering constraints shows with probability at least 1 / (n k^(d-1)) per run for n
// threads and k steps. A device run is long (millions of steps) and its threads meet only
// now and then (one wakes another, or both fall due at one moment), so here k counts only
// the steps of one meeting: each time threads become runnable together, the priorities
// are drawn afresh and the change points fall within that meeting's first few steps
// (kPctEpisodeSteps to 8 times as many), which keeps k small for the short exchanges
// where races live.
// replay follows a recorded list of decisions.
#include "kernel/schedule.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "ce/seeded_random.h"
#include "kernel/kernel_internal.h"

namespace ce::kernel {
namespace {

// A meeting's change points fall within its first 8, 16, 32 or 64 steps (each point its
// own scale, drawn at random): short exchanges get points close together, longer ones
// points further in.
constexpr uint64_t kPctEpisodeSteps = 8;
constexpr int kPctEpisodeScales = 4;
constexpr const char* kHeader = "ce-schedule 1 ";

class FifoPolicy : public Policy {
  public:
    bool Preemptive() const override { return false; }
    size_t Choose(const std::vector<ThreadRecord*>&, bool) override { return 0; }
};

class RandomPolicy : public Policy {
  public:
    explicit RandomPolicy(uint64_t seed) : random_(seed) {}
    bool Preemptive() const override { return true; }
    size_t Choose(const std::vector<ThreadRecord*>& candidates, bool) override {
        return static_cast<size_t>(random_.Next() % candidates.size());
    }

  private:
    ce::SeededRandom random_;
};

class PctPolicy : public Policy {
  public:
    PctPolicy(uint64_t seed, int depth) : random_(seed), depth_(std::max(depth, 1)) {}
    bool Preemptive() const override { return true; }
    void Registered(ThreadRecord* thread) override { thread->priority = InitialPriority(); }
    void Stepped(ThreadRecord* running, uint64_t, bool contended,
                 const std::vector<ThreadRecord*>& threads) override {
        if (!contended) {
            in_episode_ = false;
            return;
        }
        if (!in_episode_) {
            // Threads meet: fresh priorities, and the steps of this meeting at which the
            // running thread drops below every other.
            in_episode_ = true;
            episode_step_ = 0;
            for (ThreadRecord* t : threads) t->priority = InitialPriority();
            change_points_.clear();
            for (int i = 1; i < depth_; ++i) {
                const uint64_t scale = kPctEpisodeSteps << (random_.Next() % kPctEpisodeScales);
                change_points_.push_back(random_.Next() % scale);
            }
        }
        for (size_t i = 0; i < change_points_.size(); ++i)
            if (change_points_[i] == episode_step_)
                running->priority = static_cast<uint64_t>(depth_) - 1 - i;
        ++episode_step_;
    }
    size_t Choose(const std::vector<ThreadRecord*>& candidates, bool) override {
        size_t best = 0;
        for (size_t i = 1; i < candidates.size(); ++i)
            if (candidates[i]->priority > candidates[best]->priority) best = i;
        return best;
    }

  private:
    // Above every change point's priority; distinct in practice (62 random bits).
    uint64_t InitialPriority() { return (random_.Next() >> 2) + static_cast<uint64_t>(depth_); }

    ce::SeededRandom random_;
    const int depth_;
    std::vector<uint64_t> change_points_;
    bool in_episode_ = false;
    uint64_t episode_step_ = 0;
};

class ReplayPolicy : public Policy {
  public:
    ReplayPolicy(bool preemptive, std::vector<DecisionRun> runs)
        : preemptive_(preemptive), runs_(std::move(runs)) {}
    bool Preemptive() const override { return preemptive_; }
    size_t Choose(const std::vector<ThreadRecord*>& candidates, bool) override {
        const uint32_t index = Next();
        if (index >= candidates.size()) {
            diverged_ = true;
            return 0;
        }
        return index;
    }
    bool Diverged() const override { return diverged_; }

  private:
    uint32_t Next() {
        while (run_ < runs_.size()) {
            DecisionRun& r = runs_[run_];
            if (r.first_choices > 0) {
                --r.first_choices;
                return 0;
            }
            ++run_;
            if (r.index != 0) return r.index;
        }
        return 0;  // past the record: first choices, as fifo
    }

    const bool preemptive_;
    std::vector<DecisionRun> runs_;
    size_t run_ = 0;
    bool diverged_ = false;
};

void PutVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

bool GetVarint(const std::string& in, size_t* pos, uint64_t* value) {
    uint64_t result = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (*pos >= in.size()) return false;
        const auto byte = static_cast<uint8_t>(in[(*pos)++]);
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

bool ParseNumber(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

std::unique_ptr<Policy> MakePolicy(const ce::clock::Schedule& schedule) {
    using Kind = ce::clock::Schedule::Kind;
    switch (schedule.kind) {
        case Kind::kRandom:
            return std::make_unique<RandomPolicy>(schedule.seed);
        case Kind::kPct:
            return std::make_unique<PctPolicy>(schedule.seed, schedule.depth);
        case Kind::kReplay: {
            bool preemptive = false;
            std::vector<DecisionRun> runs;
            if (DecodeDecisions(schedule.recorded, &preemptive, &runs, nullptr))
                return std::make_unique<ReplayPolicy>(preemptive, std::move(runs));
            return std::make_unique<FifoPolicy>();
        }
        case Kind::kFree:
        case Kind::kFifo:
            break;
    }
    return std::make_unique<FifoPolicy>();
}

void DecisionLog::Clear() {
    bytes_.clear();
    pending_ = 0;
    count_ = 0;
}

void DecisionLog::Add(size_t index) {
    ++count_;
    if (index == 0) {
        ++pending_;
        return;
    }
    PutVarint(bytes_, pending_);
    PutVarint(bytes_, index);
    pending_ = 0;
}

std::string DecisionLog::Encode(bool preemptive) const {
    std::string out = kHeader;
    out += preemptive ? "preemptive" : "blocking";
    out += " decisions=" + std::to_string(count_) + "\n";
    out += bytes_;
    if (pending_ > 0) {
        PutVarint(out, pending_);
        PutVarint(out, 0);
    }
    return out;
}

bool DecodeDecisions(const std::string& text, bool* preemptive, std::vector<DecisionRun>* runs,
                     std::string* error) {
    const size_t newline = text.find('\n');
    if (newline == std::string::npos || text.compare(0, std::strlen(kHeader), kHeader) != 0)
        return Fail(error, "not a schedule record (it starts with \"ce-schedule 1\")");
    const std::string header = text.substr(0, newline);
    if (header.find(" preemptive ") != std::string::npos)
        *preemptive = true;
    else if (header.find(" blocking ") != std::string::npos)
        *preemptive = false;
    else
        return Fail(error, "the schedule record's header names no kind of points");
    runs->clear();
    size_t pos = newline + 1;
    while (pos < text.size()) {
        DecisionRun run;
        uint64_t index = 0;
        if (!GetVarint(text, &pos, &run.first_choices) || !GetVarint(text, &pos, &index) ||
            index > std::numeric_limits<uint32_t>::max())
            return Fail(error,
                        "the schedule record is cut or damaged at byte " + std::to_string(pos));
        run.index = static_cast<uint32_t>(index);
        runs->push_back(run);
    }
    return true;
}

}  // namespace ce::kernel

namespace ce::clock {

std::optional<Schedule> Schedule::Parse(std::string_view text, std::string* error) {
    Schedule s;
    const size_t colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    auto fail = [&](const std::string& why) -> std::optional<Schedule> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (kind == "free" || kind == "fifo") {
        if (colon != std::string_view::npos) return fail(std::string(kind) + " takes no seed");
        s.kind = kind == "free" ? Kind::kFree : Kind::kFifo;
        return s;
    }
    if (kind == "random" || kind == "pct") {
        s.kind = kind == "random" ? Kind::kRandom : Kind::kPct;
        const size_t second = rest.find(':');
        if (!ce::kernel::ParseNumber(rest.substr(0, second), &s.seed))
            return fail(std::string(kind) + " needs a seed, a whole number: " + std::string(kind) +
                        ":SEED" + (kind == "pct" ? "[:DEPTH]" : ""));
        if (second != std::string_view::npos) {
            uint64_t depth = 0;
            if (s.kind != Kind::kPct || !ce::kernel::ParseNumber(rest.substr(second + 1), &depth) ||
                depth < 1 || depth > 64)
                return fail(s.kind == Kind::kPct ? "pct's depth is a whole number from 1 to 64"
                                                 : "random takes only a seed");
            s.depth = static_cast<int>(depth);
        }
        return s;
    }
    if (kind == "replay") {
        if (rest.empty()) return fail("replay needs the file of a recorded schedule: replay:FILE");
        s.kind = Kind::kReplay;
        s.file = std::string(rest);
        std::ifstream in(s.file, std::ios::binary);
        if (!in) return fail(s.file + ": " + std::strerror(errno));
        std::ostringstream bytes;
        bytes << in.rdbuf();
        s.recorded = bytes.str();
        bool preemptive = false;
        std::vector<ce::kernel::DecisionRun> runs;
        std::string why;
        if (!ce::kernel::DecodeDecisions(s.recorded, &preemptive, &runs, &why))
            return fail(s.file + ": " + why);
        return s;
    }
    return fail("unknown schedule \"" + std::string(text) +
                "\" (free, fifo, random:SEED, pct:SEED[:DEPTH] or replay:FILE)");
}

std::string Schedule::Text() const {
    switch (kind) {
        case Kind::kFree:
            return "free";
        case Kind::kFifo:
            return "fifo";
        case Kind::kRandom:
            return "random:" + std::to_string(seed);
        case Kind::kPct:
            return "pct:" + std::to_string(seed) + (depth == 3 ? "" : ":" + std::to_string(depth));
        case Kind::kReplay:
            return "replay:" + file;
    }
    return "fifo";
}

Schedule DefaultSchedule() {
    if (const char* text = std::getenv("CE_SCHEDULE"); text && *text)
        if (auto parsed = Schedule::Parse(text)) return *parsed;
    return Schedule{};
}

}  // namespace ce::clock
