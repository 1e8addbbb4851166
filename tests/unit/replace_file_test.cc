#include "patch/replace_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_files.h"
#include "test_streams.h"

namespace klammerer {
namespace {

std::string emit_once(ReplaceFile& file, const std::string& old_content, uint64_t& dots) {
  Capture capture;
  EXPECT_EQ(capture.put(old_content), Outcome::OK);
  StringSink out;
  CountingProgress progress;
  EXPECT_EQ(file.write_replacement(capture, out, progress), Outcome::OK);
  dots = progress.total;
  return out.bytes;
}

// A replace file too large to keep in memory is read again for every
// section; its output and dots must be those of the small-file path.
TEST(ReplaceFile, LargeFileGivesTheSameAsInMemory) {
  std::string content;
  for (int i = 0; content.size() <= ReplaceFile::MEMORY_LIMIT + 4096; ++i) {
    content += "line " + std::to_string(i);
    if (i % 5000 == 17) content += "<!--ORIGINALTEXT-->x<!--ORIGINALTEXT-->";
    content += "\n";
  }
  test::TempFile file(content);
  ReplaceFile from_disk(file.path());
  ASSERT_EQ(from_disk.load(), Outcome::OK);
  ReplaceFile in_memory("");
  ASSERT_EQ(in_memory.load_bytes(content), Outcome::OK);

  for (int section = 0; section < 2; ++section) {
    uint64_t disk_dots = 0;
    uint64_t memory_dots = 0;
    std::string a = emit_once(from_disk, "old\nold\n", disk_dots);
    std::string b = emit_once(in_memory, "old\nold\n", memory_dots);
    EXPECT_EQ(a, b);
    EXPECT_EQ(disk_dots, memory_dots);
    EXPECT_NE(a.find("line 17old\nold\nx<!--ORIGINALTEXT-->\n"), std::string::npos);
  }
}

// A large replace file is read again for each section: what it gained
// since the first reading is not taken, and a file cut short fails.
TEST(ReplaceFile, LargeFileChangedAfterLoadingGivesItsFirstSizeOrFails) {
  std::string content;
  std::string expected = "old";
  while (content.size() <= ReplaceFile::MEMORY_LIMIT) {
    content += "<!--ORIGINALTEXT-->line\n";
    expected += "line\n";
  }
  struct Case {
    const char* change;
    uint64_t new_size;
    Outcome outcome;
  } cases[] = {
      {"grown", content.size() + 100, Outcome::OK},
      {"cut short", content.size() - 1, Outcome::REPLACE_FILE_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    test::TempFile file(content);
    ReplaceFile replace(file.path());
    ASSERT_EQ(replace.load(), Outcome::OK);
    std::filesystem::resize_file(test::file_system_path(file.path()), c.new_size);
    Capture capture;
    ASSERT_EQ(capture.put("old"), Outcome::OK);
    StringSink out;
    CountingProgress progress;
    EXPECT_EQ(replace.write_replacement(capture, out, progress), c.outcome);
    if (c.outcome == Outcome::OK) {
      EXPECT_EQ(out.bytes, expected);
    }
  }
}

TEST(ReplaceFile, MissingFileDoesNotLoad) {
  ReplaceFile file("/nonexistent/replace.html");
  EXPECT_EQ(file.load(), Outcome::REPLACE_FILE_MISSING);
  EXPECT_FALSE(file.loaded());
}

TEST(Capture, SpilledCaptureComesBackWhole) {
  Capture capture(8);
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += "chunk " + std::to_string(i) + "\n";
  for (size_t at = 0; at < bytes.size(); at += 7)
    ASSERT_EQ(capture.put(bytes.substr(at, 7)), Outcome::OK);
  StringSink out;
  ASSERT_EQ(capture.replay(out), Outcome::OK);
  EXPECT_EQ(out.bytes, bytes);
  EXPECT_EQ(capture.lines(), 1000u);

  capture.reset();
  ASSERT_EQ(capture.put("short"), Outcome::OK);
  StringSink again;
  ASSERT_EQ(capture.replay(again), Outcome::OK);
  EXPECT_EQ(again.bytes, "short");
}

TEST(Capture, SpillFailsWhenTheTemporaryDirectoryIsMissing) {
  test::TempDir dir("capture");
  test::TemporaryDirectoryAt missing(dir.path("missing"));
  Capture capture(4);
  EXPECT_EQ(capture.put("abc"), Outcome::OK);
  EXPECT_EQ(capture.put("defgh"), Outcome::SCRATCH_FAILED);
  // and stays failed, also for bytes that would fit in memory
  EXPECT_EQ(capture.put("i"), Outcome::SCRATCH_FAILED);
}

}  // namespace
}  // namespace klammerer
