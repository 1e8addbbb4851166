#include "patch/section_patcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "patch/page_writer.h"
#include "test_streams.h"

using namespace std::string_literals;

namespace klammerer {
namespace {

constexpr size_t CHUNKS[] = {1, 3, 64 * 1024};

struct Patched {
  Outcome status;
  std::string bytes;
  uint64_t dots;
};

Patched patch_with_text(const std::string& page, std::string_view text, size_t chunk) {
  MemoryReader in(page, chunk);
  StringSink out;
  CountingProgress dots;
  Capture capture;
  Replacement replacement;
  replacement.text = text;
  Outcome s =
      patch_stream(in, out, build_markers("TITLE", MARKER_COMMENT), replacement, capture, dots);
  return {s, out.bytes, dots.total};
}

Patched patch_with(const std::string& page, ReplaceFile& file, size_t chunk, size_t capture_limit) {
  MemoryReader in(page, chunk);
  StringSink out;
  CountingProgress dots;
  Capture capture(capture_limit);
  Replacement replacement;
  replacement.source = SOURCE_FILE;
  replacement.file = &file;
  Outcome s = patch_stream(in, out, build_markers("T", MARKER_COMMENT), replacement, capture, dots);
  return {s, out.bytes, dots.total};
}

Patched patch_with_file(const std::string& page, const std::string& replace_bytes, size_t chunk,
                        size_t capture_limit) {
  ReplaceFile file("");
  EXPECT_EQ(file.load_bytes(replace_bytes), Outcome::OK);
  return patch_with(page, file, chunk, capture_limit);
}

struct TextCase {
  const char* what;
  std::string page;
  std::string expected;
  uint64_t dots;
};

TEST(PatchStream, ReplacesSectionsWithText) {
  const TextCase cases[] = {
      {"one line", "x<!--TITLE-->old<!--/TITLE-->y\nz\n", "x<!--TITLE-->new<!--/TITLE-->y\nz\n", 3},
      {"over three lines", "a<!--TITLE-->b\nc\nd<!--/TITLE-->e\n",
       "a<!--TITLE-->new<!--/TITLE-->e\n", 4},
      {"second on the same line kept", "<!--TITLE-->1<!--/TITLE--><!--TITLE-->2<!--/TITLE-->\n",
       "<!--TITLE-->new<!--/TITLE--><!--TITLE-->2<!--/TITLE-->\n", 2},
      {"one on each line", "<!--TITLE-->1<!--/TITLE-->\n<!--TITLE-->2<!--/TITLE-->\n",
       "<!--TITLE-->new<!--/TITLE-->\n<!--TITLE-->new<!--/TITLE-->\n", 3},
      {"start marker inside dropped", "<!--TITLE-->a<!--TITLE-->b<!--/TITLE-->c",
       "<!--TITLE-->new<!--/TITLE-->c", 2},
      {"stray end marker is text", "a<!--/TITLE-->b\n", "a<!--/TITLE-->b\n", 2},
      {"stray end before a section", "<!--/TITLE--><!--TITLE-->x\n<!--/TITLE-->",
       "<!--/TITLE--><!--TITLE-->new<!--/TITLE-->", 3},
      {"lower case is not a marker", "<!--title-->x<!--/title-->\n", "<!--title-->x<!--/title-->\n",
       2},
      {"bytes of any value", "\0\xff\r<!--TITLE-->\0<!--/TITLE-->\x1a\r\n"s,
       "\0\xff\r<!--TITLE-->new<!--/TITLE-->\x1a\r\n"s, 2},
      {"empty file", "", "", 1},
      {"no final newline", "a\nb", "a\nb", 3},
  };
  for (const TextCase& c : cases) {
    for (size_t chunk : CHUNKS) {
      Patched o = patch_with_text(c.page, "new", chunk);
      EXPECT_EQ(o.status, Outcome::OK) << c.what;
      EXPECT_EQ(o.bytes, c.expected) << c.what << ", chunk " << chunk;
      EXPECT_EQ(o.dots, c.dots) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(PatchStream, EmptyTextEmptiesTheSection) {
  Patched o = patch_with_text("<!--TITLE-->old<!--/TITLE-->", "", 64);
  EXPECT_EQ(o.bytes, "<!--TITLE--><!--/TITLE-->");
}

TEST(PatchStream, UnclosedSectionReadsToTheEnd) {
  for (size_t chunk : CHUNKS) {
    Patched o = patch_with_text("a\n<!--TITLE-->b\nc\n", "new", chunk);
    EXPECT_EQ(o.status, Outcome::UNCLOSED_SECTION);
    EXPECT_EQ(o.dots, 4u);
  }
}

TEST(PatchStream, TagMarkers) {
  MemoryReader in("<B>x</B> <b>y</b> <B class=\"c\">z</B>\n");
  StringSink out;
  CountingProgress dots;
  Capture capture;
  Replacement replacement;
  replacement.text = "T";
  ASSERT_EQ(
      patch_stream(in, out, build_markers(raise_tag("b"), MARKER_TAG), replacement, capture, dots),
      Outcome::OK);
  EXPECT_EQ(out.bytes, "<B>T</B> <b>y</b> <B class=\"c\">z</B>\n");
}

struct FileCase {
  const char* what;
  std::string page;
  std::string replace;
  std::string expected;
  uint64_t
      dots;  // source lines+1, per section replace lines+1, captured lines+1, 1 per later token
};

TEST(PatchStream, ReplacesSectionsWithTheReplaceFile) {
  const FileCase cases[] = {
      {"old content at the token", "S<!--T-->old<!--/T-->E\n", "before<!--ORIGINALTEXT-->after\n",
       "S<!--T-->beforeoldafter\n<!--/T-->E\n", 2 + 2 + 2},
      {"old content over lines", "<!--T-->a\nb\n<!--/T-->\n", "[<!--ORIGINALTEXT-->]",
       "<!--T-->[a\nb\n]<!--/T-->\n", 4 + 2 + 3},
      {"later token line gets nothing", "<!--T-->x<!--/T-->",
       "1<!--ORIGINALTEXT-->\n2<!--ORIGINALTEXT-->\n", "<!--T-->1x\n2\n<!--/T-->", 2 + 3 + 2 + 1},
      {"second token on a line is text", "<!--T-->x<!--/T-->",
       "<!--ORIGINALTEXT--><!--ORIGINALTEXT-->", "<!--T-->x<!--ORIGINALTEXT--><!--/T-->",
       2 + 2 + 2},
      {"empty replace file empties", "<!--T-->x\ny<!--/T-->z", "", "<!--T--><!--/T-->z", 3 + 1},
      {"only the token keeps the page", "a<!--T-->x\n\0y\n<!--/T-->b\n"s, "<!--ORIGINALTEXT-->",
       "a<!--T-->x\n\0y\n<!--/T-->b\n"s, 4 + 2 + 3},
      {"empty old content", "<!--T--><!--/T-->", "a<!--ORIGINALTEXT-->b", "<!--T-->ab<!--/T-->",
       2 + 2 + 1},
      {"no token", "<!--T-->x<!--/T-->", "r1\nr2\n", "<!--T-->r1\nr2\n<!--/T-->", 2 + 3},
      {"each section its own capture", "<!--T-->1<!--/T-->\n<!--T-->2\n<!--/T-->\n",
       "(<!--ORIGINALTEXT-->)", "<!--T-->(1)<!--/T-->\n<!--T-->(2\n)<!--/T-->\n",
       4 + (2 + 2) + (2 + 2)},
  };
  // A capture limit of 2 bytes sends every capture through the spill file.
  for (size_t capture_limit : {size_t{2}, Capture::DEFAULT_MEMORY_LIMIT}) {
    for (const FileCase& c : cases) {
      for (size_t chunk : CHUNKS) {
        Patched o = patch_with_file(c.page, c.replace, chunk, capture_limit);
        EXPECT_EQ(o.status, Outcome::OK) << c.what;
        EXPECT_EQ(o.bytes, c.expected) << c.what << ", chunk " << chunk;
        EXPECT_EQ(o.dots, c.dots) << c.what << ", chunk " << chunk;
      }
    }
  }
}

Patched patch_with_missing_replace_file(const std::string& page) {
  ReplaceFile file("/nonexistent/replace.html");
  return patch_with(page, file, SIZE_MAX, Capture::DEFAULT_MEMORY_LIMIT);
}

TEST(PatchStream, ReplaceFileThatCannotBeReadIsReported) {
  EXPECT_EQ(patch_with_missing_replace_file("<!--T-->x<!--/T-->").status,
            Outcome::REPLACE_FILE_MISSING);
}

TEST(PatchStream, ReplaceFileIsNotNeededWithoutSections) {
  Patched o = patch_with_missing_replace_file("no sections\n");
  EXPECT_EQ(o.status, Outcome::OK);
  EXPECT_EQ(o.bytes, "no sections\n");
}

TEST(PatchStream, UnclosedSectionIsReportedBeforeAMissingReplaceFile) {
  EXPECT_EQ(patch_with_missing_replace_file("<!--T-->x\n").status, Outcome::UNCLOSED_SECTION);
}

// Without a token the old content is never needed, so a large first
// section must not depend on the scratch file.
TEST(PatchStream, ReplaceFileWithoutTokenNeedsNoScratchFile) {
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-klammerer-dir", 1);
  Patched o = patch_with_file("<!--T-->" + std::string(100, 'x') + "<!--/T-->", "new", 3, 8);
  EXPECT_EQ(o.status, Outcome::OK);
  EXPECT_EQ(o.bytes, "<!--T-->new<!--/T-->");
  Patched spilled = patch_with_file("<!--T-->" + std::string(100, 'x') + "<!--/T-->",
                                    "<!--ORIGINALTEXT-->", 3, 8);
  EXPECT_EQ(spilled.status, Outcome::SCRATCH_FAILED);
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(PatchStream, WriteFailureIsReported) {
  MemoryReader in("some bytes");
  LimitedSink out(0);
  CountingProgress dots;
  Capture capture;
  Replacement replacement;
  replacement.text = "x";
  EXPECT_EQ(patch_stream(in, out, build_markers("T", MARKER_COMMENT), replacement, capture, dots),
            Outcome::SOURCE_UNWRITABLE);
}

// A read that fails part way is never a success from half a page, wherever
// it strikes: before a section, inside one, or on the closing line.
TEST(PatchStream, ReadFailureIsReported) {
  const std::string page = "a\n<!--T-->old\nold<!--/T-->rest\nb\n";
  for (size_t good = 0; good < page.size(); ++good) {
    FailingReader in(page, good, 3);
    StringSink out;
    CountingProgress dots;
    Capture capture;
    Replacement replacement;
    replacement.text = "x";
    EXPECT_EQ(patch_stream(in, out, build_markers("T", MARKER_COMMENT), replacement, capture, dots),
              Outcome::SOURCE_UNREADABLE)
        << "good " << good;
  }
}

// The page from a file, mapped `window` bytes at a time, and written by the
// page writer, which keeps long pieces as lent, as a real run does.
Patched patch_mapped(const std::string& page, const Replacement& replacement, size_t window) {
  const char* tmp = getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/section_patcher.XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  close(fd);
  platform::File in_file = platform::open_for_reading(path);
  unlink(path.c_str());
  platform::File out_file = platform::create_scratch_file();
  EXPECT_TRUE(in_file.is_open() && out_file.is_open());
  FileReader in(in_file);
  CountingProgress dots;
  Capture capture(8);
  Outcome s;
  {
    PageWriter out(out_file, 512);
    s = patch_stream(in, out, build_markers("T", MARKER_COMMENT), replacement, capture, dots,
                     nullptr, 16, window);
    if (ok(s)) s = out.flush();
  }
  std::string written;
  char block[4096];
  for (long n; (n = out_file.read_at(written.size(), block, sizeof block)) > 0;)
    written.append(block, static_cast<size_t>(n));
  return {s, written, dots.total};
}

// Markers across the edges of the window, and sections longer than it.
TEST(PatchStream, MappedPageGivesWhatAReadOneGives) {
  ReplaceFile file("");
  ASSERT_EQ(file.load_bytes("[<!--ORIGINALTEXT-->]\n"), Outcome::OK);
  Replacement text;
  text.text = "new";
  Replacement from_file;
  from_file.source = SOURCE_FILE;
  from_file.file = &file;
  const std::string body = "a<!--T-->" + std::string(5000, 'o') + "\no<!--/T-->rest\n" +
                           "<!--T-->x<!--/T--><!--T-->kept<!--/T-->\n" + std::string(9000, 'z') +
                           "<!--T-->\n" + std::string(4090, 'y') + "<!--/T-->";
  for (size_t edge : {1, 2, 5, 8, 9, 4000}) {
    std::string page = std::string(8192 - edge - 1, 'x') + "\n" + body;
    for (const Replacement* r : {&text, &from_file}) {
      MemoryReader in(page);
      StringSink out;
      CountingProgress dots;
      Capture capture(8);
      ASSERT_EQ(patch_stream(in, out, build_markers("T", MARKER_COMMENT), *r, capture, dots),
                Outcome::OK);
      ASSERT_NE(out.bytes, page);
      for (size_t window : {size_t{1}, size_t{8192}}) {
        Patched mapped = patch_mapped(page, *r, window);
        EXPECT_EQ(mapped.status, Outcome::OK) << "edge " << edge << " window " << window;
        EXPECT_TRUE(mapped.bytes == out.bytes) << "edge " << edge << " window " << window;
        EXPECT_EQ(mapped.dots, dots.total) << "edge " << edge << " window " << window;
      }
    }
  }
}

}  // namespace
}  // namespace klammerer
