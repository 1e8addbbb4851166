#include "patch/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "test_files.h"
#include "test_streams.h"

namespace klammerer {
namespace {

using test::exists;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  std::string path(const char* name) const { return dir_.path(name); }
  int temporaries() const { return dir_.temporaries(); }
  static platform::FileIdentity identity(const std::string& p) {
    platform::FileStatus status;
    EXPECT_TRUE(platform::status_of(p, status)) << p;
    return status.identity;
  }
  static uintmax_t names(const std::string& p) {
    return fs::hard_link_count(test::file_system_path(p));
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

  test::TempDir dir_{"commit_test"};
};

TEST_F(CommitTest, CommitKeepsTheOldFileAsBackup) {
  write_text(path("p.html"), "old");
  write_text(path("p.bak"), "older");
  platform::FileIdentity before = identity(path("p.html"));
  {
    PageCommit commit(path("p.html"));
    prepare(commit, "new");
    EXPECT_EQ(temporaries(), 1);
    ASSERT_EQ(commit.commit(), Outcome::OK);
  }
  EXPECT_EQ(read_text(path("p.html")), "new");
  EXPECT_EQ(read_text(path("p.bak")), "old");
  EXPECT_EQ(identity(path("p.bak")), before);  // the old file itself, times and all
  EXPECT_NE(identity(path("p.html")), before);
  EXPECT_EQ(names(path("p.html")), 1u);  // no second name left on the new page
  EXPECT_EQ(names(path("p.bak")), 1u);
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
  ASSERT_TRUE(fs::create_directory(test::file_system_path(path("p.bak"))));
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
    ASSERT_TRUE(fs::remove(test::file_system_path(path("p.html"))));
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
  fs::create_hard_link(test::file_system_path(path("linked.html")),
                       test::file_system_path(path("linked.bak")));
  ASSERT_TRUE(fs::create_directory(test::file_system_path(path("dir.html"))));
  const struct {
    const char* page;
    Outcome outcome;
  } cases[] = {
      {"notes.bak", Outcome::BACKUP_IS_SOURCE},
      {"linked.html", Outcome::BACKUP_IS_SOURCE},  // the backup is a second name of the page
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

TEST_F(CommitTest, BackupThatIsALinkToThePageIsThePage) {
  write_text(path("linked.html"), "page");
  std::error_code refused;
  fs::create_symlink("linked.html", test::file_system_path(path("alias.html")), refused);
  if (!refused)
    fs::create_symlink("alias.html", test::file_system_path(path("alias.bak")), refused);
  if (refused) GTEST_SKIP() << "no symbolic links here: " << refused.message();
  PageCommit commit(path("alias.html"));
  EXPECT_EQ(commit.open_page(), Outcome::BACKUP_IS_SOURCE);
  EXPECT_EQ(read_text(path("linked.html")), "page");
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(CommitTest, TemporaryNeedsAnOpenDirectory) {
  PageCommit commit(path("missing-dir/p.html"));
  EXPECT_EQ(commit.open_page(), Outcome::SOURCE_UNREADABLE);
  EXPECT_EQ(commit.create_temporary(), Outcome::SOURCE_UNWRITABLE);
}

// Runs in threads of one process take turns as runs in processes do: each
// opens the page itself, and the turn belongs to that open.
TEST_F(CommitTest, RunsInThreadsOfOneProcessTakeTurns) {
  write_text(path("p.html"), "old");
  auto first = std::make_unique<PageCommit>(path("p.html"));
  prepare(*first, "first");
  std::atomic<bool> opened{false};
  std::string seen;
  std::thread second([&] {
    PageCommit commit(path("p.html"));
    EXPECT_EQ(commit.open_page(), Outcome::OK);
    opened = true;
    char bytes[16];
    long n = commit.page().read(bytes, sizeof bytes);
    if (n > 0) seen.assign(bytes, static_cast<size_t>(n));
  });
  // Time for the second run to go wrong, if it does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(opened);
  EXPECT_EQ(first->commit(), Outcome::OK);
  first.reset();
  second.join();
  EXPECT_EQ(seen, "first");  // the first run's result, read in its own turn
}

// What another program does to the page between the read and the switch:
// an edit of any kind fails the run and is kept; a name given to the file
// or taken from it (another run renaming its old page over a backup that
// is a second name of this page) changes only the link count, and with it
// the change time, and the run goes on.
TEST_F(CommitTest, EveryEditMeanwhileIsSeenButNotANameOfTheFile) {
  struct Case {
    const char* what;
    void (*change)(const std::string& page, const std::string& second);
    Outcome outcome;
  };
  const Case cases[] = {
      {"a second name made",
       [](const std::string& page, const std::string& second) {
         fs::create_hard_link(test::file_system_path(page), test::file_system_path(second));
       },
       Outcome::OK},
      {"a second name removed",
       [](const std::string&, const std::string& second) {
         fs::remove(test::file_system_path(second + ".old"));
       },
       Outcome::OK},
      {"appended",
       [](const std::string& page, const std::string&) {
         std::string text = read_text(page);
         write_text(page, text + "appended");
       },
       Outcome::CHANGED_DURING_RUN},
#ifndef _WIN32
      // (Windows renames onto no file that the run holds open.)
      {"saved over by a rename",
       [](const std::string& page, const std::string& second) {
         write_text(second, "saved");
         fs::rename(test::file_system_path(second), test::file_system_path(page));
       },
       Outcome::CHANGED_DURING_RUN},
      {"permissions changed",
       [](const std::string& page, const std::string&) {
         fs::permissions(test::file_system_path(page),
                         fs::perms::owner_read | fs::perms::owner_write);
       },
       Outcome::CHANGED_DURING_RUN},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(path("p.html"), "old");
    fs::permissions(test::file_system_path(path("p.html")),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(test::file_system_path(path("h.html.old")));
    fs::create_hard_link(test::file_system_path(path("p.html")),
                         test::file_system_path(path("h.html.old")));
    fs::remove(test::file_system_path(path("p.bak")));
    fs::remove(test::file_system_path(path("h.html")));
    std::string before;
    {
      PageCommit commit(path("p.html"));
      prepare(commit, "new");
      // Past the clock's tick, so that the change time moves.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      c.change(path("p.html"), path("h.html"));
      before = read_text(path("p.html"));
      EXPECT_EQ(commit.commit(), c.outcome);
    }
    if (c.outcome == Outcome::OK) {
      EXPECT_EQ(read_text(path("p.html")), "new");
      EXPECT_EQ(read_text(path("p.bak")), "old");
    } else {
      EXPECT_EQ(read_text(path("p.html")), before);
      EXPECT_FALSE(exists(path("p.bak")));
    }
    EXPECT_EQ(temporaries(), 0);
  }
}

// The swap of two names, which the switch checks after it is made.
TEST(Exchange, SwapsTwoFilesOrSaysItCannot) {
  test::TempDir dir{"exchange_test"};
  ASSERT_TRUE(dir.made());
  write_text(dir.path("a"), "first");
  write_text(dir.path("b"), "second");
  platform::Directory directory;
  ASSERT_TRUE(directory.open(dir.path("")));
  platform::NameResult r = directory.exchange("a", "b");
  if (r == platform::NameResult::UNSUPPORTED) GTEST_SKIP() << "no exchange of names here";
  ASSERT_EQ(r, platform::NameResult::DONE);
  EXPECT_EQ(read_text(dir.path("a")), "second");
  EXPECT_EQ(read_text(dir.path("b")), "first");
  EXPECT_EQ(directory.exchange("a", "missing"), platform::NameResult::MISSING);
  EXPECT_EQ(read_text(dir.path("a")), "second");
}

TEST(NameStart, SplitsOffTheDirectoryPart) {
  EXPECT_EQ(platform::name_start("a/b/c.html"), 4u);
  EXPECT_EQ(platform::name_start("c.html"), 0u);
  EXPECT_EQ(platform::name_start("/c.html"), 1u);
  EXPECT_EQ(platform::name_start("dir/"), 4u);
}

}  // namespace
}  // namespace klammerer
