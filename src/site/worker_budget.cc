#include "site/worker_budget.h"

#include <algorithm>

namespace klammerer {

namespace {

// Page time summed over the workers before the sums are halved: about the
// time 15 workers take for 300 small pages in memory.
constexpr uint64_t RECENT = uint64_t{1} << 26;  // nanoseconds

}  // namespace

WorkerBudget::WorkerBudget(unsigned processors, unsigned workers, bool measurable)
    : processors_(!measurable      ? workers
                  : processors > 0 ? processors
                                   : 1),
      workers_(workers),
      // Until a page has been measured, as many as the processors.
      awake_(workers < processors_ ? workers : processors_) {}

void WorkerBudget::add(const PageTime& took) {
  if (!measuring() || took.wall == 0) return;
  wall_ += took.wall;
  cpu_ += took.waited ? std::min(took.processor, took.wall) : took.wall;
  if (wall_ > RECENT) {
    wall_ /= 2;
    cpu_ /= 2;
  }
  // The first pages of a run wait for what they fault in: only twice as
  // many pages as processors tell how the pages run.
  uint64_t wanted = processors_;
  if (measured_ < 2 * uint64_t{processors_}) {
    ++measured_;
  } else if (cpu_ * 2 < wall_) {
    // processors / (cpu / wall), rounded up, up to the workers; a page that
    // took no measurable processor time counts as one that only waited.
    // Pages busy for half their time or more get the processors alone: on
    // a file system in memory some pages wait a moment for a folder that
    // another worker changes, and waking a worker more for that made the
    // list slower, where pages that wait for a slow file system wait for
    // most of their time.
    wanted = cpu_ == 0 ? workers_ : (uint64_t{processors_} * wall_ + cpu_ - 1) / cpu_;
  }
  awake_ = static_cast<unsigned>(std::min<uint64_t>(wanted, workers_));
}

}  // namespace klammerer
