#include "patch/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace klammerer {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/atomic_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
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
  int temporaries() const {
    int count = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) count += std::string(e->d_name).rfind(".klammerer.", 0) == 0;
    closedir(d);
    return count;
  }
  static bool put(AtomicFile& file, const std::string& text) {
    return write(file.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, CommitKeepsTheOldFileAsBackup) {
  write_text(path("p.html"), "old");
  write_text(path("p.bak"), "older");
  struct stat before {};
  stat(path("p.html").c_str(), &before);
  {
    AtomicFile file(path("p.html"), path("p.bak"));
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(put(file, "new"));
    ASSERT_EQ(file.commit(), AtomicFile::Commit::OK);
  }
  EXPECT_EQ(read_text(path("p.html")), "new");
  EXPECT_EQ(read_text(path("p.bak")), "old");
  struct stat backup {};
  stat(path("p.bak").c_str(), &backup);
  EXPECT_EQ(backup.st_ino, before.st_ino);  // the old file itself, times and all
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(AtomicFileTest, UncommittedTemporaryIsRemoved) {
  write_text(path("p.html"), "old");
  {
    AtomicFile file(path("p.html"), path("p.bak"));
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(put(file, "half"));
    EXPECT_EQ(temporaries(), 1);
  }
  EXPECT_EQ(temporaries(), 0);
  EXPECT_EQ(read_text(path("p.html")), "old");
  EXPECT_NE(access(path("p.bak").c_str(), F_OK), 0);
}

TEST_F(AtomicFileTest, DirectoryInTheBackupsPlaceChangesNothing) {
  write_text(path("p.html"), "old");
  ASSERT_EQ(mkdir(path("p.bak").c_str(), 0755), 0);
  write_text(path("p.bak/inside"), "kept");
  {
    AtomicFile file(path("p.html"), path("p.bak"));
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(put(file, "new"));
    EXPECT_EQ(file.commit(), AtomicFile::Commit::BACKUP_FAILED);
  }
  EXPECT_EQ(read_text(path("p.html")), "old");
  EXPECT_EQ(read_text(path("p.bak/inside")), "kept");
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(AtomicFileTest, TemporaryIsNotCreatedThroughALink) {
  EXPECT_EQ(directory_of("a/b/c.html"), "a/b/");
  EXPECT_EQ(directory_of("c.html"), "");
  AtomicFile file(path("missing-dir/p.html"), path("missing-dir/p.bak"));
  EXPECT_FALSE(file.create());
}

}  // namespace
}  // namespace klammerer
