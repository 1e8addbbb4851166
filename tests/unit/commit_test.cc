#include "patch/commit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_streams.h"

namespace klammerer {
namespace {

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/commit_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string path(const char* name) const { return dir_ + name; }

  static void write_text(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read_text(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  int temporaries() const {
    int count = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) count += std::string(e->d_name).rfind(".klammerer.", 0) == 0;
    closedir(d);
    return count;
  }
  static Outcome put(PageCommit& commit, const std::string& text) {
    return commit.temporary().write_all(text.data(), text.size(), Outcome::SOURCE_UNWRITABLE);
  }
  // Opens the page and writes `text` to a new temporary.
  static void prepare(PageCommit& commit, const std::string& text) {
    ASSERT_EQ(commit.open_page(), Outcome::OK);
    ASSERT_EQ(commit.create_temporary(), Outcome::OK);
    ASSERT_EQ(put(commit, text), Outcome::OK);
  }

  std::string dir_;
};

TEST_F(CommitTest, CommitKeepsTheOldFileAsBackup) {
  write_text(path("p.html"), "old");
  write_text(path("p.bak"), "older");
  struct stat before {};
  ASSERT_EQ(stat(path("p.html").c_str(), &before), 0);
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "new");
    EXPECT_EQ(temporaries(), 1);
    ASSERT_EQ(commit.commit(), Outcome::OK);
  }
  EXPECT_EQ(read_text(path("p.html")), "new");
  EXPECT_EQ(read_text(path("p.bak")), "old");
  struct stat backup {};
  ASSERT_EQ(stat(path("p.bak").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);  // the old file itself, times and all
  struct stat page {};
  ASSERT_EQ(stat(path("p.html").c_str(), &page), 0);
  EXPECT_EQ(page.st_nlink, 1u);  // no second name left on the new page
  EXPECT_EQ(backup.st_nlink, 1u);
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(CommitTest, FirstCommitMakesTheBackup) {
  write_text(path("p.html"), "old");
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "new");
    ASSERT_EQ(commit.commit(), Outcome::OK);
  }
  EXPECT_EQ(read_text(path("p.html")), "new");
  EXPECT_EQ(read_text(path("p.bak")), "old");
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(CommitTest, OpenPageReadsThePage) {
  write_text(path("p.html"), "old page");
  PageCommit commit(path("p.html"));
  ASSERT_EQ(commit.open_page(), Outcome::OK);
  EXPECT_TRUE(commit.page_status().regular);
  EXPECT_EQ(commit.page_status().size, 8u);
  char bytes[16];
  ASSERT_EQ(commit.page().read(bytes, sizeof bytes), 8);
  EXPECT_EQ(std::string(bytes, 8), "old page");
}

TEST_F(CommitTest, UncommittedTemporaryIsRemoved) {
  write_text(path("p.html"), "old");
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "half");
    EXPECT_EQ(temporaries(), 1);
  }
  EXPECT_EQ(temporaries(), 0);
  EXPECT_EQ(read_text(path("p.html")), "old");
  EXPECT_FALSE(exists(path("p.bak")));
}

TEST_F(CommitTest, DirectoryInTheBackupsPlaceChangesNothing) {
  write_text(path("p.html"), "old");
  ASSERT_EQ(mkdir(path("p.bak").c_str(), 0755), 0);
  write_text(path("p.bak/inside"), "kept");
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "new");
    EXPECT_EQ(commit.commit(), Outcome::BACKUP_FAILED);
  }
  EXPECT_EQ(read_text(path("p.html")), "old");
  EXPECT_EQ(read_text(path("p.bak/inside")), "kept");
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(CommitTest, PageRemovedMeanwhileIsNotBroughtBack) {
  write_text(path("p.html"), "old");
  write_text(path("p.bak"), "older");
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "new");
    ASSERT_EQ(unlink(path("p.html").c_str()), 0);
    EXPECT_EQ(commit.commit(), Outcome::SOURCE_UNWRITABLE);
  }
  EXPECT_FALSE(exists(path("p.html")));
  EXPECT_EQ(read_text(path("p.bak")), "older");
  EXPECT_EQ(temporaries(), 0);
}

// What open_page() refuses, and that it leaves everything as it was.
TEST_F(CommitTest, OpenPageRefusals) {
  write_text(path("notes.bak"), "page named like its backup");
  write_text(path("linked.html"), "page");
  ASSERT_EQ(link(path("linked.html").c_str(), path("linked.bak").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir.html").c_str(), 0755), 0);
  ASSERT_EQ(symlink("linked.html", path("alias.html").c_str()), 0);
  ASSERT_EQ(symlink("alias.html", path("alias.bak").c_str()), 0);
  const struct {
    const char* page;
    Outcome outcome;
  } cases[] = {
      {"notes.bak", Outcome::BACKUP_IS_SOURCE},
      {"linked.html", Outcome::BACKUP_IS_SOURCE},  // the backup is a second name of the page
      {"alias.html", Outcome::BACKUP_IS_SOURCE},   // or a link that leads to it
      {"missing.html", Outcome::SOURCE_UNREADABLE},
      {"dir.html", Outcome::SOURCE_UNREADABLE},
      {"missing-dir/p.html", Outcome::SOURCE_UNREADABLE},
  };
  for (const auto& c : cases) {
    PageCommit commit(path(c.page));
    EXPECT_EQ(commit.open_page(), c.outcome) << c.page;
  }
  EXPECT_EQ(read_text(path("notes.bak")), "page named like its backup");
  EXPECT_EQ(read_text(path("linked.bak")), "page");
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(CommitTest, TemporaryNeedsAnOpenDirectory) {
  PageCommit commit(path("missing-dir/p.html"));
  EXPECT_EQ(commit.open_page(), Outcome::SOURCE_UNREADABLE);
  EXPECT_EQ(commit.create_temporary(), Outcome::SOURCE_UNWRITABLE);
}

TEST(NameStart, SplitsOffTheDirectoryPart) {
  EXPECT_EQ(platform::name_start("a/b/c.html"), 4u);
  EXPECT_EQ(platform::name_start("c.html"), 0u);
  EXPECT_EQ(platform::name_start("/c.html"), 1u);
  EXPECT_EQ(platform::name_start("dir/"), 4u);
}

}  // namespace
}  // namespace klammerer
