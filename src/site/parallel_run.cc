// The pages of a list on several threads. The reading thread admits each
// page with the earlier pages it must wait for (TurnOrder) into a window
// of slots; a worker takes the first page whose turn has come, runs it
// and keeps its output (a count of dots and a text); whoever finishes the
// first page not yet printed prints it and every finished one after it.
// The window holds at most a fixed number of pages ahead of the first one
// not yet printed, so that nothing grows with the length of the list.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "site/site_run.h"
#include "site/turn_order.h"

namespace klammerer {

namespace {

// The most workers a run starts; more pages at once gain nothing.
constexpr unsigned MOST_WORKERS = 64;
// Pages admitted ahead of the first one not yet printed, per worker.
constexpr size_t WINDOW_PER_WORKER = 4;

enum class SlotState { WAITING, RUNNING, DONE };

struct Slot {
  uint64_t index = 0;
  platform::Argument page;
  std::vector<std::string> keys;
  std::vector<uint64_t> waits_for;
  SlotState state = SlotState::WAITING;
  int status = 0;
  uint64_t dots = 0;
  std::string text;
};

class ParallelSite {
 public:
  ParallelSite(const SiteRequest& request, SiteOutput& output, size_t window)
      : request_(request),
        output_(output),
        order_(request.replace_file ? read_keys(*request.replace_file)
                                    : std::vector<std::string>()),
        window_(window) {}

  // The reading thread: one page more, once the window has room for it.
  void admit(platform::Argument page) {
    std::vector<std::string> keys = touched_keys(page);
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return next_ - base_ < window_; });
    Slot& slot = slots_.emplace_back();
    slot.index = next_;
    slot.page = std::move(page);
    slot.waits_for = order_.admit(next_, keys);
    slot.keys = std::move(keys);
    ++next_;
    work_.notify_one();
  }

  // The reading thread: the list has ended; waits until every page is
  // printed.
  int finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    work_.notify_all();
    room_.wait(lock, [&] { return slots_.empty() && !printing_; });
    return status_;
  }

  static void work(void* site) { static_cast<ParallelSite*>(site)->work(); }

 private:
  bool finished(uint64_t index) const {
    return index < base_ || slots_[index - base_].state == SlotState::DONE;
  }

  Slot* ready_slot() {
    for (Slot& slot : slots_) {
      if (slot.state != SlotState::WAITING) continue;
      bool ready = true;
      for (uint64_t earlier : slot.waits_for) ready = ready && finished(earlier);
      if (ready) return &slot;
    }
    return nullptr;
  }

  bool any_waiting() const {
    for (const Slot& slot : slots_) {
      if (slot.state == SlotState::WAITING) return true;
    }
    return false;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Slot* slot = ready_slot();
      if (slot == nullptr) {
        if (closed_ && !any_waiting()) return;
        work_.wait(lock);
        continue;
      }
      slot->state = SlotState::RUNNING;
      // The slot stays where it is until it is printed, after DONE.
      lock.unlock();
      run(*slot);
      lock.lock();
      slot->state = SlotState::DONE;
      if (slot->status > status_) status_ = slot->status;
      order_.finish(slot->index, slot->keys);
      work_.notify_all();
      print_ready(lock);
    }
  }

  void run(Slot& slot) {
    PageDots dots;
    try {
      slot.status = request_.run_page(slot.page, dots, slot.text);
    } catch (...) {
      // The page's own run answers for its failures; this is the
      // bookkeeping around it, which must not leave the slot unfinished.
      slot.status = 1;
    }
    slot.dots = dots.shown();
  }

  // Prints the finished pages at the front, one thread at a time, without
  // the lock while it writes.
  void print_ready(std::unique_lock<std::mutex>& lock) {
    if (printing_) return;
    printing_ = true;
    while (!slots_.empty() && slots_.front().state == SlotState::DONE) {
      uint64_t dots = slots_.front().dots;
      std::string text = std::move(slots_.front().text);
      slots_.pop_front();
      ++base_;
      room_.notify_all();
      lock.unlock();
      output_.dots(dots);
      output_.print(text);
      lock.lock();
    }
    printing_ = false;
    room_.notify_all();
  }

  const SiteRequest& request_;
  SiteOutput& output_;
  TurnOrder order_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable work_;  // a page's turn may have come, or the list ended
  std::condition_variable room_;  // the window has room, or a page was printed
  std::deque<Slot> slots_;        // pages base_ .. next_ - 1
  uint64_t base_ = 0;
  uint64_t next_ = 0;
  bool closed_ = false;
  bool printing_ = false;
  int status_ = 0;
};

}  // namespace

SiteResult run_in_parallel(PageList& list, const SiteRequest& request, SiteOutput& output) {
  SiteResult result;
  platform::Argument page;
  bool more = false;
  result.outcome = list.next(page, more);
  if (!ok(result.outcome) || !more) return result;
  unsigned wanted = request.workers < MOST_WORKERS ? request.workers : MOST_WORKERS;
  ParallelSite site(request, output, WINDOW_PER_WORKER * wanted);
  std::vector<std::unique_ptr<platform::Thread>> workers;
  // A signal must wait for every worker's switch, and then remove every
  // worker's temporary: one thread takes the signals for all. Without it,
  // no worker starts.
  bool signals_taken = platform::take_signals_on_a_thread();
  for (unsigned i = 0; signals_taken && i < wanted; ++i) {
    auto worker = std::make_unique<platform::Thread>();
    // One that cannot be started leaves the others to do the work.
    if (worker->start(&ParallelSite::work, &site)) workers.push_back(std::move(worker));
  }
  if (workers.empty()) {
    PageDots dots(&output);
    std::string text;
    result.status = request.run_page(page, dots, text);
    output.print(text);
    SiteResult rest = run_in_turn(list, request, output);
    rest.status = rest.status > result.status ? rest.status : result.status;
    return rest;
  }
  try {
    while (ok(result.outcome) && more) {
      site.admit(std::move(page));
      result.outcome = list.next(page, more);
    }
  } catch (...) {
    // Memory ran out here: the pages admitted are finished first.
    site.finish();
    for (auto& worker : workers) worker->join();
    throw;
  }
  result.status = site.finish();
  for (auto& worker : workers) worker->join();
  return result;
}

}  // namespace klammerer
