// Inside the kernel: the schedules that pick which thread runs next under virtual time,
// and the record of their decisions that a replay follows. Guarded by the kernel lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ce/clock.h"

namespace ce::kernel {

struct ThreadRecord;

class Policy {
  public:
    virtual ~Policy() = default;
    // Chooses at points that do not block too; otherwise a thread keeps its turn until it
    // blocks or ends.
    virtual bool Preemptive() const = 0;
    // A thread joins the run.
    virtual void Registered(ThreadRecord* thread) { (void)thread; }
    // The thread holding the turn reached scheduling point number `step` (from 1), where
    // another thread could run too when `contended`; `threads` are the run's registered
    // threads.
    virtual void Stepped(ThreadRecord* running, uint64_t step, bool contended,
                         const std::vector<ThreadRecord*>& threads) {
        (void)running;
        (void)step;
        (void)contended;
        (void)threads;
    }
    // An index into `candidates` (at least two). At a point that blocks they are the ready
    // threads in the order they became ready; at one that does not, the running thread
    // first and then those.
    virtual size_t Choose(const std::vector<ThreadRecord*>& candidates, bool blocking) = 0;
    // A replay met a point its record does not fit (it goes on as fifo from there).
    virtual bool Diverged() const { return false; }
};

std::unique_ptr<Policy> MakePolicy(const ce::clock::Schedule& schedule);

// The decisions of a run: for each point where several threads could run, the index of
// the one that did. Kept as runs of first choices between the others, so that a long run
// of a few threads takes a few bytes per hand-over.
class DecisionLog {
  public:
    void Clear();
    void Add(size_t index);
    uint64_t Count() const { return count_; }
    // The replay file: a header line, then the runs as variable-length numbers.
    std::string Encode(bool preemptive) const;

  private:
    std::string bytes_;     // pairs (first choices before, index), as varints
    uint64_t pending_ = 0;  // first choices not yet written
    uint64_t count_ = 0;
};

// A replay file read back: each run is `first_choices` decisions of index 0 followed by
// one of `index` (0 in the last run when the record ends on first choices).
struct DecisionRun {
    uint64_t first_choices = 0;
    uint32_t index = 0;
};
bool DecodeDecisions(const std::string& text, bool* preemptive, std::vector<DecisionRun>* runs,
                     std::string* error);

}  // namespace ce::kernel
