#include "patch/line_reader.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace klammerer {
namespace {

// Small blocks and tiny reads put the block edges everywhere.
constexpr size_t CHUNKS[] = {1, 2, 3, 7, 64 * 1024};

TEST(LineReader, DotsAreLinesPlusOneForAnyChunking) {
  struct Case {
    std::string bytes;
    uint64_t dots;
  } cases[] = {
      {"", 1},           {"a", 2},          {"\n", 2},         {"a\nb\nc\n", 4},
      {"a\nb\nc", 4},    {"\n\n\n", 4},     {"x\xff\0y\n"s, 2}, {"\r\n\r\n", 3},
  };
  for (const Case& c : cases) {
    for (size_t chunk : CHUNKS) {
      MemoryReader in(c.bytes, chunk);
      CountingProgress dots;
      LineReader reader(in, dots, 16);
      StringSink out;
      EXPECT_EQ(reader.scan_to("never", out), ScanResult::AT_END);
      EXPECT_EQ(out.bytes, c.bytes);
      EXPECT_EQ(dots.total, c.dots) << "chunk " << chunk;
    }
  }
}

TEST(LineReader, FindsPatternAcrossBlockEdges) {
  std::string page = std::string(40, 'x') + "<!--T-->" + std::string(30, 'y');
  for (size_t chunk : CHUNKS) {
    MemoryReader in(page, chunk);
    CountingProgress dots;
    LineReader reader(in, dots, 16);
    StringSink before;
    ASSERT_EQ(reader.scan_to("<!--T-->", before), ScanResult::FOUND) << chunk;
    EXPECT_EQ(before.bytes, std::string(40, 'x'));
    StringSink after;
    EXPECT_EQ(reader.scan_to("<!--T-->", after), ScanResult::AT_END);
    EXPECT_EQ(after.bytes, std::string(30, 'y'));
  }
}

TEST(LineReader, PatternLongerThanTheBlockIsFound) {
  std::string pattern(1000, 'p');
  std::string page = "ab" + pattern + "cd";
  MemoryReader in(page, 5);
  CountingProgress dots;
  LineReader reader(in, dots, 16);
  StringSink before;
  ASSERT_EQ(reader.scan_to(pattern, before), ScanResult::FOUND);
  EXPECT_EQ(before.bytes, "ab");
}

TEST(LineReader, PatternWithNewlineNeverMatches) {
  std::string page = "a<X\n>b";
  MemoryReader in(page);
  CountingProgress dots;
  LineReader reader(in, dots);
  StringSink out;
  EXPECT_EQ(reader.scan_to("<X\n>", out), ScanResult::AT_END);
  EXPECT_EQ(out.bytes, page);
}

TEST(LineReader, CopyLineRestStopsAfterTheNewline) {
  for (size_t chunk : CHUNKS) {
    MemoryReader in("rest of line\nnext", chunk);
    CountingProgress dots;
    LineReader reader(in, dots, 16);
    StringSink rest;
    ASSERT_EQ(reader.copy_line_rest(rest), ScanResult::FOUND);
    EXPECT_EQ(rest.bytes, "rest of line\n");
    StringSink next;
    EXPECT_EQ(reader.copy_line_rest(next), ScanResult::AT_END);
    EXPECT_EQ(next.bytes, "next");
  }
}

class FailingReader final : public ByteReader {
 public:
  long read(char*, size_t) override {
    errno = EIO;
    return -1;
  }
};

TEST(LineReader, ReportsReadFailure) {
  FailingReader in;
  CountingProgress dots;
  LineReader reader(in, dots);
  StringSink out;
  EXPECT_EQ(reader.scan_to("x", out), ScanResult::READ_FAILED);
  EXPECT_EQ(reader.read_error(), EIO);
}

}  // namespace
}  // namespace klammerer
