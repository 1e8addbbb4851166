// Rewrites a file so that its name holds the complete old or the complete
// new content at every moment. The new content goes to a temporary file in
// the same directory; commit() keeps the old file as the backup and renames
// the temporary into place. An uncommitted temporary is removed by the
// destructor, and by the cleanup signal handlers if the process is stopped.
#pragma once

#include <sys/stat.h>

#include <string>

namespace klammerer {

class AtomicFile {
 public:
  enum class Commit { OK, WRITE_FAILED, BACKUP_FAILED };

  AtomicFile(std::string target, std::string backup);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary; false (errno set) if the directory refuses it.
  bool create();
  int fd() const { return fd_; }

  // Closes the temporary (checked), then makes the backup and puts the new
  // content in place. On failure the target and the earlier backup are as
  // they were and the temporary is gone.
  Commit commit();

 private:
  void discard();
  Commit replace_with_links(const std::string& staged);
  Commit replace_with_renames();

  std::string target_;
  std::string backup_;
  std::string directory_;
  std::string temp_path_;
  int fd_ = -1;
  int cleanup_slot_ = -1;
};

// The directory part of a path, with its trailing slash ("" for none).
std::string directory_of(const std::string& path);

}  // namespace klammerer
