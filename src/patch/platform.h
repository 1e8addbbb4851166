// The few calls that depend on the operating system. Everything else in the
// program is portable C++; a port replaces this header's implementation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace klammerer::platform {

// Creates a new file in `dir` (a path prefix ending in "/" or empty for the
// current directory) with a unique name ".klammerer.XXXXXX", exclusively and
// never through a symbolic link. Returns the descriptor and sets `path`, or
// -1 with errno set.
int create_temp_in_dir(const std::string& dir, std::string& path);

// A private scratch file in the system's temporary directory that has no
// name: nobody else can open it and it disappears with the descriptor.
int create_anonymous_temp_file();

// Opens a file for reading without blocking on a FIFO; -1 with errno.
int open_for_reading(const std::string& path);

bool same_file(const struct stat& a, const struct stat& b);

// An advisory lock on the file behind `path`, held until the returned
// descriptor is closed; -1 when the file cannot be opened.
int lock_file(const std::string& path, bool exclusive);

// Gives the new file the permission bits of the old one, and its owner and
// group as far as the process may set them. Call it after the last write:
// writing clears set-user-ID bits.
bool copy_mode_and_owner(int fd, const struct stat& old_file);

bool set_file_times(int fd, const struct timespec& time);

// Creates `to` as a further name of `from` (a symbolic link itself, not its
// target). Fails with errno EEXIST, EPERM, ... as link(2) does.
bool link_file(const std::string& from, const std::string& to);
bool rename_file(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);

// While a temporary file exists, SIGINT, SIGTERM, SIGHUP and SIGQUIT remove
// it before the process dies of the signal. Register returns a slot.
void install_cleanup_handlers();
int register_cleanup(const std::string& path);
void unregister_cleanup(int slot);

// Blocks the cleanup signals for the life of the object, so that a run of
// renames is not cut in the middle; a pending signal strikes afterwards.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  alignas(16) unsigned char saved_[128];
};

// Makes sure descriptors 0, 1 and 2 are open, so that a file opened later can
// never land on standard output; ignores SIGPIPE and SIGXFSZ so that a
// failing write returns an error instead of killing the process.
void prepare_process();

}  // namespace klammerer::platform

namespace klammerer::platform {

// True when the file can be opened for reading and writing as it is: it
// exists, is not a directory and the process may write it.
bool can_open_for_update(const char* path);

}  // namespace klammerer::platform
