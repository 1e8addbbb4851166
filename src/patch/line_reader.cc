#include "patch/line_reader.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace klammerer {

namespace {

// A mapped window of a file that shrinks under it faults with SIGBUS. The
// handler puts zeros in place of the lost pages and marks the window, and
// the reader then fails the read instead of the process dying.
constexpr int GUARD_SLOTS = 8;

struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> hit{false};
};

GuardSlot guard_slots[GUARD_SLOTS];
struct sigaction previous_bus_action;
std::atomic<bool> guard_installed{false};
size_t page_size = 4096;

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guard_slots) {
      uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      size_t size = slot.size.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= begin + size) continue;
      uintptr_t page = address & ~static_cast<uintptr_t>(page_size - 1);
      void* zeros = mmap(reinterpret_cast<void*>(page), begin + size - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        slot.hit.store(true, std::memory_order_release);
        return;
      }
    }
  }
  // Not ours: whoever handled it before, or the default action.
  if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 &&
      previous_bus_action.sa_sigaction != nullptr) {
    previous_bus_action.sa_sigaction(signal_number, info, context);
    return;
  }
  if ((previous_bus_action.sa_flags & SA_SIGINFO) == 0 &&
      previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal_number);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  // A fault happens again on return; a sent signal must be raised again.
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

bool install_guard() {
  if (guard_installed.load()) return true;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_size = static_cast<size_t>(page);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous_bus_action) != 0) return false;
  guard_installed.store(true);
  return true;
}

int guard(const char* begin, size_t size) {
  for (int i = 0; i < GUARD_SLOTS; ++i) {
    uintptr_t expected = 0;
    GuardSlot& slot = guard_slots[i];
    if (slot.size.load() != 0) continue;
    slot.hit.store(false);
    slot.size.store(size);
    if (slot.begin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(begin))) return i;
    slot.size.store(0);
  }
  return -1;
}

bool guard_hit(int slot) { return slot >= 0 && guard_slots[slot].hit.load(); }

void unguard(int slot) {
  if (slot < 0) return;
  guard_slots[slot].begin.store(0);
  guard_slots[slot].size.store(0);
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

LineReader::LineReader(ByteReader& in, Progress& progress, size_t block_size, size_t map_window)
    : in_(in),
      progress_(progress),
      block_size_(block_size < 16 ? 16 : block_size),
      map_window_(map_window == 0 ? DEFAULT_MAP_WINDOW : map_window) {}

LineReader::~LineReader() {
  settle(end_);
  // No sink may keep a reference into the window once it is gone.
  release_all();
  unmap();
}

void LineReader::unmap() {
  if (map_base_ == nullptr) return;
  unguard(guard_slot_);
  guard_slot_ = -1;
  munmap(map_base_, map_size_);
  map_base_ = nullptr;
  map_size_ = 0;
}

bool LineReader::release_all() {
  bool ok = true;
  for (int i = 0; i < borrower_count_; ++i) ok = borrowers_[i]->release() && ok;
  borrower_count_ = 0;
  return ok;
}

bool LineReader::give(ByteSink& sink, const char* data, size_t size) {
  if (size == 0) return true;
  // Lines are counted as their bytes are handed out, while they are still
  // in the cache from the search.
  settle(static_cast<size_t>(data - data_) + size);
  if (!sink.keeps_lent()) return sink.put(data, size);
  int i = 0;
  while (i < borrower_count_ && borrowers_[i] != &sink) ++i;
  if (i == borrower_count_) {
    if (borrower_count_ == MAX_BORROWERS && !release_all()) return false;
    borrowers_[borrower_count_++] = &sink;
  }
  return sink.lend(data, size);
}

void LineReader::settle(size_t upto) {
  if (upto <= counted_) return;
  uint64_t before = lines_.newlines();
  lines_.add(data_ + counted_, upto - counted_);
  progress_.dots(lines_.newlines() - before);
  counted_ = upto;
}

void LineReader::at_end() {
  at_end_ = true;
  // The last line without a newline is one more line, and the read that
  // finds the end shows its own dot.
  progress_.dots((lines_.open_line() ? 1 : 0) + 1);
}

void LineReader::start_mapping() {
  if (map_window_ == SIZE_MAX) return;
  int fd = in_.mappable_fd();
  if (fd < 0 || !install_guard()) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || st.st_size <= position) return;
  map_window_ = round_up(map_window_, page_size);
  uint64_t rest = static_cast<uint64_t>(st.st_size - position);
  if (rest <= std::min<uint64_t>(MAP_THRESHOLD, map_window_)) return;
  map_fd_ = fd;
  file_size_ = static_cast<uint64_t>(st.st_size);
  map_offset_ = static_cast<uint64_t>(position);
  begin_ = end_ = 0;
}

bool LineReader::refill(size_t keep_room) {
  if (at_end_ || failed_ || sink_failed_) return false;
  settle(end_);
  // Whatever was lent from the current bytes is taken back before they move.
  if (!release_all()) {
    sink_failed_ = true;
    return false;
  }
  if (!started_) {
    started_ = true;
    start_mapping();
  }
  return map_fd_ >= 0 ? refill_mapped(keep_room) : refill_read(keep_room);
}

bool LineReader::refill_read(size_t keep_room) {
  // Keep the unread tail at the front, and room for a whole block after it.
  if (begin_ > 0) {
    memmove(buffer_.get(), buffer_.get() + begin_, available());
    end_ -= begin_;
    begin_ = 0;
  }
  counted_ = end_;
  size_t wanted = end_ + std::max(block_size_, keep_room);
  if (buffer_size_ < wanted) {
    // A little more than one block, so that the carry-over does not make
    // every refill grow it.
    size_t size = std::max(wanted, block_size_ + block_size_ / 8);
    std::unique_ptr<char[]> bigger(new char[size]);
    if (end_ > 0) memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    buffer_size_ = size;
  }
  data_ = buffer_.get();
  long n = in_.read(buffer_.get() + end_, buffer_size_ - end_);
  if (n < 0) {
    failed_ = true;
    read_error_ = errno;
    return false;
  }
  if (n == 0) {
    at_end();
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

bool LineReader::refill_mapped(size_t keep_room) {
  if (guard_hit(guard_slot_)) {
    failed_ = true;
    read_error_ = EIO;
    return false;
  }
  uint64_t consumed = map_offset_ + begin_;
  uint64_t visible = map_offset_ + end_;
  if (visible >= file_size_) {
    struct stat st {};
    if (fstat(map_fd_, &st) != 0) {
      failed_ = true;
      read_error_ = errno;
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) <= visible) {
      at_end();
      return false;
    }
    file_size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t offset = consumed & ~static_cast<uint64_t>(page_size - 1);
  size_t tail = static_cast<size_t>(visible - offset);
  size_t want = round_up(tail + std::max(map_window_, keep_room), page_size);
  size_t length = static_cast<size_t>(std::min<uint64_t>(want, file_size_ - offset));
  size_t map_size = round_up(length, page_size);
  // The new window is populated only once the old one is gone, so that the
  // two never count together.
  void* p = mmap(nullptr, map_size, PROT_READ, MAP_SHARED, map_fd_, static_cast<off_t>(offset));
  int slot = p == MAP_FAILED ? -1 : guard(static_cast<const char*>(p), map_size);
  if (slot < 0) {
    // No mapping after all: the bytes held so far move to a buffer and the
    // rest is read from where the mapping stopped.
    if (p != MAP_FAILED) munmap(p, map_size);
    size_t held = static_cast<size_t>(visible - consumed);
    buffer_size_ = std::max(held + std::max(block_size_, keep_room), block_size_ + block_size_ / 8);
    buffer_.reset(new char[buffer_size_]);
    if (held > 0) memcpy(buffer_.get(), data_ + begin_, held);
    unmap();
    map_fd_ = -1;
    begin_ = 0;
    end_ = held;
    counted_ = held;
    data_ = buffer_.get();
    int fd = in_.mappable_fd();
    if (lseek(fd, static_cast<off_t>(visible), SEEK_SET) < 0) {
      failed_ = true;
      read_error_ = errno;
      return false;
    }
    return refill_read(keep_room);
  }
  unmap();
#ifdef MADV_POPULATE_READ
  // One call instead of a fault every few pages; an old kernel says no.
  (void)madvise(p, map_size, MADV_POPULATE_READ);
#endif
  map_base_ = static_cast<char*>(p);
  map_size_ = map_size;
  guard_slot_ = slot;
  map_offset_ = offset;
  data_ = map_base_;
  begin_ = static_cast<size_t>(consumed - offset);
  end_ = length;
  counted_ = tail;
  return true;
}

ScanResult LineReader::finish(ByteSink& sink) {
  settle(end_);
  if (sink_failed_) return ScanResult::SINK_FAILED;
  if (failed_) return ScanResult::READ_FAILED;
  if (!give(sink, data_ + begin_, available())) return ScanResult::SINK_FAILED;
  begin_ = end_;
  if (!release_all()) return ScanResult::SINK_FAILED;
  // Zeros that stood in for a part lost under the mapping went out too.
  if (guard_hit(guard_slot_)) {
    failed_ = true;
    read_error_ = EIO;
    return ScanResult::READ_FAILED;
  }
  return ScanResult::AT_END;
}

ScanResult LineReader::scan_to(std::string_view pattern, ByteSink& sink) {
  bool can_match = !pattern.empty() && pattern.find('\n') == std::string_view::npos;
  size_t keep = can_match ? pattern.size() - 1 : 0;
  for (;;) {
    const char* base = data_ + begin_;
    if (can_match && available() >= pattern.size()) {
      const char* hit = find_bytes(base, available(), pattern.data(), pattern.size());
      if (hit != nullptr) {
        size_t before = static_cast<size_t>(hit - base);
        if (!give(sink, base, before)) return ScanResult::SINK_FAILED;
        begin_ += before + pattern.size();
        return ScanResult::FOUND;
      }
    }
    // Everything but a possible beginning of the pattern is done with.
    if (available() > keep) {
      size_t done = available() - keep;
      if (!give(sink, base, done)) return ScanResult::SINK_FAILED;
      begin_ += done;
    }
    if (!refill(pattern.size())) return finish(sink);
  }
}

ScanResult LineReader::copy_line_rest(ByteSink& sink) {
  for (;;) {
    const char* base = data_ + begin_;
    const void* newline = available() > 0 ? memchr(base, '\n', available()) : nullptr;
    if (newline != nullptr) {
      size_t through = static_cast<const char*>(newline) - base + 1;
      if (!give(sink, base, through)) return ScanResult::SINK_FAILED;
      begin_ += through;
      return ScanResult::FOUND;
    }
    if (!give(sink, base, available())) return ScanResult::SINK_FAILED;
    begin_ = end_;
    if (!refill(0)) return finish(sink);
  }
}

}  // namespace klammerer
