#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "patch/diff_names.h"
#include "patch/diff_sink.h"
#include "patch/diff_spool.h"
#include "patch/page_view.h"
#include "patch/section_patcher.h"
#include "test_streams.h"

using namespace std::string_literals;

namespace klammerer {
namespace {

TEST(DiffNames, QuotedAsPatchAndGitReadThem) {
  struct Case {
    std::string name;
    std::string lines;
  } cases[] = {
      {"page.html", "--- a/page.html\n+++ b/page.html\n"},
      {"./page.html", "--- a/page.html\n+++ b/page.html\n"},
      {".//./sub/page.html", "--- a/sub/page.html\n+++ b/sub/page.html\n"},
      {"sub/./page.html", "--- a/sub/page.html\n+++ b/sub/page.html\n"},
      {"sub//.//page.html", "--- a/sub/page.html\n+++ b/sub/page.html\n"},
      {"sub/.hidden/./.", "--- a/sub/.hidden\n+++ b/sub/.hidden\n"},
      {"x.html ", "--- \"a/x.html \"\n+++ \"b/x.html \"\n"},
      {" x.html", "--- a/ x.html\t\n+++ b/ x.html\t\n"},
      {"sub /x.html", "--- a/sub /x.html\t\n+++ b/sub /x.html\t\n"},
      {"/srv//./abs.html", "--- a//srv/abs.html\n+++ b//srv/abs.html\n"},
      {"my page.html", "--- a/my page.html\t\n+++ b/my page.html\t\n"},
      {"a\tb", "--- \"a/a\\tb\"\n+++ \"b/a\\tb\"\n"},
      {"a\nb c", "--- \"a/a\\nb c\"\n+++ \"b/a\\nb c\"\n"},
      {"say \"hi\"", "--- \"a/say \\\"hi\\\"\"\n+++ \"b/say \\\"hi\\\"\"\n"},
      {"back\\slash", "--- \"a/back\\\\slash\"\n+++ \"b/back\\\\slash\"\n"},
      {"cr\r\x01\x7f", "--- \"a/cr\\r\\001\\177\"\n+++ \"b/cr\\r\\001\\177\"\n"},
      {"\xe4\xff.html", "--- a/\xe4\xff.html\n+++ b/\xe4\xff.html\n"},
      {"\xe4\t", "--- \"a/\xe4\\t\"\n+++ \"b/\xe4\\t\"\n"},
      {"../up.html", "--- a/../up.html\n+++ b/../up.html\n"},
      {"/abs.html", "--- a//abs.html\n+++ b//abs.html\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_file_lines(c.name), c.lines) << c.name;
}

TEST(HunkHeader, CountsAsDiffWritesThem) {
  EXPECT_EQ(hunk_header({1, 3, 1, 4}), "@@ -1,3 +1,4 @@\n");
  EXPECT_EQ(hunk_header({7, 1, 8, 1}), "@@ -7 +8 @@\n");
  // An empty side names the line before it.
  EXPECT_EQ(hunk_header({5, 0, 5, 2}), "@@ -4,0 +5,2 @@\n");
  EXPECT_EQ(hunk_header({1, 1, 1, 0}), "@@ -1 +0,0 @@\n");
}

// Reads whatever the string holds at the time of the read.
class ChangingReader final : public PositionedReader {
 public:
  explicit ChangingReader(const std::string& bytes) : bytes_(bytes) {}
  long read_at(uint64_t offset, char* buffer, size_t capacity) override {
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min(capacity, bytes_.size() - static_cast<size_t>(offset));
    memcpy(buffer, bytes_.data() + offset, n);
    return static_cast<long>(n);
  }

 private:
  const std::string& bytes_;
};

// A block read again after the page changed is CHANGED_DURING_RUN, and so
// is a page that goes on past the end it was seen to have; a block read
// again unchanged is the same.
TEST(PageView, ABlockReadAgainMustBeAsItWas) {
  const std::string original = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  const size_t BLOCK = 64;
  const struct {
    const char* what;
    std::function<void(std::string&)> change;
    Outcome block, end;
  } cases[] = {
      {"nothing", [](std::string&) {}, Outcome::OK, Outcome::OK},
      {"one byte", [](std::string& s) { s[70] ^= 1; }, Outcome::CHANGED_DURING_RUN, Outcome::OK},
      {"two words swapped",
       [](std::string& s) {
         std::string a = s.substr(64, 8), b = s.substr(72, 8);
         s.replace(64, 8, b).replace(72, 8, a);
       },
       Outcome::CHANGED_DURING_RUN, Outcome::OK},
      {"a newline moved", [](std::string& s) { std::swap(s[100], s[101]); },
       Outcome::CHANGED_DURING_RUN, Outcome::OK},
      {"longer", [](std::string& s) { s += "more\n"; }, Outcome::CHANGED_DURING_RUN,
       Outcome::CHANGED_DURING_RUN},
      {"shorter", [](std::string& s) { s.resize(s.size() - 3); }, Outcome::CHANGED_DURING_RUN,
       Outcome::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string page = original;
    ChangingReader reader(page);
    PageView view(reader, BLOCK);
    uint64_t end;
    // Every block once, to the end of the page, then back to the start.
    ASSERT_EQ(view.line_end(0, end), Outcome::OK);
    uint64_t count;
    ASSERT_EQ(view.newlines(0, page.size(), count), Outcome::OK);
    ASSERT_EQ(count, 40u);
    c.change(page);
    const char* data;
    size_t size;
    // The second block (the one every change but the last block's
    // touches), then the last one.
    Outcome second = view.bytes_at(BLOCK, data, size);
    Outcome last = view.bytes_at(original.size() - 1, data, size);
    EXPECT_EQ(ok(second) ? last : second, c.block);
    EXPECT_EQ(view.end_unchanged(), c.end);
  }
}

struct Diffed {
  Outcome status;
  std::string diff;
};

// The diff of `page` with every <!--T--> section's content replaced by
// `text` (or by the replace file's bytes, when given), read `chunk` bytes
// at a time through blocks of `block`, the held-back new lines spilling
// beyond `memory`.
Diffed diff_of(const std::string& page, const std::string& text, const std::string* file,
               size_t chunk, size_t block, size_t memory) {
  MemoryReader in(page, chunk);
  MemoryPositionedReader again(page, chunk);
  PageView view(again, block);
  DiffSpool spool(memory);
  DiffSink sink(view, spool, "--- a/p\n+++ b/p\n", memory);
  CountingProgress dots;
  Capture capture(memory);
  ReplaceFile replace_file("");
  Replacement replacement;
  replacement.text = text;
  if (file != nullptr) {
    EXPECT_EQ(replace_file.load_bytes(*file), Outcome::OK);
    replacement.source = SOURCE_FILE;
    replacement.file = &replace_file;
  }
  Outcome o = patch_stream(in, sink, build_markers("T", MARKER_COMMENT), replacement, capture, dots,
                           nullptr, block < 16 ? 16 : block);
  if (ok(o)) o = sink.finish();
  StringSink out;
  if (ok(o) && sink.changed()) o = spool.replay(view, out);
  if (ok(o)) {
    EXPECT_EQ(sink.changed(), !out.bytes.empty());
  }
  return {o, out.bytes};
}

TEST(DiffSink, OneChangeWithItsContext) {
  std::string page = "1\n2\n3\n4\n<!--T-->old<!--/T-->\n5\n6\n7\n8";
  Diffed d = diff_of(page, "new", nullptr, SIZE_MAX, PageView::DEFAULT_BLOCK_SIZE, 1 << 20);
  EXPECT_EQ(d.status, Outcome::OK);
  EXPECT_EQ(d.diff,
            "--- a/p\n+++ b/p\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-<!--T-->old<!--/T-->\n"
            "+<!--T-->new<!--/T-->\n 5\n 6\n 7\n");
  d = diff_of(page, "old", nullptr, SIZE_MAX, PageView::DEFAULT_BLOCK_SIZE, 1 << 20);
  EXPECT_EQ(d.diff, "");
}

TEST(DiffSink, UnclosedSectionGivesNoDiff) {
  Diffed d = diff_of("<!--T-->a<!--/T-->\n<!--T-->b\n", "x", nullptr, SIZE_MAX, 64, 1 << 20);
  EXPECT_EQ(d.status, Outcome::UNCLOSED_SECTION);
  EXPECT_EQ(d.diff, "");
}

// Pages of random lines and sections: the diff is the same however the
// page is read, wherever the blocks of the second reading end, and
// whether the diff stays in memory or goes to the scratch file.
TEST(DiffSink, SameDiffAtEveryBlockEdgeAndInTheScratchFile) {
  const std::string pieces[] = {"line",     "",          "\r", "x\0\xff"s,
                                "<!--T-->", "<!--/T-->", " ",  "<!--T--><!--/T-->"};
  const std::string texts[] = {"", "new", "a\nb", "\n", "<!--T-->"};
  const std::string files[] = {"<!--ORIGINALTEXT-->", "z\n<!--ORIGINALTEXT-->\nz\n", "q\n"};
  std::mt19937 random(7);
  int changed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string page;
    int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      int n = static_cast<int>(random() % 4);
      for (int j = 0; j < n; ++j) page += pieces[random() % std::size(pieces)];
      if (i + 1 < lines || random() % 2 == 0) page += random() % 5 == 0 ? "\r\n" : "\n";
    }
    const std::string& text = texts[random() % std::size(texts)];
    const std::string* file = random() % 3 == 0 ? &files[random() % std::size(files)] : nullptr;
    Diffed whole = diff_of(page, text, file, SIZE_MAX, PageView::DEFAULT_BLOCK_SIZE, 1 << 20);
    if (!whole.diff.empty()) ++changed;
    for (size_t chunk : {size_t{1}, size_t{5}}) {
      for (size_t block : {size_t{16}, size_t{17}}) {
        for (size_t memory : {size_t{0}, size_t{40}}) {
          Diffed d = diff_of(page, text, file, chunk, block, memory);
          EXPECT_EQ(d.status, whole.status) << page;
          EXPECT_EQ(d.diff, whole.diff) << page;
        }
      }
    }
  }
  // The pages must have held changes, or the comparison shows little.
  EXPECT_GT(changed, 100);
}

}  // namespace
}  // namespace klammerer
