#include "patch/page_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "patch/page_writer.h"
#include "test_files.h"
#include "test_streams.h"

using namespace std::string_literals;

namespace klammerer {
namespace {

// Small blocks and tiny reads put the block edges everywhere.
constexpr size_t CHUNKS[] = {1, 2, 3, 7, 64 * 1024};

TEST(PageReader, DotsAreLinesPlusOneForAnyChunking) {
  struct Case {
    std::string bytes;
    uint64_t dots;
  } cases[] = {
      {"", 1},        {"a", 2},      {"\n", 2},          {"a\nb\nc\n", 4},
      {"a\nb\nc", 4}, {"\n\n\n", 4}, {"x\xff\0y\n"s, 2}, {"\r\n\r\n", 3},
  };
  for (const Case& c : cases) {
    for (size_t chunk : CHUNKS) {
      MemoryReader in(c.bytes, chunk);
      CountingProgress dots;
      PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16);
      StringSink out;
      Scan s = reader.scan_to("never", out);
      EXPECT_EQ(s.outcome, Outcome::OK);
      EXPECT_FALSE(s.found);
      EXPECT_EQ(out.bytes, c.bytes);
      EXPECT_EQ(dots.total, c.dots) << "chunk " << chunk;
    }
  }
}

TEST(PageReader, FindsPatternAcrossBlockEdges) {
  std::string page = std::string(40, 'x') + "<!--T-->" + std::string(30, 'y');
  for (size_t chunk : CHUNKS) {
    MemoryReader in(page, chunk);
    CountingProgress dots;
    PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16);
    StringSink before;
    Scan s = reader.scan_to("<!--T-->", before);
    ASSERT_EQ(s.outcome, Outcome::OK) << chunk;
    ASSERT_TRUE(s.found) << chunk;
    EXPECT_EQ(before.bytes, std::string(40, 'x'));
    StringSink after;
    s = reader.scan_to("<!--T-->", after);
    EXPECT_EQ(s.outcome, Outcome::OK);
    EXPECT_FALSE(s.found);
    EXPECT_EQ(after.bytes, std::string(30, 'y'));
  }
}

TEST(PageReader, PatternLongerThanTheBlockIsFound) {
  std::string pattern(1000, 'p');
  std::string page = "ab" + pattern + "cd";
  MemoryReader in(page, 5);
  CountingProgress dots;
  PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16);
  StringSink before;
  Scan s = reader.scan_to(pattern, before);
  ASSERT_EQ(s.outcome, Outcome::OK);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(before.bytes, "ab");
}

TEST(PageReader, PatternWithNewlineNeverMatches) {
  std::string page = "a<X\n>b";
  MemoryReader in(page);
  CountingProgress dots;
  PageReader reader(in, dots);
  StringSink out;
  Scan s = reader.scan_to("<X\n>", out);
  EXPECT_EQ(s.outcome, Outcome::OK);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(out.bytes, page);
}

TEST(PageReader, CopyLineRestStopsAfterTheNewline) {
  for (size_t chunk : CHUNKS) {
    MemoryReader in("rest of line\nnext", chunk);
    CountingProgress dots;
    PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16);
    StringSink rest;
    Scan s = reader.copy_line_rest(rest);
    ASSERT_EQ(s.outcome, Outcome::OK);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(rest.bytes, "rest of line\n");
    StringSink next;
    s = reader.copy_line_rest(next);
    EXPECT_EQ(s.outcome, Outcome::OK);
    EXPECT_FALSE(s.found);
    EXPECT_EQ(next.bytes, "next");
  }
}

// A failed read answers the outcome the reader was given for it, both from
// the first read and after good bytes.
TEST(PageReader, ReportsReadFailureAsGiven) {
  for (Outcome failure : {Outcome::SOURCE_UNREADABLE, Outcome::REPLACE_FILE_MISSING}) {
    FailingReader in;
    CountingProgress dots;
    PageReader reader(in, dots, failure);
    StringSink out;
    EXPECT_EQ(reader.scan_to("x", out).outcome, failure);

    FailingReader later("line one\nline two\n", 12, 3);
    PageReader reader_later(later, dots, failure, 16);
    StringSink first;
    ASSERT_EQ(reader_later.copy_line_rest(first).outcome, Outcome::OK);
    EXPECT_EQ(first.bytes, "line one\n");
    StringSink rest;
    EXPECT_EQ(reader_later.copy_line_rest(rest).outcome, failure);
  }
}

TEST(PageReader, SinkRefusalIsPassedOn) {
  const std::string page = std::string(100, 'x') + "<!--T-->";
  MemoryReader in(page);
  CountingProgress dots;
  PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16);
  LimitedSink out(10);
  EXPECT_EQ(reader.scan_to("<!--T-->", out).outcome, Outcome::SOURCE_UNWRITABLE);
}

using test::TempFile;

// Lines of every length around the window edges, markers among them.
std::string many_lines(int marker_every = 37) {
  std::string page;
  for (int i = 0; page.size() < 300 * 1024; ++i) {
    page += std::string(static_cast<size_t>(i % 97), 'a' + i % 26);
    if (i % marker_every == 0) page += "<!--M-->";
    page += '\n';
  }
  return page + "last line without newline";
}

// Every piece up to a marker, as the reader hands them out.
std::string pieces(PageReader& reader, uint64_t& marker_count) {
  std::string seen;
  for (;;) {
    StringSink piece;
    Scan s = reader.scan_to("<!--M-->", piece);
    seen += piece.bytes;
    if (!s.found) {
      EXPECT_EQ(s.outcome, Outcome::OK);
      return seen;
    }
    ++marker_count;
    seen += "|";
  }
}

TEST(PageReader, MappedFileGivesTheBytesAndDotsOfAReadOne) {
  std::string page = many_lines();
  MemoryReader memory(page, 1000);
  CountingProgress memory_dots;
  PageReader from_memory(memory, memory_dots, Outcome::SOURCE_UNREADABLE, 16);
  uint64_t memory_markers = 0;
  std::string expected = pieces(from_memory, memory_markers);

  TempFile file(page);
  platform::File in_file = platform::open_for_reading(file.path());
  ASSERT_TRUE(in_file.is_open());
  for (size_t window : {size_t{1}, size_t{4096}, size_t{12288}, size_t{0}}) {
    ASSERT_TRUE(in_file.seek(0));
    FileReader in(in_file);
    CountingProgress dots;
    PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16, window);
    uint64_t markers = 0;
    EXPECT_EQ(pieces(reader, markers), expected) << "window " << window;
    EXPECT_EQ(markers, memory_markers);
    EXPECT_EQ(dots.total, memory_dots.total) << "window " << window;
    EXPECT_TRUE(reader.mapped()) << "window " << window;
  }
}

TEST(PageReader, SmallFileAndNeverMapAreRead) {
  std::string small = "a<!--M-->b\n";
  TempFile file(small);
  platform::File in_file = platform::open_for_reading(file.path());
  ASSERT_TRUE(in_file.is_open());
  FileReader in(in_file);
  CountingProgress dots;
  PageReader reader(in, dots);
  uint64_t markers = 0;
  EXPECT_EQ(pieces(reader, markers), "a|b\n");
  EXPECT_FALSE(reader.mapped());

  TempFile large(many_lines());
  platform::File large_file = platform::open_for_reading(large.path());
  ASSERT_TRUE(large_file.is_open());
  FileReader large_in(large_file);
  PageReader never(large_in, dots, Outcome::SOURCE_UNREADABLE, 4096, SIZE_MAX);
  StringSink out;
  EXPECT_EQ(never.scan_to("never", out).outcome, Outcome::OK);
  EXPECT_EQ(out.bytes, many_lines());
  EXPECT_FALSE(never.mapped());
}

TEST(PageReader, LentPiecesReachTheFileInOrder) {
  // Pieces longer than a window are lent, not copied.
  std::string page = many_lines(300);
  TempFile source(page);
  platform::File in_file = platform::open_for_reading(source.path());
  platform::File out_file = platform::create_scratch_file();
  ASSERT_TRUE(in_file.is_open());
  ASSERT_TRUE(out_file.is_open());
  {
    FileReader in(in_file);
    PageWriter out(out_file, 8192);
    CountingProgress dots;
    PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16, 4096);
    // Markers become [M], and the rest of each marker's line is copied.
    for (;;) {
      Scan s = reader.scan_to("<!--M-->", out);
      ASSERT_EQ(s.outcome, Outcome::OK);
      if (!s.found) break;
      ASSERT_EQ(out.put("[M]"), Outcome::OK);
      s = reader.copy_line_rest(out);
      ASSERT_EQ(s.outcome, Outcome::OK);
      ASSERT_TRUE(s.found);
    }
    ASSERT_TRUE(reader.mapped());
    ASSERT_EQ(out.flush(), Outcome::OK);
  }
  for (size_t at = 0; (at = page.find("<!--M-->", at)) != std::string::npos;)
    page.replace(at, 8, "[M]");
  std::string written = read_back(out_file);
  EXPECT_EQ(written.size(), page.size());
  EXPECT_TRUE(written == page);
}

TEST(PageReader, FileShrinkingUnderTheMappingFailsTheRead) {
  std::string page = std::string(40000, 'x') + "<!--M-->" + std::string(40000, 'y');
  TempFile file(page);
  platform::File in_file = platform::open_for_reading(file.path());
  ASSERT_TRUE(in_file.is_open());
  FileReader in(in_file);
  CountingProgress dots;
  PageReader reader(in, dots, Outcome::SOURCE_UNREADABLE, 16, 65536);
  DiscardSink sink;
  Scan s = reader.scan_to("<!--M-->", sink);
  ASSERT_EQ(s.outcome, Outcome::OK);
  ASSERT_TRUE(s.found);
  ASSERT_TRUE(reader.mapped());
  // Another process cuts the file while the window still covers the rest.
  std::error_code refused;
  std::filesystem::resize_file(test::file_system_path(file.path()), 1000, refused);
  if (refused) GTEST_SKIP() << "the system keeps a mapped file from shrinking: " << refused.message();
  EXPECT_EQ(reader.scan_to("never", sink).outcome, Outcome::SOURCE_UNREADABLE);
}

}  // namespace
}  // namespace klammerer
