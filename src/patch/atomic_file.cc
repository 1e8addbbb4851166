#include "patch/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "patch/platform.h"

namespace klammerer {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace {

// A further name for `from` in `directory`, under the temporaries' pattern
// so that a stray one after SIGKILL is recognisable.
bool link_to_unique_name(const std::string& from, const std::string& directory, std::string& name) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::minstd_rand random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = directory + ".klammerer.";
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    if (platform::link_file(from, name)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// link(2) fails with ENOENT when another run renames its new page over
// `from` at that moment, although the name never goes missing; a second try
// finds the new file. ENOENT with the name really gone is given back.
bool link_retrying(const std::string& from, const std::string& directory, std::string& name) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (link_to_unique_name(from, directory, name)) return true;
    if (errno != ENOENT || !exists(from)) return false;
  }
  errno = ENOENT;
  return false;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, std::string backup)
    : target_(std::move(target)), backup_(std::move(backup)), directory_(directory_of(target_)) {}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::create() {
  platform::SignalBlock block;  // no stray temporary between creation and registration
  fd_ = platform::create_temp_in_dir(directory_, temp_path_);
  if (fd_ < 0) return false;
  cleanup_slot_ = platform::register_cleanup(temp_path_);
  return true;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    platform::remove_file(temp_path_);
    temp_path_.clear();
  }
  platform::unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

AtomicFile::Commit AtomicFile::replace_with_links(const std::string& staged) {
  // The old file, staged under a second name, becomes the backup before the
  // new content replaces the target, so the target name never goes missing.
  // The earlier backup is kept aside until the new content is in place, so
  // that a late failure can put it back.
  std::string earlier;
  bool kept_earlier = link_retrying(backup_, directory_, earlier);
  if (!platform::rename_file(staged, backup_)) {
    platform::remove_file(staged);
    if (kept_earlier) platform::remove_file(earlier);
    return Commit::BACKUP_FAILED;
  }
  // rename(2) of one name onto another of the same file does nothing and
  // succeeds, as when another run has just made this old file the backup;
  // the staged name must go then. After a real rename it is gone already.
  platform::remove_file(staged);
  if (!platform::rename_file(temp_path_, target_)) {
    if (kept_earlier) {
      platform::rename_file(earlier, backup_);
      platform::remove_file(earlier);
    } else {
      platform::remove_file(backup_);
    }
    return Commit::WRITE_FAILED;
  }
  temp_path_.clear();
  if (kept_earlier) platform::remove_file(earlier);
  return Commit::OK;
}

AtomicFile::Commit AtomicFile::replace_with_renames() {
  // For file systems without hard links: the target name is missing for the
  // moment between the two renames, but the old content is in the backup.
  if (!platform::rename_file(target_, backup_)) {
    return errno == ENOENT ? Commit::WRITE_FAILED : Commit::BACKUP_FAILED;
  }
  if (!platform::rename_file(temp_path_, target_)) {
    platform::rename_file(backup_, target_);
    return Commit::WRITE_FAILED;
  }
  temp_path_.clear();
  return Commit::OK;
}

AtomicFile::Commit AtomicFile::commit() {
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    discard();
    return Commit::WRITE_FAILED;
  }
  Commit result;
  {
    platform::SignalBlock block;  // the renames run as one step
    std::string staged;
    if (link_retrying(target_, directory_, staged)) {
      // From the backup rename on, the old page has two names; a run that
      // starts now must not take that for a backup that is the page itself.
      int lock = platform::lock_file(staged, true);
      result = replace_with_links(staged);
      if (lock >= 0) close(lock);
    } else if (errno == ENOENT) {
      // The source was removed while we read it: there is nothing to back
      // up, and a page someone deleted is not brought back.
      result = Commit::WRITE_FAILED;
    } else {
      result = replace_with_renames();
    }
  }
  discard();
  return result;
}

}  // namespace klammerer
