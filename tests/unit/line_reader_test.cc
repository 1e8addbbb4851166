#include "patch/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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
      {"", 1},        {"a", 2},      {"\n", 2},          {"a\nb\nc\n", 4},
      {"a\nb\nc", 4}, {"\n\n\n", 4}, {"x\xff\0y\n"s, 2}, {"\r\n\r\n", 3},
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

// A file in TMPDIR, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/line_reader.XXXXXX";
    int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Every piece up to a marker, and the dots, as the reader hands them out.
std::string pieces(LineReader& reader, uint64_t& marker_count) {
  std::string seen;
  for (;;) {
    StringSink piece;
    ScanResult r = reader.scan_to("<!--M-->", piece);
    seen += piece.bytes;
    if (r != ScanResult::FOUND) {
      EXPECT_EQ(r, ScanResult::AT_END);
      return seen;
    }
    ++marker_count;
    seen += "|";
  }
}

TEST(LineReader, MappedFileGivesTheBytesAndDotsOfAReadOne) {
  std::string page = many_lines();
  MemoryReader memory(page, 1000);
  CountingProgress memory_dots;
  LineReader from_memory(memory, memory_dots, 16);
  uint64_t memory_markers = 0;
  std::string expected = pieces(from_memory, memory_markers);

  TempFile file(page);
  int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (size_t window : {size_t{1}, size_t{4096}, size_t{12288}, size_t{0}}) {
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    FdReader in(fd);
    CountingProgress dots;
    LineReader reader(in, dots, 16, window);
    uint64_t markers = 0;
    EXPECT_EQ(pieces(reader, markers), expected) << "window " << window;
    EXPECT_EQ(markers, memory_markers);
    EXPECT_EQ(dots.total, memory_dots.total) << "window " << window;
    EXPECT_TRUE(reader.mapped()) << "window " << window;
  }
  close(fd);
}

TEST(LineReader, LentPiecesReachTheFileInOrder) {
  // Pieces longer than a window are lent, not copied.
  std::string page = many_lines(300);
  TempFile source(page);
  TempFile target("");
  int in_fd = open(source.path().c_str(), O_RDONLY);
  int out_fd = open(target.path().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  std::string expected;
  {
    FdReader in(in_fd);
    FdWriter out(out_fd, 8192);
    CountingProgress dots;
    LineReader reader(in, dots, 16, 4096);
    // Markers become [M], and the rest of each marker's line is copied.
    for (;;) {
      ScanResult r = reader.scan_to("<!--M-->", out);
      if (r != ScanResult::FOUND) break;
      ASSERT_TRUE(out.put("[M]"));
      ASSERT_EQ(reader.copy_line_rest(out), ScanResult::FOUND);
    }
    ASSERT_TRUE(out.flush());
  }
  close(in_fd);
  close(out_fd);
  for (size_t at = 0; (at = page.find("<!--M-->", at)) != std::string::npos;)
    page.replace(at, 8, "[M]");
  std::string written;
  int fd = open(target.path().c_str(), O_RDONLY);
  char block[65536];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) written.append(block, n);
  close(fd);
  EXPECT_EQ(written.size(), page.size());
  EXPECT_TRUE(written == page);
}

TEST(LineReader, FileShrinkingUnderTheMappingFailsTheRead) {
  std::string page = std::string(40000, 'x') + "<!--M-->" + std::string(40000, 'y');
  TempFile file(page);
  int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader in(fd);
  CountingProgress dots;
  LineReader reader(in, dots, 16, 65536);
  DiscardSink sink;
  ASSERT_EQ(reader.scan_to("<!--M-->", sink), ScanResult::FOUND);
  ASSERT_TRUE(reader.mapped());
  // Another process cuts the file while the window still covers the rest.
  int writer = open(file.path().c_str(), O_WRONLY);
  ASSERT_EQ(ftruncate(writer, 1000), 0);
  close(writer);
  EXPECT_EQ(reader.scan_to("never", sink), ScanResult::READ_FAILED);
  close(fd);
}

}  // namespace
}  // namespace klammerer
