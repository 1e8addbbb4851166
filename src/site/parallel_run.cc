// The pages of a list on several threads. There is no reading thread: a
// worker with nothing to run reads the next name of the list itself (one
// worker at a time), works out what the page could touch while the others
// run or read on, and admits it, in list order, with the earlier pages it
// must wait for (TurnOrder) into a window of slots. A page whose turn has
// come waits in the ready queue, lowest first, for the next worker that
// looks, most often the one that read it; only a page more than the
// working workers take wakes an idle one, and it wakes that one alone. A
// finished page tells the pages waiting for it, and whoever finishes the
// first page not yet printed prints it and every finished one after it.
// A thread is woken after the lock is let go, so that it does not wake
// only to wait for the lock. The window is a ring of at most a fixed
// number of slots ahead of the first page not yet printed, reused with
// their buffers, so that nothing grows with the length of the list.
//
// A page that fails for want of memory or of file descriptors while other
// pages ran beside it may only have lacked what they held: it runs again
// once no other page runs, with none beside it, and from then on one page
// fewer runs at once. Its failure stands only when it failed alone, as a
// run of its own would. An allocation that fails while a worker reads a
// name or looks at its page waits in the same way for the other workers
// to be idle and is tried once more; failing again, or failing to put the
// page into the order of turns, it ends the run after the pages before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "site/site_run.h"
#include "site/turn_order.h"
#include "site/worker_budget.h"

namespace klammerer {

namespace {

// The most workers a run starts; more pages at once gain nothing.
constexpr unsigned MOST_WORKERS = 64;
// Pages admitted ahead of the first one not yet printed, per worker.
constexpr size_t WINDOW_PER_WORKER = 4;
// No page: the worker's hand is empty.
constexpr uint64_t NO_PAGE = UINT64_MAX;
// A worker's stack: the deepest a page's run went, measured over every
// command and the check, was under 80 KiB (64 KiB of it the replace
// file's block), where the system's default is 8 MiB of the address
// space. The sanitizers make every frame larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WORKER_STACK = 2048 * 1024;
#else
constexpr size_t WORKER_STACK = 512 * 1024;
#endif
// How often a worker looks again, without sleeping, for the lock or for
// the end of another's read of the list. Both are held for a moment; a
// sleep and a wake cost more than the wait.
constexpr int SPINS = 200;

// Takes the lock, trying a while before it sleeps on it.
void lock_soon(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < SPINS; ++i) {
    if (lock.try_lock()) return;
  }
  lock.lock();
}

enum class SlotState { FREE, KEYING, KEYED, WAITING, READY, RUNNING, DONE };

struct Slot {
  uint64_t index = 0;
  platform::Argument page;
  std::vector<TurnKey> keys;
  // The earlier pages, not yet finished, that this one waits for.
  size_t waiting_for = 0;
  // The later pages that wait for this one.
  std::vector<uint64_t> followers;
  SlotState state = SlotState::FREE;
  // To run again with no other page beside it.
  bool alone = false;
  PageRun run;
  uint64_t dots = 0;
  std::string text;
};

class ParallelSite;

// A worker's own: it sleeps on its own condition, so that handing it a
// page wakes it and nobody else. Owned by the site, so that a wake given
// after the lock is let go never meets a worker that has ended.
struct Hand {
  ParallelSite* site = nullptr;
  std::condition_variable woken;
  uint64_t page = NO_PAGE;
  bool idle = false;
  // Not started yet: waking it starts its thread.
  bool to_launch = false;
  // Of the page in hand: the one to run alone, whether nothing else ran
  // when it was given, and the count of starts then.
  bool alone = false;
  bool nothing_beside = false;
  uint64_t started = 0;
  // The workers this one wakes once it lets go of the lock: room for all
  // of them, made before the worker starts, so that nothing a worker does
  // around the pages allocates.
  std::vector<Hand*> wakes;
};

// The workers to wake once the lock is let go.
using Wakes = std::vector<Hand*>;

class ParallelSite {
 public:
  ParallelSite(PageList& list, const SiteRequest& request, SiteOutput& output, unsigned workers)
      : list_(list),
        request_(request),
        output_(output),
        order_(request.replace_file ? read_keys(*request.replace_file) : std::vector<TurnKey>(),
               WINDOW_PER_WORKER * workers),
        slots_(WINDOW_PER_WORKER * workers),
        hands_(workers),
        budget_(platform::processor_count(), workers, can_time_threads()) {
    allowed_ = workers;
    for (Hand& hand : hands_) {
      hand.site = this;
      hand.wakes.reserve(workers);
    }
    first_wakes_.reserve(workers);
    // Nothing the bookkeeping holds grows past these once the run is under
    // way: no allocation can fail in it then.
    idle_.reserve(workers);
    ready_.reserve(slots_.size());
    earlier_.reserve(slots_.size());
    alone_.reserve(slots_.size());
    for (Slot& slot : slots_) slot.followers.reserve(slots_.size());
  }

  Hand& hand(unsigned worker) { return hands_[worker]; }

  unsigned workers_at_first() const { return budget_.awake(); }

  // The workers' threads, the first `started` of them running; the rest
  // start when there is work for them (unstarted_worker).
  void set_threads(platform::Thread* threads, unsigned tried, unsigned started) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_ = threads;
    unarrived_ += static_cast<int>(started);
    next_launch_ = tried;
    launch_limit_ = static_cast<unsigned>(hands_.size());
  }

  // Before any worker starts: the first page, read already, is the one
  // being read, so that the workers wait for it.
  void hold_first(platform::Argument& page) {
    reading_.store(true);
    Slot& slot = slot_of(next_++);
    slot.index = 0;
    slot.state = SlotState::KEYING;
    std::swap(slot.page, page);
  }

  // Once the workers are started: the first page into the order of turns.
  void start_with_first() {
    Slot& slot = slot_of(0);
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    bool keyed = with_retry(lock, [&] { slot.keys = touched_keys(slot.page); });
    lock_soon(lock);
    reading_.store(false);
    if (keyed) {
      slot.state = SlotState::KEYED;
      admit_keyed();
    } else {
      out_of_memory_ = true;
      stop_at(0);
      slot.state = SlotState::FREE;
    }
    dispatch(first_wakes_, false);
    lock.unlock();
    wake(first_wakes_);
  }

  // The calling thread, once the workers are started: waits until every
  // page is printed; the list's outcome in `outcome`.
  int finish(Outcome& outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    finisher_waits_ = true;
    room_.wait(lock, [&] { return all_done(); });
    finisher_waits_ = false;
    outcome = outcome_;
    if (out_of_memory_) throw std::bad_alloc();
    return status_;
  }

  // No worker started after all: the first page goes back.
  platform::Argument& first_page() { return slots_[0].page; }

  static void work(void* hand) {
    Hand& own = *static_cast<Hand*>(hand);
    own.site->work(own);
  }

 private:
  bool finished(uint64_t index) const {
    return index < base_ || slots_[index % slots_.size()].state == SlotState::DONE;
  }

  Slot& slot_of(uint64_t index) { return slots_[index % slots_.size()]; }

  // The list has ended (or stopped) and every page before its end has
  // been printed, with no worker still busy with a name past it.
  bool all_done() const {
    return closed_ && keying_ == 0 && base_ == admitted_ && !printing_ && launching_ == 0;
  }

  bool may_read() const { return !closed_ && !reading_.load() && next_ - base_ < slots_.size(); }

  // Another worker reads the list, and the window has room: it is done
  // with the name soon.
  bool read_under_way() const {
    return !closed_ && reading_.load() && next_ - base_ < slots_.size();
  }

  // Wakes the workers in `wakes`, and starts those not started yet;
  // without the lock.
  void wake(Wakes& wakes) {
    for (Hand* hand : wakes) {
      if (hand->to_launch) {
        launch(*hand);
      } else {
        hand->woken.notify_one();
      }
    }
    wakes.clear();
  }

  void launch(Hand& hand) {
    hand.to_launch = false;
    size_t index = static_cast<size_t>(&hand - hands_.data());
    bool started = threads_[index].start(&ParallelSite::work, &hand, WORKER_STACK);
    std::unique_lock<std::mutex> lock(mutex_);
    --launching_;
    if (!started) {
      // No more threads to be had: the others do its work, and none
      // more is tried.
      launch_limit_ = next_launch_;
      if (hand.page != NO_PAGE) {
        // The page it was given goes back to wait for another.
        --running_;
        if (hand.alone) {
          alone_running_ = false;
          alone_.push_back(hand.page);
          std::push_heap(alone_.begin(), alone_.end(), std::greater<uint64_t>());
        } else {
          make_ready(slot_of(hand.page));
        }
        hand.page = NO_PAGE;
      }
      Wakes& again = hand.wakes;
      dispatch(again, false);
      bool last = all_done() && finisher_waits_;
      lock.unlock();
      wake(again);
      if (last) room_.notify_all();
      return;
    }
    ++unarrived_;
    if (all_done() && finisher_waits_) room_.notify_all();
  }

  void make_ready(Slot& slot) {
    slot.state = SlotState::READY;
    ready_.push_back(slot.index);
    std::push_heap(ready_.begin(), ready_.end(), std::greater<uint64_t>());
  }

  // A page to run alone starts once nothing runs, and nothing starts
  // beside it; no page starts while a read waits for the workers to be
  // idle, nor more than allowed_ at once.
  bool may_start_alone() const { return pausing_ == 0 && !alone_.empty() && running_ == 0; }
  bool may_start() const {
    return pausing_ == 0 && alone_.empty() && !alone_running_ && running_ < allowed_;
  }

  // The pages that may start now.
  size_t startable() const {
    if (may_start_alone()) return 1;
    if (!may_start()) return 0;
    return std::min<size_t>(ready_.size(), allowed_ - running_);
  }

  // Gives `hand` the next page that may start; false when none may.
  bool assign(Hand& hand) {
    if (may_start_alone()) {
      std::pop_heap(alone_.begin(), alone_.end(), std::greater<uint64_t>());
      hand.page = alone_.back();
      alone_.pop_back();
      hand.alone = true;
      alone_running_ = true;
    } else if (may_start() && !ready_.empty()) {
      std::pop_heap(ready_.begin(), ready_.end(), std::greater<uint64_t>());
      hand.page = ready_.back();
      ready_.pop_back();
      hand.alone = false;
    } else {
      return false;
    }
    hand.nothing_beside = running_ == 0;
    ++running_;
    hand.started = ++starts_;
    return true;
  }

  static bool can_time_threads() {
    uint64_t now = 0, waits = 0;
    return platform::thread_usage(now, waits);
  }

  // Whether one more worker is worth waking (WorkerBudget): the workers
  // not idle, those on their way and those being started count.
  bool may_wake() const {
    int awake = live_ + unarrived_ - static_cast<int>(idle_.size()) + static_cast<int>(launching_);
    return awake < static_cast<int>(budget_.awake());
  }

  // A worker not started yet, to start for work that no idle worker takes,
  // or nullptr. The workers beyond the processors start so, once the
  // budget wakes them, and not at all where it never does.
  Hand* unstarted_worker() {
    // Not while a worker started is still on its way to take work.
    if (next_launch_ >= launch_limit_ || unarrived_ > 0 || !may_wake()) return nullptr;
    Hand* hand = &hands_[next_launch_++];
    hand->to_launch = true;
    ++launching_;
    return hand;
  }

  // The pages that may start, beyond the one the calling worker takes on
  // itself when `caller_takes`, go to idle workers; one idle worker reads
  // on if no one does; and once nothing is left to start, the idle
  // workers end.
  void dispatch(Wakes& wakes, bool caller_takes) {
    size_t pages = startable();
    if (caller_takes && pages > 0) --pages;
    for (; pages > 0 && !idle_.empty() && may_wake(); --pages) {
      Hand* hand = idle_.back();
      if (!assign(*hand)) break;
      idle_.pop_back();
      hand->idle = false;
      wakes.push_back(hand);
    }
    for (; pages > 0 && idle_.empty(); --pages) {
      Hand* hand = unstarted_worker();
      if (!hand) break;
      assign(*hand);
      wakes.push_back(hand);
    }
    // Unless the caller reads on itself (nothing it could start).
    if ((!caller_takes || startable() > 0) && may_read() && may_wake()) {
      Hand* hand = nullptr;
      if (!idle_.empty()) {
        hand = idle_.back();
        idle_.pop_back();
        hand->idle = false;
      } else {
        hand = unstarted_worker();
      }
      if (hand) wakes.push_back(hand);
    }
    if (closed_ && unstarted_ == 0 && keying_ == 0) {
      for (Hand* hand : idle_) {
        hand->idle = false;
        wakes.push_back(hand);
      }
      idle_.clear();
    }
  }

  // The pages whose keys are known, in list order, up to the first one
  // still being read or keyed.
  void admit_keyed() {
    while (admitted_ < next_ && admitted_ < end_ && slot_of(admitted_).state == SlotState::KEYED) {
      Slot& slot = slot_of(admitted_);
      try {
        order_.admit(slot.index, slot.keys, earlier_);
      } catch (const std::bad_alloc&) {
        // Not in the order of turns: it and the pages after it do not run.
        out_of_memory_ = true;
        stop_at(slot.index);
        slot.state = SlotState::FREE;
        return;
      }
      ++admitted_;
      ++unstarted_;
      slot.state = SlotState::WAITING;
      for (uint64_t earlier : earlier_) {
        if (finished(earlier)) continue;
        slot_of(earlier).followers.push_back(slot.index);
        ++slot.waiting_for;
      }
      if (slot.waiting_for == 0) make_ready(slot);
    }
  }

  // A step of reading that allocates: tried once more, should memory run
  // out, once no page runs (which held what it lacked), with no page
  // starting meanwhile; false when it failed twice.
  template <typename Step>
  bool with_retry(std::unique_lock<std::mutex>& lock, Step step) {
    try {
      step();
      return true;
    } catch (const std::bad_alloc&) {
    }
    lock_soon(lock);
    ++pausing_;
    room_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
    bool done = true;
    try {
      step();
    } catch (const std::bad_alloc&) {
      done = false;
    }
    lock_soon(lock);
    --pausing_;
    lock.unlock();
    return done;
  }

  // Reads one name and admits it; with the lock held on entry and on
  // return, not while it reads or works out the keys.
  void read_one(std::unique_lock<std::mutex>& lock, Wakes& wakes) {
    reading_ = true;
    uint64_t index = next_++;
    ++keying_;
    Slot& slot = slot_of(index);
    slot.index = index;
    slot.waiting_for = 0;
    slot.followers.clear();
    slot.alone = false;
    slot.run = PageRun();
    slot.dots = 0;
    slot.text.clear();
    slot.state = SlotState::KEYING;
    lock.unlock();
    bool more = false;
    Outcome outcome = Outcome::OK;
    bool read = with_retry(lock, [&] { outcome = list_.next(slot.page, more); });
    if (read && ok(outcome) && more) {
      // The next worker may read on while this one looks at the page.
      reading_.store(false);
    } else {
      lock_soon(lock);
      reading_.store(false);
      // The name at `index` is not there: nothing is read past it.
      if (!read) out_of_memory_ = true;
      if (!ok(outcome)) outcome_ = outcome;
      stop_at(index);
      slot.state = SlotState::FREE;
      --keying_;
      dispatch(wakes, false);
      return;
    }
    bool keyed = with_retry(lock, [&] { slot.keys = touched_keys(slot.page); });
    lock_soon(lock);
    --keying_;
    if (!keyed) {
      // As if the list had ended before this page: the pages before it
      // run, none after it.
      out_of_memory_ = true;
      stop_at(index);
    }
    if (index >= end_) {
      slot.state = SlotState::FREE;
    } else {
      slot.state = SlotState::KEYED;
      admit_keyed();
    }
  }

  void stop_at(uint64_t index) {
    closed_ = true;
    if (index < end_) end_ = index;
    if (next_ > end_) next_ = end_;
  }

  // The next page for a worker, reading the list when there is none it
  // may start; false once the list has ended and every page has started.
  bool take_page(std::unique_lock<std::mutex>& lock, Hand& hand, Wakes& wakes) {
    for (;;) {
      if (hand.page == NO_PAGE) assign(hand);
      if (hand.page != NO_PAGE) {
        --unstarted_;
        dispatch(wakes, false);
        return true;
      }
      if (may_read()) {
        read_one(lock, wakes);
        continue;
      }
      if (read_under_way()) {
        lock.unlock();
        for (int i = 0; i < SPINS && reading_.load(); ++i) {
        }
        lock_soon(lock);
        if (!reading_.load()) continue;
      }
      dispatch(wakes, false);
      if (closed_ && unstarted_ == 0 && keying_ == 0) return false;
      hand.idle = true;
      idle_.push_back(&hand);
      if (!wakes.empty()) {
        lock.unlock();
        wake(wakes);
        lock.lock();
      }
      hand.woken.wait(lock, [&] { return !hand.idle; });
    }
  }

  void work(Hand& hand) {
    Wakes& wakes = hand.wakes;
    std::unique_lock<std::mutex> lock(mutex_);
    --unarrived_;
    ++live_;
    while (take_page(lock, hand, wakes)) {
      Slot& slot = slot_of(hand.page);
      hand.page = NO_PAGE;
      bool alone_page = hand.alone;
      bool nothing_beside = hand.nothing_beside;
      uint64_t started = hand.started;
      slot.state = SlotState::RUNNING;
      // The slot stays where it is until it is printed, after DONE.
      lock.unlock();
      wake(wakes);
      PageTime took;
      timed_run(slot, took);
      lock_soon(lock);
      budget_.add(took);
      --running_;
      if (alone_page) alone_running_ = false;
      // Alone: nothing ran beside it from start to end.
      bool alone = nothing_beside && starts_ == started;
      if (slot.run.short_of_resources && !alone) {
        slot.state = SlotState::READY;
        slot.alone = true;
        alone_.push_back(slot.index);
        std::push_heap(alone_.begin(), alone_.end(), std::greater<uint64_t>());
        ++unstarted_;
        if (allowed_ > 1) --allowed_;
      } else {
        slot.state = SlotState::DONE;
        if (slot.run.status > status_) status_ = slot.run.status;
        order_.finish(slot.index);
        for (uint64_t later : slot.followers) {
          Slot& follower = slot_of(later);
          if (--follower.waiting_for == 0) make_ready(follower);
        }
      }
      if (running_ == 0 && pausing_ > 0) room_.notify_all();
      dispatch(wakes, true);
      if (slot.index == base_) print_ready(lock, wakes);
    }
    --live_;
    bool last = all_done() && finisher_waits_;
    lock.unlock();
    wake(wakes);
    if (last) room_.notify_all();
  }

  // The page's run, and how long it took (nanoseconds, 0 where not
  // measured), how much of that on a processor, and whether it waited.
  void timed_run(Slot& slot, PageTime& took) {
    uint64_t before = 0, after = 0, waits_before = 0, waits_after = 0;
    if (!budget_.measuring() || !platform::thread_usage(before, waits_before)) {
      run(slot);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    run(slot);
    auto wall = std::chrono::steady_clock::now() - start;
    if (!platform::thread_usage(after, waits_after)) return;
    took.wall =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    took.processor = after - before;
    took.waited = waits_after != waits_before;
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
  void print_ready(std::unique_lock<std::mutex>& lock, Wakes& wakes) {
    if (printing_) return;
    printing_ = true;
    while (base_ < admitted_ && slot_of(base_).state == SlotState::DONE) {
      Slot& front = slot_of(base_);
      uint64_t dots = front.dots;
      PageRun run = front.run;
      std::swap(printed_, front.text);
      front.state = SlotState::FREE;
      ++base_;
      // The window has room again, and the output may take its time: an
      // idle worker reads on.
      dispatch(wakes, false);
      lock.unlock();
      wake(wakes);
      output_.dots(dots);
      print_page_text(request_, run, dots, printed_, output_);
      lock_soon(lock);
    }
    printing_ = false;
    if (all_done() && finisher_waits_) room_.notify_all();
  }

  PageList& list_;
  const SiteRequest& request_;
  SiteOutput& output_;
  TurnOrder order_;
  std::mutex mutex_;
  std::condition_variable room_;  // every page is printed
  bool finisher_waits_ = false;   // the starting thread waits on room_
  std::vector<Slot> slots_;       // pages base_ .. next_ - 1, at index % size
  std::vector<Hand> hands_;
  WorkerBudget budget_;
  platform::Thread* threads_ = nullptr;  // one for each of hands_
  unsigned next_launch_ = 0;             // the next worker to start
  unsigned launch_limit_ = 0;            // none is started from here on
  unsigned launching_ = 0;               // workers being started
  // Workers started that have not yet taken the lock in work(); below 0
  // for a moment where one takes it before its start is counted.
  int unarrived_ = 0;
  int live_ = 0;                 // workers that have taken the lock in work() and not ended
  std::vector<uint64_t> ready_;  // a heap of the pages whose turn has come
  std::vector<uint64_t> alone_;  // a heap of the pages to run again alone
  std::vector<Hand*> idle_;      // the workers waiting for a page
  std::vector<uint64_t> earlier_;
  Wakes first_wakes_;
  std::string printed_;               // the printer's, under printing_
  uint64_t base_ = 0;                 // the first page not yet printed
  uint64_t admitted_ = 0;             // the first page not yet admitted
  uint64_t next_ = 0;                 // the next name to read
  uint64_t end_ = UINT64_MAX;         // where the list ended or stopped
  uint64_t unstarted_ = 0;            // pages admitted, WAITING or READY
  unsigned keying_ = 0;               // names being read or looked at
  std::atomic<bool> reading_{false};  // a worker reads the list
  bool closed_ = false;               // nothing more is read
  bool printing_ = false;
  bool out_of_memory_ = false;
  unsigned allowed_ = 1;        // pages that may run at once
  unsigned running_ = 0;        // pages given to a worker and not ended
  uint64_t starts_ = 0;         // pages started so far
  bool alone_running_ = false;  // a page runs with none beside it
  unsigned pausing_ = 0;        // reads that wait for the workers to be idle
  Outcome outcome_ = Outcome::OK;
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
  // Under a limit of the address space the workers' stacks take a quarter
  // of what is left at most: the rest is for their pages.
  if (uint64_t left = platform::address_space_left(); left != platform::NO_LIMIT) {
    platform::share_the_heap_among_threads();
    uint64_t fit = left / (4 * WORKER_STACK);
    if (fit < wanted) wanted = fit > 1 ? static_cast<unsigned>(fit) : 1;
  }
  // A signal must wait for every worker's switch, and then remove every
  // worker's temporary: one thread takes the signals for all. Without it,
  // no worker starts.
  bool signals_taken = platform::take_signals_on_a_thread();
  std::unique_ptr<ParallelSite> site;
  std::unique_ptr<platform::Thread[]> threads;
  unsigned started = 0;
  if (signals_taken) {
    // Everything that allocates comes before the first worker starts.
    site = std::make_unique<ParallelSite>(list, request, output, wanted);
    threads.reset(new platform::Thread[wanted]);
    site->hold_first(page);
    // One that cannot be started leaves the others to do the work. Those
    // beyond the processors start once there is work for them (where the
    // budget can measure the pages; elsewhere all start now, as every one
    // would be woken).
    unsigned first = site->workers_at_first();
    for (unsigned i = 0; i < first; ++i) {
      if (threads[i].start(&ParallelSite::work, &site->hand(i), WORKER_STACK)) ++started;
    }
    site->set_threads(threads.get(), first, started);
    if (started > 0) site->start_with_first();
  }
  if (started == 0) {
    if (site) page = std::move(site->first_page());
    PageDots dots(&output);
    std::string text;
    PageRun run = request.run_page(page, dots, text);
    print_page_text(request, run, dots.shown(), text, output);
    SiteResult rest = run_in_turn(list, request, output);
    rest.status = rest.status > run.status ? rest.status : run.status;
    return rest;
  }
  try {
    result.status = site->finish(result.outcome);
  } catch (...) {
    // Memory ran out while a worker read the list: the pages before that
    // name are finished, and the run ends as one that ran out of memory.
    for (unsigned i = 0; i < wanted; ++i) threads[i].join();
    throw;
  }
  for (unsigned i = 0; i < wanted; ++i) threads[i].join();
  return result;
}

}  // namespace klammerer
