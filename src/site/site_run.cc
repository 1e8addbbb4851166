#include "site/site_run.h"

#include <memory>

namespace klammerer {

void print_page_text(const SiteRequest& request, const PageRun& run, uint64_t dots,
                     std::string_view text, SiteOutput& output) {
  if (!run.text_lost) {
    output.print(text);
    return;
  }
  if (dots > 0) output.print("\n");
  output.print(request.out_of_memory_text);
}

SiteResult run_in_turn(PageList& list, const SiteRequest& request, SiteOutput& output) {
  SiteResult result;
  platform::Argument page;
  std::string text;
  for (;;) {
    bool more = false;
    result.outcome = list.next(page, more);
    if (!ok(result.outcome) || !more) return result;
    PageDots dots(&output);
    text.clear();
    PageRun run = request.run_page(page, dots, text);
    if (run.status > result.status) result.status = run.status;
    print_page_text(request, run, dots.shown(), text, output);
  }
}

SiteResult run_site(const SiteRequest& request, SiteOutput& output) {
  std::unique_ptr<PageList> list;
  if (Outcome o = PageList::open(request.list_path, request.separator, list); !ok(o)) {
    return {o, 0};
  }
  // The replace file of every run cannot be a pipe, which only one of them
  // could read; the status tells without opening it.
  if (request.replace_file) {
    platform::FileStatus status;
    if (platform::status_of(request.replace_file->path, status) && status.pipe) {
      return {Outcome::REPLACE_FILE_UNREADABLE, 0};
    }
  }
  if (request.workers <= 1) return run_in_turn(*list, request, output);
  return run_in_parallel(*list, request, output);
}

}  // namespace klammerer
