// How many workers of a list run are worth keeping awake. Workers beyond
// the processors only wait for one, and on a file system in memory 64 of
// them took 1.7 times as long as 15 on 15 processors: each wake of a
// sleeping worker costs more than the page it gets. Where the pages wait
// instead (a file system that answers slowly), more workers at once are
// what makes the list fast. So a run with more workers than processors
// measures the share of its pages' time spent on a processor (or waiting
// for one; a page that did not wait for a read or a lock keeps one busy
// all its time) and keeps
// awake as many workers as keep the processors busy: the processors'
// count while the pages keep them busy, more as the pages wait, up to all
// the workers.
#pragma once

#include <cstdint>

namespace klammerer {

// How a page's run took its time.
struct PageTime {
  uint64_t wall = 0;       // nanoseconds; 0: not measured
  uint64_t processor = 0;  // of them on a processor
  bool waited = false;     // it gave up its processor for a read or a lock
};

class WorkerBudget {
 public:
  // Where the threads' processor time cannot be told (`measurable`
  // false), every worker is worth waking, as if the pages only waited.
  WorkerBudget(unsigned processors, unsigned workers, bool measurable);

  // Whether the pages' times are worth measuring: only more workers than
  // processors have any to keep asleep.
  bool measuring() const { return workers_ > processors_; }

  // A page's run took that time. The time of a page that never waited,
  // off a processor, was a wait for one: it counts as on one.
  void add(const PageTime& took);

  // The workers worth keeping awake now.
  unsigned awake() const { return awake_; }

 private:
  unsigned processors_;
  unsigned workers_;
  unsigned awake_;
  // The recent pages' times, summed; halved now and then, so that a change
  // in how the pages run shows soon.
  uint64_t wall_ = 0;
  uint64_t cpu_ = 0;
  uint64_t measured_ = 0;  // pages, counted up to the first ones only
};

}  // namespace klammerer
