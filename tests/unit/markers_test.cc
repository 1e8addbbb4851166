#include "patch/markers.h"

#include <gtest/gtest.h>

#include "patch/commit.h"

namespace klammerer {
namespace {

TEST(Markers, RaiseTagTouchesOnlyAsciiLetters) {
  EXPECT_EQ(raise_tag("nav-2_x"), "NAV-2_X");
  EXPECT_EQ(raise_tag("gr\xfc\xdf"), "GR\xfc\xdf");  // Latin-1 umlauts stay as they are
  EXPECT_EQ(raise_tag("\xc3\xa4z"), "\xc3\xa4Z");    // and so do UTF-8 ones
  EXPECT_EQ(raise_tag(""), "");
}

TEST(Markers, BuildsBothKinds) {
  Markers comment = build_markers("TITLE", MARKER_COMMENT);
  EXPECT_EQ(comment.start, "<!--TITLE-->");
  EXPECT_EQ(comment.end, "<!--/TITLE-->");
  Markers tag = build_markers("B", MARKER_TAG);
  EXPECT_EQ(tag.start, "<B>");
  EXPECT_EQ(tag.end, "</B>");
  Markers empty = build_markers("", MARKER_COMMENT);
  EXPECT_EQ(empty.start, "<!---->");
  EXPECT_EQ(empty.end, "<!--/-->");
}

TEST(BackupName, FirstDotOfTheFileNameOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "index.bak"},
      {"index.htm", "index.bak"},
      {"a.b.htm", "a.bak"},
      {"page.en.html", "page.bak"},
      {"readme", "readme.bak"},
      {".htaccess", ".bak"},
      {"notes.bak", "notes.bak"},
      {"site.v2/index.html", "site.v2/index.bak"},
      {"./index.html", "./index.bak"},
      {"../up.dir/readme", "../up.dir/readme.bak"},
      {"/abs.d/x.y.z", "/abs.d/x.bak"},
  };
  for (const auto& [source, backup] : cases) EXPECT_EQ(backup_name(source), backup) << source;
}

}  // namespace
}  // namespace klammerer
