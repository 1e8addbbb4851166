#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "patch/platform.h"

namespace klammerer::platform {

int create_temp_in_dir(const std::string& dir, std::string& path) {
  std::string pattern = dir + ".klammerer.XXXXXX";
  // mkstemp opens with O_CREAT | O_EXCL: a planted symbolic link makes it
  // fail and try another name instead of following the link.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) path = pattern;
  return fd;
}

static std::string temp_directory() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

int create_anonymous_temp_file() {
  std::string dir = temp_directory();
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string path;
  fd = create_temp_in_dir(dir + "/", path);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

int open_for_reading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Back to blocking reads; O_NONBLOCK only kept the open from hanging.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lock_file(const std::string& path, bool exclusive) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
  return fd;
}

bool copy_mode_and_owner(int fd, const struct stat& old_file) {
  // Owner and group are kept where the process may set them; a user who
  // cannot give files away still keeps the group if it is one of theirs.
  if (fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
    (void)!fchown(fd, static_cast<uid_t>(-1), old_file.st_gid);
  }
  return fchmod(fd, old_file.st_mode & 07777) == 0;
}

bool set_file_times(int fd, const struct timespec& time) {
  struct timespec times[2] = {time, time};
  return futimens(fd, times) == 0;
}

bool link_file(const std::string& from, const std::string& to) {
  return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int CLEANUP_SLOTS = 4;

// Read by the signal handler: plain pointers to NUL-terminated copies that
// stay alive until the slot is cleared.
char* volatile cleanup_paths[CLEANUP_SLOTS];

void remove_and_die(int signal_number) {
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    char* path = cleanup_paths[i];
    if (path != nullptr) unlink(path);
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t cleanup_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
  return set;
}

}  // namespace

void install_cleanup_handlers() {
  for (int s : CLEANUP_SIGNALS) {
    struct sigaction old_action {};
    sigaction(s, nullptr, &old_action);
    // A signal that was ignored when we started (nohup) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    action.sa_mask = cleanup_set();
    sigaction(s, &action, nullptr);
  }
}

int register_cleanup(const std::string& path) {
  char* copy = strdup(path.c_str());
  if (copy == nullptr) return -1;
  SignalBlock block;
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    if (cleanup_paths[i] == nullptr) {
      cleanup_paths[i] = copy;
      return i;
    }
  }
  free(copy);
  return -1;
}

void unregister_cleanup(int slot) {
  if (slot < 0 || slot >= CLEANUP_SLOTS) return;
  char* copy;
  {
    SignalBlock block;
    copy = cleanup_paths[slot];
    cleanup_paths[slot] = nullptr;
  }
  free(copy);
}

static_assert(sizeof(sigset_t) <= 128, "SignalBlock keeps the old mask inline");

SignalBlock::SignalBlock() {
  sigset_t set = cleanup_set();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

SignalBlock::~SignalBlock() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace klammerer::platform

namespace klammerer::platform {

bool can_open_for_update(const char* path) {
  // O_NONBLOCK: a FIFO must not hang the check; it is refused later.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace klammerer::platform
