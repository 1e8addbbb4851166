#include "patch/page_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/page_reader.h"
#include "test_files.h"
#include "test_streams.h"

namespace klammerer {
namespace {

using test::TempDir;

// About `size` bytes of lines of varied length with a marker every so
// often, some of them far apart.
std::string marked_page(size_t size) {
  std::string page;
  for (unsigned i = 0; page.size() < size; ++i) {
    page.append(i * 7919 % 3001, static_cast<char>('a' + i % 26));
    page += i % 97 == 0 ? "<!--M-->\n" : "\n";
  }
  return page;
}

// Keeps what it is lent and checks that every unchanged piece is the bytes
// the page has at the offset that comes with it.
class OffsetCheckingSink final : public ByteSink {
 public:
  explicit OffsetCheckingSink(const std::string& page) : page_(page) {}
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    bytes.append(data, size);
    return Outcome::OK;
  }
  Outcome lend_unchanged(const char* data, size_t size, uint64_t offset) override {
    if (offset + size > page_.size() || memcmp(page_.data() + offset, data, size) != 0) ++wrong;
    ++unchanged;
    return put(data, size);
  }
  bool keeps_lent() const override { return true; }
  std::string bytes;
  int unchanged = 0;
  int wrong = 0;

 private:
  const std::string& page_;
};

TEST(PageWriter, MappedBytesComeWithTheirOffsetInThePage) {
  std::string page = marked_page(1 << 20);
  TempDir dir("writer");
  test::write_text(dir.path("page"), page);
  for (size_t window : {size_t{4096}, size_t{65536}, size_t{0}}) {
    platform::File file = platform::open_for_reading(dir.path("page"));
    ASSERT_TRUE(file.is_open());
    FileReader in(file);
    CountingProgress dots;
    PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 4096, window);
    OffsetCheckingSink out(page);
    int markers = 0;
    for (;; ++markers) {
      Scan s = reader.scan_to("<!--M-->", out);
      ASSERT_EQ(s.outcome, Outcome::OK);
      if (!s.found) break;
      ASSERT_EQ(out.put("[M]"), Outcome::OK);
    }
    ASSERT_TRUE(reader.mapped());
    // At least the bytes before each marker and after the last one.
    EXPECT_GT(out.unchanged, markers) << "window " << window;
    EXPECT_EQ(out.wrong, 0) << "window " << window;
  }
}

// With the old page as its source, the writer writes the same bytes as
// without one: where the file system of TMPDIR shares blocks (XFS, btrfs)
// through clones, elsewhere through its writes once the first clone is
// refused. Markers become texts of their own length (the rest keeps its
// offset) and of other lengths.
TEST(PageWriter, WithTheOldPageAsSourceWritesThePatchedPage) {
  const std::string page = marked_page(3 << 20);
  for (const char* text : {"[MMMMMM]", "[M]", "", "[a text longer than the marker]"}) {
    TempDir dir("writer");
    test::write_text(dir.path("page"), page);
    platform::Directory directory;
    ASSERT_TRUE(directory.open(dir.path()));
    platform::File old_page = directory.open_for_reading("page");
    std::string name;
    platform::File new_page = directory.create_temporary(name);
    ASSERT_TRUE(old_page.is_open());
    ASSERT_TRUE(new_page.is_open());
    {
      FileReader in(old_page);
      PageWriter out(new_page, 8192, &old_page);
      CountingProgress dots;
      PageReader reader(in, dots);
      for (;;) {
        Scan s = reader.scan_to("<!--M-->", out);
        ASSERT_EQ(s.outcome, Outcome::OK);
        if (!s.found) break;
        ASSERT_EQ(out.put(text), Outcome::OK);
      }
      ASSERT_EQ(out.flush(), Outcome::OK);
    }
    std::string expected = page;
    for (size_t at = 0; (at = expected.find("<!--M-->", at)) != std::string::npos;) {
      expected.replace(at, 8, text);
      at += strlen(text);
    }
    std::string written = read_back(new_page);
    EXPECT_EQ(written.size(), expected.size()) << text;
    EXPECT_TRUE(written == expected) << text;
  }
}

}  // namespace
}  // namespace klammerer
