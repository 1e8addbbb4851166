// The pages of a list on several threads. The reading thread admits each
// page with the earlier pages it must wait for (TurnOrder) into a window
// of slots; a worker takes the first page whose turn has come, runs it
// and keeps its output (a count of dots and a text); whoever finishes the
// first page not yet printed prints it and every finished one after it.
// The window holds at most a fixed number of pages ahead of the first one
// not yet printed, so that nothing grows with the length of the list.
//
// A page that fails for want of memory or of file descriptors while other
// pages ran beside it may only have lacked what they held: it runs again
// once no other page runs, with none beside it, and from then on one page
// fewer runs at once. Its failure stands only when it failed alone, as a
// run of its own would. An allocation that fails in the reading thread
// waits in the same way for the workers to be idle and is tried once
// more; failing again, it ends the run after the pages before it.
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
// A worker's stack: the deepest a page's run went, measured over every
// command and the check, was under 80 KiB (64 KiB of it the replace
// file's block), where the system's default is 8 MiB of the address
// space. The sanitizers make every frame larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WORKER_STACK = 2048 * 1024;
#else
constexpr size_t WORKER_STACK = 512 * 1024;
#endif

// ADMITTING: in the window, not yet in the order of turns; no worker
// takes it.
enum class SlotState { ADMITTING, WAITING, RUNNING, DONE };

struct Slot {
  uint64_t index = 0;
  platform::Argument page;
  std::vector<std::string> keys;
  std::vector<uint64_t> waits_for;
  SlotState state = SlotState::ADMITTING;
  // To run again with no other page beside it.
  bool alone = false;
  PageRun run;
  uint64_t dots = 0;
  std::string text;
};

class ParallelSite {
 public:
  ParallelSite(const SiteRequest& request, SiteOutput& output, size_t window, unsigned workers)
      : request_(request),
        output_(output),
        order_(request.replace_file ? read_keys(*request.replace_file)
                                    : std::vector<std::string>()),
        window_(window),
        allowed_(workers) {}

  // The reading thread: one page more, once the window has room for it.
  // Whatever can fail comes before the page is in the order of turns, so
  // that a failed allocation leaves it out, and `page` as it was.
  void admit(platform::Argument& page) {
    std::vector<std::string> keys = touched_keys(page);
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return next_ - base_ < window_; });
    Slot& slot = slots_.emplace_back();
    try {
      slot.waits_for = order_.admit(next_, keys);
    } catch (...) {
      slots_.pop_back();
      throw;
    }
    slot.index = next_;
    slot.page = std::move(page);
    slot.keys = std::move(keys);
    slot.state = SlotState::WAITING;
    ++next_;
    work_.notify_one();
  }

  // The reading thread, after a failed allocation: no page starts until
  // every page under way has ended, so that the next try has what they
  // held.
  template <typename Step>
  void retry_when_idle(Step step) {
    try {
      step();
      return;
    } catch (...) {
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      reader_waiting_ = true;
      room_.wait(lock, [&] { return running_ == 0; });
    }
    try {
      step();
    } catch (...) {
      resume_workers();
      throw;
    }
    resume_workers();
  }

  // The reading thread: the list has ended (or the run ends early); waits
  // until every page admitted is printed.
  int finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    reader_waiting_ = false;
    work_.notify_all();
    room_.wait(lock, [&] { return slots_.empty() && !printing_; });
    return status_;
  }

  static void work(void* site) { static_cast<ParallelSite*>(site)->work(); }

 private:
  void resume_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_waiting_ = false;
    work_.notify_all();
  }

  bool finished(uint64_t index) const {
    return index < base_ || slots_[index - base_].state == SlotState::DONE;
  }

  Slot* ready_slot() {
    if (reader_waiting_ || alone_running_ || running_ >= allowed_) return nullptr;
    Slot* first_ready = nullptr;
    for (Slot& slot : slots_) {
      if (slot.state != SlotState::WAITING) continue;
      // A page to run alone goes before every other, and waits for them.
      if (slot.alone) return running_ == 0 ? &slot : nullptr;
      if (first_ready != nullptr) continue;
      bool ready = true;
      for (uint64_t earlier : slot.waits_for) ready = ready && finished(earlier);
      if (ready) first_ready = &slot;
    }
    return first_ready;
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
      bool alone = running_ == 0;
      uint64_t started = ++starts_;
      ++running_;
      alone_running_ = slot->alone;
      // The slot stays where it is until it is printed, after DONE.
      lock.unlock();
      run(*slot);
      lock.lock();
      --running_;
      alone_running_ = false;
      alone = alone && starts_ == started;
      if (slot->run.short_of_resources && !alone) {
        slot->state = SlotState::WAITING;
        slot->alone = true;
        if (allowed_ > 1) --allowed_;
      } else {
        slot->state = SlotState::DONE;
        if (slot->run.status > status_) status_ = slot->run.status;
        order_.finish(slot->index, slot->keys);
      }
      work_.notify_all();
      // The reading thread may wait for the workers to be idle.
      if (reader_waiting_ && running_ == 0) room_.notify_all();
      print_ready(lock);
    }
  }

  void run(Slot& slot) {
    PageDots dots;
    slot.text.clear();
    try {
      slot.run = request_.run_page(slot.page, dots, slot.text);
    } catch (...) {
      // The page's run answers for its own failures, out of memory among
      // them; what is left is memory running out around it.
      slot.run.status = 1;
      slot.run.short_of_resources = true;
      slot.run.text_lost = true;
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
      PageRun run = slots_.front().run;
      std::string text = std::move(slots_.front().text);
      slots_.pop_front();
      ++base_;
      room_.notify_all();
      lock.unlock();
      output_.dots(dots);
      print_page_text(request_, run, dots, text, output_);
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
  std::condition_variable room_;  // the window has room, a page was printed or ended
  std::deque<Slot> slots_;        // pages base_ .. next_ - 1
  uint64_t base_ = 0;
  uint64_t next_ = 0;
  bool closed_ = false;
  bool printing_ = false;
  int status_ = 0;
  unsigned allowed_;            // pages that may run at once
  unsigned running_ = 0;        // pages under way
  uint64_t starts_ = 0;         // pages started so far
  bool alone_running_ = false;  // a page under way with none beside it
  bool reader_waiting_ = false;
};

// The workers of a run: when the run ends, also by an exception, the list
// is closed and every page admitted finished before they are joined, so
// that none waits for the list for ever.
class Workers {
 public:
  Workers(ParallelSite& site, unsigned count)
      : site_(site), threads_(new platform::Thread[count]), count_(count) {}
  ~Workers() {
    site_.finish();
    for (unsigned i = 0; i < count_; ++i) threads_[i].join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // One that cannot be started leaves the others to do the work.
  unsigned start() {
    unsigned started = 0;
    for (unsigned i = 0; i < count_; ++i) {
      if (threads_[i].start(&ParallelSite::work, &site_, WORKER_STACK)) ++started;
    }
    return started;
  }

 private:
  ParallelSite& site_;
  std::unique_ptr<platform::Thread[]> threads_;
  unsigned count_;
};

}  // namespace

SiteResult run_in_parallel(PageList& list, const SiteRequest& request, SiteOutput& output) {
  SiteResult result;
  platform::Argument page;
  bool more = false;
  result.outcome = list.next(page, more);
  if (!ok(result.outcome) || !more) return result;
  unsigned wanted = request.workers < MOST_WORKERS ? request.workers : MOST_WORKERS;
  // Under a limit of the address space the workers' stacks take a quarter
  // of what is left at most: the rest is for their pages.
  if (uint64_t left = platform::address_space_left(); left != platform::NO_LIMIT) {
    platform::share_the_heap_among_threads();
    uint64_t fit = left / (4 * WORKER_STACK);
    if (fit < wanted) wanted = fit > 1 ? static_cast<unsigned>(fit) : 1;
  }
  ParallelSite site(request, output, WINDOW_PER_WORKER * wanted, wanted);
  // A signal must wait for every worker's switch, and then remove every
  // worker's temporary: one thread takes the signals for all. Without it,
  // no worker starts.
  unsigned started = 0;
  {
    Workers workers(site, wanted);
    if (platform::take_signals_on_a_thread()) started = workers.start();
    if (started > 0) {
      while (ok(result.outcome) && more) {
        site.retry_when_idle([&] { site.admit(page); });
        site.retry_when_idle([&] { result.outcome = list.next(page, more); });
      }
    }
    // The workers end here, once every page admitted is printed.
  }
  if (started > 0) {
    result.status = site.finish();
    return result;
  }
  PageDots dots(&output);
  std::string text;
  PageRun run = request.run_page(page, dots, text);
  print_page_text(request, run, dots.shown(), text, output);
  SiteResult rest = run_in_turn(list, request, output);
  rest.status = rest.status > run.status ? rest.status : run.status;
  return rest;
}

}  // namespace klammerer
