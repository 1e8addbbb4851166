// A run over a list of pages: every page gets the run a command line of
// its own would give it, and the output is theirs, concatenated in list
// order. With one worker a single thread reads the list, runs each page
// and prints; with more, the pages run on threads of their own (see
// parallel_run.cc) and their output waits for the pages before them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "patch/streams.h"
#include "platform/outcome.h"
#include "platform/platform.h"
#include "site/page_list.h"

namespace klammerer {

// Where a list run's output goes: the dots and the texts, in order.
class SiteOutput : public Progress {
 public:
  virtual void print(std::string_view text) = 0;
};

// The dots of one page's run: counted, and passed on at once to `live`
// when it is given.
class PageDots final : public Progress {
 public:
  explicit PageDots(Progress* live = nullptr) : live_(live) {}
  void dots(uint64_t count) override {
    shown_ += count;
    if (live_ != nullptr) live_->dots(count);
  }
  uint64_t shown() const { return shown_; }

 private:
  Progress* live_;
  uint64_t shown_ = 0;
};

// What one page's run came to, besides its dots and its text.
struct PageRun {
  int status = 0;
  // It failed for want of memory or of file descriptors, which the runs
  // beside it may have held: alone it may not fail. A failed run has
  // changed nothing, so it can be run again.
  bool short_of_resources = false;
  // Even its text could not be made: it prints the message that memory
  // ran out instead (SiteRequest::out_of_memory_text), on a line of its
  // own after dots.
  bool text_lost = false;
};

// One page's run: its dots go to `dots`, the text it prints after them
// (a message, a check's line, or nothing) to `text`.
using PageRunner =
    std::function<PageRun(const platform::Argument& page, PageDots& dots, std::string& text)>;

struct SiteRequest {
  std::string list_path;  // "-" for standard input
  ListSeparator separator = ListSeparator::NUL;
  unsigned workers = 1;
  // The command's replace file, read by every page's run.
  std::optional<platform::Argument> replace_file;
  PageRunner run_page;
  // The message that memory ran out, which needs no memory to print.
  std::string_view out_of_memory_text;
};

// Prints a page's output after its dots: its text, or where that was lost
// the message that memory ran out.
void print_page_text(const SiteRequest& request, const PageRun& run, uint64_t dots,
                     std::string_view text, SiteOutput& output);

struct SiteResult {
  // OK, or why the list stopped (the rest of it is not run):
  // LIST_UNREADABLE, or REPLACE_FILE_UNREADABLE before any page.
  Outcome outcome = Outcome::OK;
  // The highest exit status of the pages' runs.
  int status = 0;
};

SiteResult run_site(const SiteRequest& request, SiteOutput& output);

// The pages in order on the calling thread alone.
SiteResult run_in_turn(PageList& list, const SiteRequest& request, SiteOutput& output);
// The pages on `request.workers` threads; with none started, in turn.
SiteResult run_in_parallel(PageList& list, const SiteRequest& request, SiteOutput& output);

}  // namespace klammerer
