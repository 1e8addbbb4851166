#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace klammerer::platform {

namespace {

int fd_of(intptr_t handle) { return static_cast<int>(handle); }

FileTime time_of(const struct timespec& t) {
  return {static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

void fill_status(const struct stat& st, FileStatus& status) {
  status.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  status.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  status.modified = time_of(st.st_mtim);
  status.changed = time_of(st.st_ctim);
  status.links = static_cast<uint64_t>(st.st_nlink);
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.pipe = S_ISFIFO(st.st_mode);
  status.symbolic_link = S_ISLNK(st.st_mode);
  status.null_device = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
  status.mode = st.st_mode & 07777;
  status.owner = st.st_uid;
  status.group = st.st_gid;
}

bool status_of_descriptor(int fd, FileStatus& status) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  fill_status(st, status);
  return true;
}

// The calls of this thread that failed for want of a descriptor or of
// memory (see shortages_here()).
thread_local uint64_t shortages = 0;

// A descriptor the system gave, or -1 with errno set: a failure for want
// of descriptors or memory is counted.
int counted(int fd) {
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) ++shortages;
  return fd;
}

// Opens without blocking on a FIFO that has no writer, then reads blocking.
int open_nonblocking_then_blocking(int dir_fd, const char* name, int access = O_RDONLY) {
  int fd = counted(openat(dir_fd, name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return -1;
  // The status flags after the open are known: O_NONBLOCK alone of them
  // (F_SETFL leaves the access mode and O_CLOEXEC alone).
  fcntl(fd, F_SETFL, 0);
  return fd;
}

// One generator for each thread, seeded once: setting up the system's
// source of randomness costs more than the rest of a small page's run, and
// the names are made exclusively anyway.
std::minstd_rand& seeded_random() {
  thread_local std::minstd_rand random{std::random_device()()};
  return random;
}

constexpr int ATTEMPTS = 100;

}  // namespace

// --- File -----------------------------------------------------------------

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

long File::read(char* data, size_t size) {
  if (injected_failure()) return -1;
  for (;;) {
    ssize_t n = ::read(fd_of(handle_), data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long File::read_at(uint64_t offset, char* data, size_t size) {
  if (injected_failure()) return -1;
  for (;;) {
    ssize_t n = ::pread(fd_of(handle_), data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

namespace {

Outcome write_failure(Outcome failure) {
  // The kernel could not read the bytes it was given: they were lent from a
  // mapping of the page, and the page was cut short under it.
  return errno == EFAULT ? Outcome::SOURCE_UNREADABLE : failure;
}

}  // namespace

// Counted by the fault seam once, in write_pieces().
Outcome File::write_all(const char* data, size_t size, Outcome failure) {
  Piece piece{data, size};
  return write_pieces(&piece, 1, failure);
}

Outcome File::write_all_at(uint64_t offset, const char* data, size_t size, Outcome failure) {
  if (injected_failure(ENOSPC)) return write_failure(failure);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_of(handle_), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return write_failure(failure);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Outcome::OK;
}

Outcome File::write_pieces(Piece* pieces, int count, Outcome failure) {
  if (injected_failure(ENOSPC)) return write_failure(failure);
  static_assert(sizeof(Piece) == sizeof(struct iovec));
  while (count > 0) {
    int batch = count < IOV_MAX ? count : IOV_MAX;
    ssize_t n = ::writev(fd_of(handle_), reinterpret_cast<struct iovec*>(pieces), batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return write_failure(failure);
    }
    // Skip what was written, which may end inside a piece.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= pieces->size) {
      done -= pieces->size;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->data += done;
      pieces->size -= done;
    }
  }
  return Outcome::OK;
}

bool File::truncate(uint64_t size) {
  if (injected_failure()) return false;
  return ftruncate(fd_of(handle_), static_cast<off_t>(size)) == 0;
}

size_t File::block_size() const {
  if (injected_failure()) return 0;
  struct statfs fs {};
  // f_bsize, not st_blksize: the latter is the preferred size of a write,
  // larger than the block on some file systems.
  if (fstatfs(fd_of(handle_), &fs) != 0 || fs.f_bsize <= 0) return 0;
  return static_cast<size_t>(fs.f_bsize);
}

namespace {

CloneResult clone_result(int error) {
  switch (error) {
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EXDEV:   // another mount, a page that is a bind-mounted file
    case ENOSYS:  // a filter of system calls
    case EPERM:   // a filter of system calls
    case ENOTTY:  // a file system that knows no such request
      return CloneResult::UNSUPPORTED;
    case EINVAL:
      return CloneResult::INVALID;
    default:
      return CloneResult::FAILED;
  }
}

}  // namespace

CloneResult File::clone_from(const File& source, uint64_t source_offset, uint64_t offset,
                             uint64_t length) {
  if (injected_failure(EOPNOTSUPP)) return clone_result(errno);
  struct file_clone_range range {};
  range.src_fd = fd_of(source.handle_);
  range.src_offset = source_offset;
  range.src_length = length;
  range.dest_offset = offset;
  int rc;
  do {
    rc = ioctl(fd_of(handle_), FICLONERANGE, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return clone_result(errno);
  if (lseek(fd_of(handle_), static_cast<off_t>(offset + length), SEEK_SET) < 0) {
    return CloneResult::FAILED;
  }
  return CloneResult::DONE;
}

bool File::status(FileStatus& status) const {
  if (injected_failure()) return false;
  return status_of_descriptor(fd_of(handle_), status);
}

bool File::position(uint64_t& offset) const {
  if (injected_failure()) return false;
  off_t at = lseek(fd_of(handle_), 0, SEEK_CUR);
  if (at < 0) return false;
  offset = static_cast<uint64_t>(at);
  return true;
}

bool File::seek(uint64_t offset) {
  if (injected_failure()) return false;
  return lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

namespace {

// The byte the program's own lock covers: far beyond any real page, so
// that only a lock of the whole file (lockf) meets it.
constexpr off_t TURN_BYTE = off_t{1} << 62;

}  // namespace

// An open-file-description lock: it belongs to this open file, is not
// lost when another descriptor of the file is closed, and is gone with the
// process. flock() locks of users never meet it.
File::Turn File::try_take_turn() {
  if (injected_failure(EINVAL)) return Turn::UNAVAILABLE;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = TURN_BYTE;
  lock.l_len = 1;
  if (fcntl(fd_of(handle_), F_OFD_SETLK, &lock) == 0) return Turn::TAKEN;
  if (errno != EAGAIN && errno != EACCES) return Turn::UNAVAILABLE;
  // Who holds it: a peer write-locks the turn's byte alone, so a read lock
  // there, or a lock that also covers the byte after it, is another
  // program's. Its holder cannot tell: an open-file-description lock shows
  // no process, as a peer's does.
  struct flock held = lock;
  if (fcntl(fd_of(handle_), F_OFD_GETLK, &held) != 0) return Turn::UNAVAILABLE;
  if (held.l_type == F_UNLCK) return Turn::PEER;  // gone meanwhile: try again soon
  if (held.l_type != F_WRLCK) return Turn::STRANGER;
  struct flock after = lock;
  after.l_start = TURN_BYTE + 1;
  if (fcntl(fd_of(handle_), F_OFD_GETLK, &after) != 0) return Turn::UNAVAILABLE;
  return after.l_type == F_UNLCK ? Turn::PEER : Turn::STRANGER;
}

// The lock lives on the descriptor, and an open file can be replaced.
void File::allow_replacement() {}

bool File::close() {
  if (handle_ == INVALID) return true;
  int fd = fd_of(handle_);
  handle_ = INVALID;
  // A failed close has let go of the descriptor all the same.
  bool closed = ::close(fd) == 0;
  if (injected_failure()) return false;
  return closed;
}

// --- Directory ------------------------------------------------------------

Directory::~Directory() {
  if (handle_ != File::INVALID) ::close(fd_of(handle_));
}

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_) {
  other.handle_ = File::INVALID;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != File::INVALID) ::close(fd_of(handle_));
    handle_ = other.handle_;
    other.handle_ = File::INVALID;
  }
  return *this;
}

bool Directory::open(const std::string& directory_part) {
  if (injected_failure()) return counted(-1) >= 0;
  const char* path = directory_part.empty() ? "." : directory_part.c_str();
  // O_PATH: a directory the process may search but not list still works.
  int fd = counted(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return false;
  if (handle_ != File::INVALID) ::close(fd_of(handle_));
  handle_ = fd;
  return true;
}

File Directory::open_for_reading(const std::string& name) const {
  if (injected_failure()) return File(counted(-1));
  return File(open_nonblocking_then_blocking(fd_of(handle_), name.c_str()));
}

File Directory::open_for_update(const std::string& name, unsigned) const {
  if (injected_failure()) return File(counted(-1));
  return File(open_nonblocking_then_blocking(fd_of(handle_), name.c_str(), O_RDWR));
}

File Directory::create_temporary(std::string& name) const {
  if (injected_failure()) return File(counted(-1));
  std::minstd_rand& random = seeded_random();
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    // O_EXCL: a planted symbolic link makes the open fail instead of
    // being followed, and another name is tried.
    int fd = counted(openat(fd_of(handle_), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd >= 0) return File(fd);
    if (errno != EEXIST) break;
  }
  name.clear();
  return File();
}

namespace {

NameResult name_result(int rc) {
  if (rc == 0) return NameResult::DONE;
  if (errno == EEXIST) return NameResult::TAKEN;
  if (errno == ENOENT) return NameResult::MISSING;
  return NameResult::REFUSED;
}

// A file system without the swap says EINVAL (or, through some layers,
// EOPNOTSUPP); a kernel before it, or a filter of system calls, ENOSYS.
NameResult exchange_result(int rc) {
  if (rc != 0 && (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
    return NameResult::UNSUPPORTED;
  }
  return name_result(rc);
}

}  // namespace

NameResult Directory::create_exclusive(const std::string& name) const {
  if (injected_failure()) return NameResult::REFUSED;
  int fd = counted(openat(fd_of(handle_), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd < 0) return name_result(-1);
  close(fd);
  return NameResult::DONE;
}

namespace {

// Gives `from` a new name under the temporaries' pattern by `give_name`
// (which answers like a system call), trying other names while one is
// taken. `name` holds the name before it is made, so that nothing can
// throw between the two; it is empty unless the name was made.
template <typename GiveName>
NameResult to_temporary_name(std::string& name, GiveName give_name) {
  std::minstd_rand& random = seeded_random();
  NameResult result = NameResult::REFUSED;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    result = name_result(give_name(name.c_str()));
    if (result != NameResult::TAKEN) break;
  }
  if (result != NameResult::DONE) name.clear();
  return result;
}

}  // namespace

NameResult Directory::link_to_temporary_name(const std::string& from, std::string& name) const {
  if (injected_failure()) return name_result(-1);
  int dir = fd_of(handle_);
  return to_temporary_name(
      name, [&](const char* candidate) { return linkat(dir, from.c_str(), dir, candidate, 0); });
}

NameResult Directory::link_into(const std::string& from, const Directory& to,
                                std::string& name) const {
  if (injected_failure(EXDEV)) return errno == EXDEV ? NameResult::ELSEWHERE : name_result(-1);
  int dir = fd_of(handle_);
  int other = fd_of(to.handle_);
  NameResult r = to_temporary_name(
      name, [&](const char* candidate) { return linkat(dir, from.c_str(), other, candidate, 0); });
  return r == NameResult::REFUSED && errno == EXDEV ? NameResult::ELSEWHERE : r;
}

NameResult Directory::symbolic_link_to_temporary_name(const std::string& target,
                                                      std::string& name) const {
  if (injected_failure()) return name_result(-1);
  int dir = fd_of(handle_);
  return to_temporary_name(
      name, [&](const char* candidate) { return symlinkat(target.c_str(), dir, candidate); });
}

bool Directory::read_link(const std::string& name, std::string& target) const {
  if (injected_failure()) return false;
  std::vector<char> bytes(PATH_MAX);
  for (;;) {
    ssize_t n = readlinkat(fd_of(handle_), name.c_str(), bytes.data(), bytes.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < bytes.size()) {
      target.assign(bytes.data(), static_cast<size_t>(n));
      return true;
    }
    bytes.resize(bytes.size() * 2);
  }
}

namespace {

// One folder below `parent`, never through a link, and only the user's own.
int open_own_folder(int parent, const std::string& name, bool make, NameResult& result) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) return fd;
      ::close(fd);
      result = NameResult::REFUSED;
      return -1;
    }
    if (errno != ENOENT) break;
    if (!make) {
      result = NameResult::MISSING;
      return -1;
    }
    // EEXIST: another run made it meanwhile, and it is opened as it is.
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  result = NameResult::REFUSED;
  return -1;
}

}  // namespace

NameResult Directory::open_below(const std::string& base, const std::string& relative, bool make) {
  if (injected_failure()) return NameResult::REFUSED;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NameResult::REFUSED;
  NameResult result = NameResult::DONE;
  for (size_t at = 0; at < relative.size() && fd >= 0;) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    int next = open_own_folder(fd, name, make, result);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return result;
  if (handle_ != File::INVALID) ::close(fd_of(handle_));
  handle_ = fd;
  return NameResult::DONE;
}

NameResult Directory::rename_to_temporary_name(const std::string& from, std::string& name) const {
  if (injected_failure()) return name_result(-1);
  int dir = fd_of(handle_);
  return to_temporary_name(name, [&](const char* candidate) {
    int rc = renameat2(dir, from.c_str(), dir, candidate, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the random name is taken
      // only when nothing has it.
      struct stat st {};
      if (fstatat(dir, candidate, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
      } else if (errno == ENOENT) {
        rc = renameat(dir, from.c_str(), dir, candidate);
      }
    }
    return rc;
  });
}

NameResult Directory::rename(const std::string& from, const std::string& to) const {
  if (injected_failure()) return name_result(-1);
  return name_result(renameat(fd_of(handle_), from.c_str(), fd_of(handle_), to.c_str()));
}

NameResult Directory::may_replace(const std::string&) const { return NameResult::DONE; }

NameResult Directory::exchange(const std::string& first, const std::string& second) const {
  if (injected_failure(EINVAL)) return exchange_result(-1);
  return exchange_result(
      renameat2(fd_of(handle_), first.c_str(), fd_of(handle_), second.c_str(), RENAME_EXCHANGE));
}

bool Directory::remove(const std::string& name) const {
  if (injected_failure()) return false;
  return unlinkat(fd_of(handle_), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool Directory::status_of(const std::string& name, FileStatus& status, bool follow) const {
  if (injected_failure()) return false;
  struct stat st {};
  if (fstatat(fd_of(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  fill_status(st, status);
  return true;
}

bool Directory::status(FileStatus& status) const {
  if (injected_failure()) return false;
  return status_of_descriptor(fd_of(handle_), status);
}

// --- Paths and files by name ----------------------------------------------

size_t name_start(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string compared_name(const std::string& name) { return name; }

File open_for_reading(const std::string& path) {
  if (injected_failure()) return File(counted(-1));
  return File(open_nonblocking_then_blocking(AT_FDCWD, path.c_str()));
}

File open_pipe_for_reading(const std::string& path) {
  if (injected_failure()) return File(counted(-1));
  for (;;) {
    int fd = counted(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0 || errno != EINTR) return File(fd);
  }
}

bool can_open_for_update(const std::string& path) {
  if (injected_failure()) return counted(-1) >= 0;
  // A name from a list may hold a NUL, which no file's name has; the
  // system would read the name only up to it.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    // A file answers exactly by being opened.
    int fd = counted(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Anything else is not opened: an open releases a FIFO's waiting writer
  // into a reader that leaves at once, and on some devices the open itself
  // acts. The rights answer as the open would, also for root, ACLs and a
  // read-only file system; a directory or a socket never opens so.
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

bool status_of(const std::string& path, FileStatus& status) {
  if (injected_failure()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  fill_status(st, status);
  return true;
}

bool link_status_of(const std::string& path, FileStatus& status) {
  if (injected_failure()) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  fill_status(st, status);
  return true;
}

bool folder_identity(const std::string& directory_part, FileIdentity& identity) {
  if (injected_failure()) return false;
  struct stat st {};
  if (stat(directory_part.empty() ? "." : directory_part.c_str(), &st) != 0) return false;
  identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool link_target(const std::string& path, std::string& target) {
  if (injected_failure(EINVAL)) return false;
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

namespace {

std::string temp_directory() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

}  // namespace

File create_scratch_file() {
  if (injected_failure()) return File(counted(-1));
  std::string dir = temp_directory();
#ifdef O_TMPFILE
  int fd = counted(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd >= 0) return File(fd);
#endif
  // Without O_TMPFILE: a name that is removed at once.
  Directory directory;
  if (!directory.open(dir + "/")) return File();
  std::string name;
  File file = directory.create_temporary(name);
  if (file.is_open()) directory.remove(name);
  return file;
}

namespace {

// Reads into `bytes` what `call` gives for a buffer, retrying while the
// answer grows between the calls; false with errno set on failure.
template <typename Call>
bool read_grown(std::vector<char>& bytes, Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    bytes.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    ssize_t n = call(bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// The names of a file's extended attributes, each ended by a NUL; none on
// a file system that keeps none.
bool list_attributes(int fd, std::vector<char>& names) {
  if (read_grown(names, [fd](char* b, size_t n) { return flistxattr(fd, b, n); })) return true;
  names.clear();
  return errno == ENOTSUP;
}

bool get_attribute(int fd, const char* name, std::vector<char>& value) {
  return read_grown(value, [fd, name](char* b, size_t n) { return fgetxattr(fd, name, b, n); });
}

constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char DEFAULT_ACL[] = "system.posix_acl_default";

gid_t the_effective_group() {
  static const gid_t group = getegid();
  return group;
}

// What a new file gets from the folder it is made in.
struct FolderGifts {
  bool acl = true;            // an access ACL, from the folder's default one
  bool group_is_own = false;  // the process's group, under either rule of
                              // the file system (the folder's group, or the
                              // process's unless the folder is set-group-ID)
};

FolderGifts ask_folder(const std::string& folder) {
  FolderGifts gifts;
  const char* path = folder.empty() ? "." : folder.c_str();
  if (getxattr(path, DEFAULT_ACL, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
    gifts.acl = false;
  }
  struct stat st {};
  gifts.group_is_own = stat(path, &st) == 0 && st.st_gid == the_effective_group();
  return gifts;
}

// Asked once for each folder of a run, by the path the run names it with:
// a few folders a worker has met lately, so that nothing grows with the
// number of folders in a list. Plain bytes, so that the thread's copy
// needs no destructor (whose registration could fail for want of memory);
// a longer path is asked every time.
constexpr size_t FOLDERS_KEPT = 64;
constexpr size_t FOLDER_PATH_KEPT = 192;
struct KnownFolder {
  size_t length = 0;
  char path[FOLDER_PATH_KEPT];
  FolderGifts gifts;
};
thread_local KnownFolder known_folders[FOLDERS_KEPT];
thread_local size_t folders_known = 0;
thread_local size_t next_folder_slot = 0;

FolderGifts gifts_of(const std::string& folder) {
  if (folder.size() >= FOLDER_PATH_KEPT) return ask_folder(folder);
  for (size_t i = 0; i < folders_known; ++i) {
    const KnownFolder& known = known_folders[i];
    if (known.length == folder.size() && memcmp(known.path, folder.data(), known.length) == 0) {
      return known.gifts;
    }
  }
  KnownFolder& slot = known_folders[next_folder_slot];
  next_folder_slot = (next_folder_slot + 1) % FOLDERS_KEPT;
  if (folders_known < FOLDERS_KEPT) ++folders_known;
  slot.length = folder.size();
  memcpy(slot.path, folder.data(), folder.size());
  slot.gifts = ask_folder(folder);
  return slot.gifts;
}

}  // namespace

bool copy_attributes(const File& old_file, const FileStatus& old_status, File& new_file,
                     const std::string& folder) {
  if (injected_failure()) return false;
  int from = fd_of(old_file.handle_);
  int fd = fd_of(new_file.handle_);
  FolderGifts gifts = gifts_of(folder);
  // Owner and group are kept where the process may set them; a user who
  // cannot give files away still keeps the group if it is one of theirs.
  // First, since a change of owner clears a file capability. The new file
  // is the process's own already, and where its group is too, that is
  // the old file's.
  bool same_owners = old_status.owner == effective_user() && gifts.group_is_own &&
                     old_status.group == the_effective_group();
  if (!same_owners && fchown(fd, old_status.owner, old_status.group) != 0) {
    (void)!fchown(fd, static_cast<uid_t>(-1), old_status.group);
  }
  bool may_leave_out = old_status.owner != effective_user();
  std::vector<char> names;
  if (!list_attributes(from, names)) return false;
  bool has_acl = false;
  std::vector<char> value, present;
  for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (strcmp(name, ACCESS_ACL) == 0) has_acl = true;
    if (!get_attribute(from, name, value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return false;
    }
    // What the new file has already (a security label) need not be set.
    if (get_attribute(fd, name, present) && present == value) continue;
    if (fsetxattr(fd, name, value.data(), value.size(), 0) != 0 && !may_leave_out) return false;
  }
  // The directory's default ACL gave the new file an ACL the old one lacks;
  // without one it gave none.
  if (!has_acl && gifts.acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return false;
  }
  // Last: with an ACL the group bits are its mask, which this sets back to
  // the old one; and a change of owner has cleared set-user-ID bits.
  return fchmod(fd, old_status.mode & 07777) == 0;
}

bool set_times(File& file, FileTime time) {
  if (injected_failure()) return false;
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(time.seconds);
  t.tv_nsec = static_cast<long>(time.nanoseconds);
  struct timespec times[2] = {t, t};
  return futimens(fd_of(file.handle_), times) == 0;
}

namespace {

// The bytes of `from` into the empty `to`: shared blocks where the file
// systems can, else copied by the kernel, else read and written.
bool copy_bytes(int from, int to, uint64_t size) {
  if (ioctl(to, FICLONE, from) == 0) return true;
  loff_t in = 0, out = 0;
  while (static_cast<uint64_t>(in) < size) {
    ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(size - in), 0);
    if (n > 0) continue;
    if (n == 0) return true;  // cut short meanwhile: the check before the switch tells
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t got = pread(from, buffer.data(), buffer.size(), in);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      for (ssize_t put = 0; put < got;) {
        ssize_t w = pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), out);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += w;
        out += w;
      }
      in += got;
    }
  }
  return true;
}

}  // namespace

bool copy_as_backup(const File& old_file, const FileStatus& old_status, File& copy) {
  if (injected_failure(ENOSPC)) return false;
  int from = fd_of(old_file.handle_);
  int fd = fd_of(copy.handle_);
  if (!copy_bytes(from, fd, old_status.size)) return false;
  // Owner first, since a change of owner clears set-user-ID bits.
  if (fchown(fd, old_status.owner, old_status.group) != 0) {
    (void)!fchown(fd, static_cast<uid_t>(-1), old_status.group);
  }
  // As far as the backup's file system keeps them.
  std::vector<char> names, value;
  if (list_attributes(from, names)) {
    for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
      const char* name = names.data() + at;
      if (get_attribute(from, name, value)) {
        (void)fsetxattr(fd, name, value.data(), value.size(), 0);
      }
    }
  }
  if (fchmod(fd, old_status.mode & 07777) != 0) return false;
  struct stat st {};
  if (fstat(from, &st) != 0) return false;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(fd, times) == 0;
}

bool real_folder(const std::string& directory_part, std::string& real) {
  if (injected_failure()) return false;
  char* resolved = realpath(directory_part.empty() ? "." : directory_part.c_str(), nullptr);
  if (resolved == nullptr) return false;
  real = resolved;
  free(resolved);
  return true;
}

std::string below_backup_folder(const std::string& real) {
  size_t start = real.find_first_not_of('/');
  return start == std::string::npos ? std::string() : real.substr(start);
}

bool absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string joined_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool writable_folder(const std::string& path) {
  if (injected_failure()) return false;
  struct stat st {};
  // AT_EACCESS: as the user the process acts as; a read-only mount fails too.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// --- The process ----------------------------------------------------------

// Asked once: the process never changes whom it acts for.
uid_t the_effective_user() {
  static const uid_t user = geteuid();
  return user;
}

uint32_t effective_user() { return the_effective_user(); }

bool acts_for_every_owner() { return the_effective_user() == 0; }

uint64_t shortages_here() { return shortages; }

void pause_milliseconds(unsigned milliseconds) {
  struct timespec t {};
  t.tv_sec = milliseconds / 1000;
  t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::vector<Argument> command_line(int argc, char** argv) {
  std::vector<Argument> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back({argv[i], argv[i]});
  return arguments;
}

File standard_input() {
  if (injected_failure()) return File(counted(-1));
  return File(counted(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)));
}

// A name is the bytes it is made of, whatever they look like.
bool list_encoding(const char*, size_t, bool, char, ListEncoding& encoding, size_t& mark) {
  encoding = ListEncoding::BYTES;
  mark = 0;
  return true;
}

Argument list_name(const std::string& bytes, ListEncoding) { return {bytes, bytes}; }

bool list_lines_end_in_cr_lf() { return false; }

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool thread_usage(uint64_t& processor_nanoseconds, uint64_t& waits) {
  struct rusage usage {};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
  auto nanoseconds = [](const struct timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
  };
  processor_nanoseconds = nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
  waits = static_cast<uint64_t>(usage.ru_nvcsw);
  return true;
}

uint64_t address_space_left() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NO_LIMIT;
  // The first number of statm: the pages of the address space in use.
  int fd = counted(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return 0;
  char text[64] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  uint64_t used = strtoull(text, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return used < limit.rlim_cur ? limit.rlim_cur - used : 0;
}

void share_the_heap_among_threads() { mallopt(M_ARENA_MAX, 1); }

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

void* run_thread(void* start) {
  ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.argument);
  return nullptr;
}

}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(intptr_t), "a thread's handle fits its field");

Thread::~Thread() { join(); }

bool Thread::start(void (*body)(void*), void* argument, size_t stack_size) {
  if (started_ || injected_failure(EAGAIN)) return false;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  if (stack_size > 0) {
    size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stack_size > least ? stack_size : least);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, run_thread, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    return false;
  }
  handle_ = 0;
  memcpy(&handle_, &thread, sizeof thread);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  pthread_t thread;
  memcpy(&thread, &handle_, sizeof thread);
  pthread_join(thread, nullptr);
  started_ = false;
}

void write_standard_output(const char* data, size_t size) {
  write_standard_output_bytes(data, size);
}

std::string forward_slashes(const std::string& path) { return path; }

void write_standard_output_bytes(const char* data, size_t size) {
  if (injected_failure()) return;
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

// The asynchronous signals whose default ends the process and that a
// handler may catch: each removes the registered temporaries first, and the
// switch holds each back. Not SIGPIPE and SIGXFSZ, which are ignored (a
// failing write is a message), nor SIGBUS, which the mapping guard takes, nor
// the signals of a fault in the program itself (SIGSEGV, SIGABRT, ...).
constexpr int FIXED_CLEANUP_SIGNALS[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGIO,
#ifdef SIGSTKFLT  // not on every architecture
    SIGSTKFLT,
#endif
};

// Every cleanup signal: the fixed ones and the real-time range, whose
// bounds the C library decides at run time.
sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : FIXED_CLEANUP_SIGNALS) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// The cleanup signals that were not ignored when the process started: the
// others stay ignored. Once the handlers are in place, an ignored signal
// is one of them still ignored.
sigset_t handled_signal_set() {
  sigset_t set = cleanup_signal_set();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) != 1) continue;
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigdelset(&set, s);
  }
  return set;
}

// A temporary for each worker of a list run, and room to spare.
constexpr int CLEANUP_SLOTS = 128;

// The names registered are the temporaries' (".klammerer.XXXXXX"), kept
// in the slot itself: registering allocates nothing, so it cannot fail
// once the name exists.
constexpr size_t CLEANUP_NAME_SIZE = 32;

// Read by the signal handler: the directory and a NUL-terminated copy of
// the name. A slot is claimed (taken) before its directory and name are
// written and it is published (used), so that threads register without a
// lock between them; only registration sets `used` and only unregistration
// clears it, each with the signals held back.
struct CleanupSlot {
  std::atomic<bool> taken{false};
  std::atomic<bool> used{false};
  int directory = -1;
  char name[CLEANUP_NAME_SIZE];
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the slots");
CleanupSlot cleanup_slots[CLEANUP_SLOTS];

void remove_registered() {
  for (CleanupSlot& slot : cleanup_slots) {
    if (slot.used.load()) unlinkat(slot.directory, slot.name, 0);
  }
}

void remove_and_die(int signal_number) {
  remove_registered();
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_cleanup_handlers() {
  sigset_t set = cleanup_signal_set();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) != 1) continue;
    struct sigaction old_action {};
    if (sigaction(s, nullptr, &old_action) != 0) continue;
    // A signal that was ignored when we started (nohup) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    action.sa_mask = set;
    sigaction(s, &action, nullptr);
  }
}

// While the signals go to a thread of their own: the holds under way, and
// whether the cleanup has begun. A hold is one atomic step each way, so
// that the workers' holds do not wait for each other: a holder counts
// itself in and then looks for the cleanup, the cleanup marks itself and
// then looks at the count, so that one of the two always sees the other.
std::atomic<bool> signals_on_a_thread{false};
std::atomic<int> holds{0};
std::atomic<bool> cleaning{false};
// A thread's own holds nest: only the outermost one blocks the signals or
// counts itself in.
thread_local int holds_here = 0;

// Once the cleanup has begun the process ends with the signal: a thread
// that would hold it back waits for that.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

// Takes only the signals it was given: a blocked signal stays pending
// even where it is ignored, and sigwait would take that one too.
void take_signals(const sigset_t& set) {
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  cleaning.store(true);
  // A hold lasts a few system calls: the switch of one page.
  while (holds.load() != 0) {
    struct timespec pause_for = {0, 100000};
    nanosleep(&pause_for, nullptr);
  }
  remove_registered();
  ::signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

}  // namespace

int register_cleanup(const Directory& directory, const std::string& name) {
  if (injected_failure(ENOMEM)) return -1;
  if (name.size() >= CLEANUP_NAME_SIZE) return -1;
  SignalBlock block;
  for (CleanupSlot& slot : cleanup_slots) {
    bool free_slot = false;
    if (slot.taken.load(std::memory_order_relaxed) ||
        !slot.taken.compare_exchange_strong(free_slot, true)) {
      continue;
    }
    slot.directory = fd_of(directory.handle_);
    memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used.store(true);
    return static_cast<int>(&slot - cleanup_slots);
  }
  return -1;
}

void unregister_cleanup(int slot) {
  if (slot < 0 || slot >= CLEANUP_SLOTS) return;
  SignalBlock block;
  cleanup_slots[slot].used.store(false);
  cleanup_slots[slot].taken.store(false);
}

static_assert(sizeof(sigset_t) <= 128, "SignalBlock keeps the old mask inline");

SignalBlock::SignalBlock() {
  // An outer hold of this thread holds the signals back already.
  if (holds_here++ > 0) return;
  outermost_ = true;
  if (!signals_on_a_thread.load()) {
    sigset_t set = cleanup_signal_set();
    sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
    return;
  }
  shared_ = true;
  holds.fetch_add(1);
  if (cleaning.load()) {
    holds.fetch_sub(1);
    wait_for_the_end();
  }
}

SignalBlock::~SignalBlock() {
  --holds_here;
  if (!outermost_) return;
  if (!shared_) {
    sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
    return;
  }
  holds.fetch_sub(1);
}

bool take_signals_on_a_thread() {
  if (signals_on_a_thread.load()) return true;
  if (injected_failure(EAGAIN)) return false;
  // Read by the thread for as long as the process lives.
  static sigset_t handled;
  handled = handled_signal_set();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &handled, &before);
  // It needs next to no stack: not the system's default of 8 MiB of the
  // address space.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attributes, least > 64 * 1024 ? least : 64 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        take_signals(handled);
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  pthread_detach(thread);
  signals_on_a_thread.store(true);
  return true;
}

// The free heap kept for the next page's buffers (bytes).
constexpr int HEAP_KEPT = 8 << 20;

void start_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  install_cleanup_handlers();
  // A page's buffers (a few hundred KiB, see page_reader.h) are freed at
  // the end of its run and taken again by the next: they stay in the heap
  // instead of being given back and asked for again with every page. What
  // a buffer never touches costs no memory.
  mallopt(M_MMAP_THRESHOLD, HEAP_KEPT / 2);
  mallopt(M_TRIM_THRESHOLD, HEAP_KEPT);
}

}  // namespace klammerer::platform
