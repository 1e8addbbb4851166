#include "patch/replace_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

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
  char path[] = "/tmp/replace_file_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);

  ReplaceFile from_disk(path);
  ASSERT_EQ(from_disk.load(), Outcome::OK);
  ReplaceFile in_memory("");
  ASSERT_EQ(in_memory.load_bytes(content), Outcome::OK);
  unlink(path);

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
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-klammerer-dir", 1);
  Capture capture(4);
  EXPECT_EQ(capture.put("abc"), Outcome::OK);
  EXPECT_EQ(capture.put("defgh"), Outcome::SCRATCH_FAILED);
  // and stays failed, also for bytes that would fit in memory
  EXPECT_EQ(capture.put("i"), Outcome::SCRATCH_FAILED);
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace klammerer
