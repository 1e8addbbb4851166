#include "patch/patcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "patch/atomic_file.h"
#include "patch/platform.h"

namespace klammerer {

std::string backup_name(const std::string& source_name) {
  size_t name_start = source_name.rfind('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = source_name.find('.', name_start);
  std::string name = dot == std::string::npos ? source_name + "." : source_name.substr(0, dot + 1);
  return name + "bak";
}

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

PatchStatus status_of(StreamStatus s) {
  switch (s) {
    case StreamStatus::OK:
      return PatchStatus::OK;
    case StreamStatus::READ_FAILED:
      return PatchStatus::SOURCE_UNREADABLE;
    case StreamStatus::WRITE_FAILED:
      return PatchStatus::SOURCE_UNWRITABLE;
    case StreamStatus::UNCLOSED_SECTION:
      return PatchStatus::UNCLOSED_SECTION;
    case StreamStatus::REPLACE_UNREADABLE:
      return PatchStatus::REPLACE_UNREADABLE;
    case StreamStatus::SPILL_FAILED:
      return PatchStatus::SPILL_FAILED;
  }
  return PatchStatus::SOURCE_UNWRITABLE;
}

bool stat_both(const std::string& a, const std::string& b, struct stat& a_status,
               struct stat& b_status) {
  return stat(a.c_str(), &a_status) == 0 && stat(b.c_str(), &b_status) == 0;
}

bool backup_is_source(const std::string& backup, const std::string& source) {
  // Another run that is between making the old page its backup and renaming
  // its new page into place holds an exclusive lock on that file. Two names
  // for one file that are still there while we hold a shared lock on it are
  // not such a moment, but a backup that is the page itself.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat backup_status {
    }, source_status{};
    if (!stat_both(backup, source, backup_status, source_status) ||
        !platform::same_file(backup_status, source_status)) {
      return false;
    }
    int lock = platform::lock_file(backup, false);
    struct stat locked {};
    bool lasting = lock >= 0 && fstat(lock, &locked) == 0 &&
                   stat_both(backup, source, backup_status, source_status) &&
                   platform::same_file(backup_status, source_status) &&
                   platform::same_file(backup_status, locked);
    if (lock >= 0) close(lock);
    if (lasting) return true;
  }
  return false;
}

// Writes the patched content into the temporary and finishes it.
PatchResult write_new_content(const PatchRequest& request, PatchResult result, int source_fd,
                              const struct stat& source_status, AtomicFile& file,
                              Progress& progress) {
  FdReader in(source_fd);
  FdWriter out(file.fd());
  Capture capture;
  ReplaceFile replace_file(request.replacement);
  Replacement replacement;
  replacement.source = request.replacement_source;
  if (replacement.source == SOURCE_FILE) {
    replacement.file = &replace_file;
  } else {
    replacement.text = request.replacement;
  }
  StreamStatus s = patch_stream(in, out, result.markers, replacement, capture, progress);
  if (s == StreamStatus::OK && !out.flush()) s = StreamStatus::WRITE_FAILED;
  // The writer is lent the source's mapped bytes; they fault when the
  // source is cut short under the mapping, and that is a failed read.
  if (s == StreamStatus::WRITE_FAILED && out.error() == EFAULT) s = StreamStatus::READ_FAILED;
  result.status = status_of(s);
  if (result.status != PatchStatus::OK) return result;
  if (!platform::copy_mode_and_owner(file.fd(), source_status)) {
    result.status = PatchStatus::SOURCE_UNWRITABLE;
  } else if (request.file_time && !platform::set_file_times(file.fd(), *request.file_time)) {
    result.status = PatchStatus::TIME_NOT_SET;
  }
  return result;
}

}  // namespace

PatchResult patch_file(const PatchRequest& request, Progress& progress) {
  PatchResult result;
  result.backup_name = backup_name(request.source_name);
  result.markers = build_markers(raise_tag(request.tag), request.kind);
  if (result.backup_name == request.source_name) {
    result.status = PatchStatus::BACKUP_IS_SOURCE;
    return result;
  }

  Descriptor source(platform::open_for_reading(request.source_name));
  struct stat source_status {};
  if (source.get() < 0 || fstat(source.get(), &source_status) != 0 ||
      !S_ISREG(source_status.st_mode)) {
    result.status = PatchStatus::SOURCE_UNREADABLE;
    return result;
  }
  if (backup_is_source(result.backup_name, request.source_name)) {
    result.status = PatchStatus::BACKUP_IS_SOURCE;
    return result;
  }

  AtomicFile file(request.source_name, result.backup_name);
  if (!file.create()) {
    result.status = PatchStatus::SOURCE_UNWRITABLE;
    return result;
  }
  result =
      write_new_content(request, std::move(result), source.get(), source_status, file, progress);
  if (result.status != PatchStatus::OK) return result;  // the destructor removes the temporary

  switch (file.commit()) {
    case AtomicFile::Commit::OK:
      break;
    case AtomicFile::Commit::WRITE_FAILED:
      result.status = PatchStatus::SOURCE_UNWRITABLE;
      break;
    case AtomicFile::Commit::BACKUP_FAILED:
      result.status = PatchStatus::BACKUP_FAILED;
      break;
  }
  return result;
}

}  // namespace klammerer
