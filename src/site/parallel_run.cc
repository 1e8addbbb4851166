// The pages of a list on several threads. The reading thread admits each
// page with the earlier pages it must wait for (TurnOrder) into a window
// of slots; a page whose turn has come is handed to one idle worker, or
// waits in the ready queue for the next worker that finishes. A finished
// page tells the pages waiting for it alone, and whoever finishes the
// first page not yet printed prints it and every finished one after it.
// No thread is woken unless there is a page for it or it waits for the
// window's room, and a thread is woken after the lock is let go, so that
// it does not wake only to wait for the lock. The window is a ring of at
// most a fixed number of slots ahead of the first page not yet printed,
// reused with their buffers, so that nothing grows with the length of the
// list and a page's admission allocates nothing once the ring is warm.
#include <algorithm>
#include <condition_variable>
#include <functional>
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
// No page: the worker's hand is empty.
constexpr uint64_t NO_PAGE = UINT64_MAX;

enum class SlotState { FREE, WAITING, READY, RUNNING, DONE };

struct Slot {
  uint64_t index = 0;
  platform::Argument page;
  std::vector<std::string> keys;
  // The earlier pages, not yet finished, that this one waits for.
  size_t waiting_for = 0;
  // The later pages that wait for this one.
  std::vector<uint64_t> followers;
  SlotState state = SlotState::FREE;
  int status = 0;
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
};

// The workers to wake once the lock is let go.
using Wakes = std::vector<Hand*>;

class ParallelSite {
 public:
  ParallelSite(const SiteRequest& request, SiteOutput& output, unsigned workers)
      : request_(request),
        output_(output),
        order_(request.replace_file ? read_keys(*request.replace_file)
                                    : std::vector<std::string>()),
        slots_(WINDOW_PER_WORKER * workers),
        hands_(workers) {
    for (Hand& hand : hands_) hand.site = this;
    idle_.reserve(workers);
    ready_.reserve(slots_.size());
    reader_wakes_.reserve(workers);
  }

  Hand& hand(unsigned worker) { return hands_[worker]; }

  // The reading thread: one page more, once the window has room for it.
  void admit(platform::Argument& page) {
    touched_keys(page, keys_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ - base_ >= slots_.size()) {
      reader_waits_ = true;
      room_.wait(lock, [&] { return next_ - base_ < slots_.size(); });
      reader_waits_ = false;
    }
    uint64_t index = next_++;
    ++unstarted_;
    Slot& slot = slot_of(index);
    slot.index = index;
    std::swap(slot.page, page);
    std::swap(slot.keys, keys_);
    slot.waiting_for = 0;
    slot.followers.clear();
    slot.status = 0;
    slot.dots = 0;
    slot.text.clear();
    slot.state = SlotState::WAITING;
    order_.admit(index, slot.keys, earlier_);
    for (uint64_t earlier : earlier_) {
      if (finished(earlier)) continue;
      slot_of(earlier).followers.push_back(index);
      ++slot.waiting_for;
    }
    if (slot.waiting_for == 0) make_ready(slot, reader_wakes_);
    lock.unlock();
    wake(reader_wakes_);
  }

  // The reading thread: the list has ended; waits until every page is
  // printed.
  int finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (unstarted_ == 0) let_idle_go(reader_wakes_);
    reader_waits_ = true;
    lock.unlock();
    wake(reader_wakes_);
    lock.lock();
    room_.wait(lock, [&] { return next_ == base_ && !printing_; });
    reader_waits_ = false;
    return status_;
  }

  static void work(void* hand) {
    Hand& own = *static_cast<Hand*>(hand);
    own.site->work(own);
  }

 private:
  bool finished(uint64_t index) const {
    return index < base_ || slots_[index % slots_.size()].state == SlotState::DONE;
  }

  Slot& slot_of(uint64_t index) { return slots_[index % slots_.size()]; }

  static void wake(Wakes& wakes) {
    for (Hand* hand : wakes) hand->woken.notify_one();
    wakes.clear();
  }

  // The page's turn has come: to an idle worker, or to the queue, lowest
  // first, so that the front of the window moves on.
  void make_ready(Slot& slot, Wakes& wakes) {
    slot.state = SlotState::READY;
    if (!idle_.empty()) {
      Hand* hand = idle_.back();
      idle_.pop_back();
      hand->idle = false;
      hand->page = slot.index;
      wakes.push_back(hand);
      return;
    }
    ready_.push_back(slot.index);
    std::push_heap(ready_.begin(), ready_.end(), std::greater<uint64_t>());
  }

  // The list has ended and every page has started: the idle workers end.
  void let_idle_go(Wakes& wakes) {
    for (Hand* hand : idle_) {
      hand->idle = false;
      wakes.push_back(hand);
    }
    idle_.clear();
  }

  // The next page for a worker, waiting until there is one; false once the
  // list has ended and every page has started.
  bool take_page(std::unique_lock<std::mutex>& lock, Hand& hand, Wakes& wakes) {
    for (;;) {
      if (hand.page == NO_PAGE && !ready_.empty()) {
        std::pop_heap(ready_.begin(), ready_.end(), std::greater<uint64_t>());
        hand.page = ready_.back();
        ready_.pop_back();
      }
      if (hand.page != NO_PAGE) {
        if (--unstarted_ == 0 && closed_) let_idle_go(wakes);
        return true;
      }
      if (closed_ && unstarted_ == 0) return false;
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
    Wakes wakes;
    wakes.reserve(hands_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    while (take_page(lock, hand, wakes)) {
      Slot& slot = slot_of(hand.page);
      hand.page = NO_PAGE;
      slot.state = SlotState::RUNNING;
      // The slot stays where it is until it is printed, after DONE.
      lock.unlock();
      wake(wakes);
      run(slot);
      lock.lock();
      slot.state = SlotState::DONE;
      if (slot.status > status_) status_ = slot.status;
      order_.finish(slot.index, slot.keys);
      for (uint64_t later : slot.followers) {
        Slot& follower = slot_of(later);
        if (--follower.waiting_for == 0) make_ready(follower, wakes);
      }
      if (slot.index == base_) print_ready(lock, wakes);
    }
    lock.unlock();
    wake(wakes);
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
  void print_ready(std::unique_lock<std::mutex>& lock, Wakes& wakes) {
    if (printing_) return;
    printing_ = true;
    while (base_ < next_ && slot_of(base_).state == SlotState::DONE) {
      Slot& front = slot_of(base_);
      uint64_t dots = front.dots;
      std::swap(printed_, front.text);
      front.state = SlotState::FREE;
      ++base_;
      bool reader = reader_waits_;
      lock.unlock();
      wake(wakes);
      if (reader) room_.notify_one();
      output_.dots(dots);
      output_.print(printed_);
      lock.lock();
    }
    printing_ = false;
    if (reader_waits_) room_.notify_one();
  }

  const SiteRequest& request_;
  SiteOutput& output_;
  TurnOrder order_;
  std::mutex mutex_;
  std::condition_variable room_;  // the window has room, or a page was printed
  bool reader_waits_ = false;     // the reading thread waits on room_
  std::vector<Slot> slots_;       // pages base_ .. next_ - 1, at index % size
  std::vector<Hand> hands_;
  std::vector<uint64_t> ready_;  // a heap of the pages whose turn has come
  std::vector<Hand*> idle_;      // the workers waiting for a page
  // The reading thread's own, kept for the whole list.
  std::vector<std::string> keys_;
  std::vector<uint64_t> earlier_;
  Wakes reader_wakes_;
  std::string printed_;  // the printer's, under printing_
  uint64_t base_ = 0;
  uint64_t next_ = 0;
  uint64_t unstarted_ = 0;  // pages admitted, WAITING or READY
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
  ParallelSite site(request, output, wanted);
  std::vector<std::unique_ptr<platform::Thread>> workers;
  // A signal must wait for every worker's switch, and then remove every
  // worker's temporary: one thread takes the signals for all. Without it,
  // no worker starts.
  bool signals_taken = platform::take_signals_on_a_thread();
  for (unsigned i = 0; signals_taken && i < wanted; ++i) {
    auto worker = std::make_unique<platform::Thread>();
    // One that cannot be started leaves the others to do the work.
    if (worker->start(&ParallelSite::work, &site.hand(i))) workers.push_back(std::move(worker));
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
      site.admit(page);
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
