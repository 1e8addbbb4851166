#include "site/site_run.h"

#include <memory>

namespace klammerer {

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
    int status = request.run_page(page, dots, text);
    if (status > result.status) result.status = status;
    output.print(text);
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
