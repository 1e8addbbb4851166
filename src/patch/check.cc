#include "patch/check.h"

#include <cstring>
#include <memory>

#include "patch/commit.h"
#include "patch/diff_names.h"
#include "patch/diff_sink.h"
#include "patch/diff_spool.h"
#include "patch/page_view.h"

namespace klammerer {

namespace {

// Takes the patched page and compares it with the page read a second time
// through the same open file (positioned reads, so the patcher's own
// reading is not disturbed). After the first difference the rest is only
// taken: the patcher still reads to the end, for the sections and their
// messages.
class ComparingSink final : public ByteSink {
 public:
  static constexpr size_t BLOCK_SIZE = 256 * 1024;

  explicit ComparingSink(platform::File& page) : page_(page), block_(new char[BLOCK_SIZE]) {}

  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    while (size > 0 && !differs_) {
      if (used_ == filled_) {
        long got = page_.read_at(offset_, block_.get(), BLOCK_SIZE);
        if (got < 0) return Outcome::SOURCE_UNREADABLE;
        if (got == 0) {  // the new page is longer
          differs_ = true;
          break;
        }
        offset_ += static_cast<uint64_t>(got);
        filled_ = static_cast<size_t>(got);
        used_ = 0;
      }
      size_t n = size < filled_ - used_ ? size : filled_ - used_;
      if (memcmp(block_.get() + used_, data, n) != 0) differs_ = true;
      used_ += n;
      data += n;
      size -= n;
    }
    return Outcome::OK;
  }

  // After the last put: the page must end where the new page ends.
  Outcome finish() {
    if (differs_) return Outcome::OK;
    if (used_ < filled_) {
      differs_ = true;
      return Outcome::OK;
    }
    char byte;
    long got = page_.read_at(offset_, &byte, 1);
    if (got < 0) return Outcome::SOURCE_UNREADABLE;
    differs_ = got > 0;
    return Outcome::OK;
  }

  bool differs() const { return differs_; }

 private:
  platform::File& page_;
  std::unique_ptr<char[]> block_;
  uint64_t offset_ = 0;  // of the page, read into the block so far
  size_t filled_ = 0;
  size_t used_ = 0;
  bool differs_ = false;
};

}  // namespace

namespace {

// The diff is kept until the whole page is patched, so that a message
// comes alone; it is then printed from the page, still open.
Outcome diff_page(const PatchRequest& request, platform::File& page, CheckResult& result,
                  ByteSink& diff) {
  FilePositionedReader again(page);
  PageView view(again);
  DiffSpool spool;
  DiffSink sink(view, spool, diff_file_lines(platform::forward_slashes(request.source_name)));
  CountingProgress no_dots;
  Outcome o = patch_page(request, page, sink, no_dots, &result.sections);
  if (ok(o)) o = sink.finish();
  result.changed = sink.changed();
  if (ok(o) && result.changed) o = spool.replay(view, diff);
  // A page rewritten while its diff was printed: where the printing read
  // a block again, the view compared it; a page grown shows at its end.
  if (ok(o) && result.changed) o = view.end_unchanged();
  return o;
}

}  // namespace

Outcome check_file(PatchRequest request, CheckResult& result, ByteSink* diff) {
  // The run's own checks, and no temporary.
  PageCommit commit(request.source_name, request.backup);
  if (Outcome o = open_request(request, commit); !ok(o)) return o;
  result.sections = 0;
  if (diff != nullptr) return diff_page(request, commit.page(), result, *diff);
  ComparingSink compare(commit.page());
  CountingProgress no_dots;
  Outcome o = patch_page(request, commit.page(), compare, no_dots, &result.sections);
  if (ok(o)) o = compare.finish();
  result.changed = compare.differs();
  return o;
}

}  // namespace klammerer
