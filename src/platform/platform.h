// Everything the program asks of the operating system, in the program's own
// types. platform_posix.cc and mapping_posix.cc implement it for Linux;
// nothing outside this folder includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/list_encoding.h"
#include "platform/outcome.h"

namespace klammerer::platform {

// A point in time with the fraction of a second the file system keeps.
struct FileTime {
  int64_t seconds = 0;  // since 1970-01-01 00:00 UTC
  uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What tells two files apart: device and inode, or volume and file index.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
  FileIdentity identity;
  uint64_t size = 0;
  FileTime modified;
  FileTime changed;    // the last change of content or status
  uint64_t links = 0;  // the number of names the file has
  bool regular = false;
  bool directory = false;
  bool pipe = false;
  bool symbolic_link = false;  // only from a status that does not follow links
  bool null_device = false;    // the system's empty device (/dev/null)
  // The permission bits and the owner as the system keeps them.
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// One piece of a gathered write.
struct Piece {
  const char* data;
  size_t size;
};

// What became of a request to share a range of one file's blocks with
// another instead of copying them.
enum class CloneResult {
  DONE,
  UNSUPPORTED,  // not here: the file system, the pair of files (another
                // mount) or the system (a filter of system calls) shares none
  INVALID,      // the range refused: not on block boundaries, or beyond
                // the source's end (the source was cut short)
  FAILED,       // anything else: no space, an I/O error, a file-size limit
};

// An open file; closed once, by close() or the destructor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ != INVALID; }

  // Reads at the current position: the bytes stored, 0 at the end, -1 on
  // failure. An interrupted call is retried.
  long read(char* data, size_t size);
  long read_at(uint64_t offset, char* data, size_t size);

  // Writes every byte, retrying short and interrupted writes. A failure
  // answers `failure`; bytes that could not even be read from memory (a
  // mapping of a page cut short meanwhile) answer SOURCE_UNREADABLE.
  Outcome write_all(const char* data, size_t size, Outcome failure);
  Outcome write_all_at(uint64_t offset, const char* data, size_t size, Outcome failure);
  // The same for pieces that lie in different places; `pieces` is used up.
  Outcome write_pieces(Piece* pieces, int count, Outcome failure);

  bool truncate(uint64_t size);
  // The unit in which the file's file system shares blocks between files
  // (its block size), or 0 where that is unknown or it shares none.
  size_t block_size() const;
  // Makes `length` bytes at `offset` of this file the bytes at
  // `source_offset` of `source`, by sharing the source's blocks where the
  // file system can, and moves the position to the end of them, as a write
  // would. Offsets and length are multiples of block_size().
  CloneResult clone_from(const File& source, uint64_t source_offset, uint64_t offset,
                         uint64_t length);
  bool status(FileStatus& status) const;
  bool position(uint64_t& offset) const;
  bool seek(uint64_t offset);
  // Takes the program's own lock on the file without waiting: a lock that
  // users do not take on their files (not flock, and a byte far beyond any
  // real size; on Windows a named mutex of the file's identity, which
  // Directory::open_for_update takes already), held until the file is
  // closed. PEER: another run of the program holds it (another thread's
  // run too), a write lock of the turn's byte alone, which only a user who
  // may write the file can take; STRANGER: any other lock covers it (lockf,
  // an open-file-description lock on the whole file, a read lock, which a
  // user who may only read the file can take); UNAVAILABLE: the file or
  // its file system takes no such lock (opened read-only, say).
  enum class Turn { TAKEN, PEER, STRANGER, UNAVAILABLE };
  Turn try_take_turn();
  // Lets a rename replace the file while the turn stays held until close().
  // A POSIX system replaces an open file: nothing to do. Windows refuses to
  // rename onto a file that any handle holds open: the handle is closed, and
  // the file can no longer be read or written through this object.
  void allow_replacement();
  // Checked close: false when the system reports a failed write late.
  bool close();

 private:
  friend class Directory;
  friend class Mapping;
  friend File open_for_reading(const std::string& path);
  friend File open_pipe_for_reading(const std::string& path);
  friend File create_scratch_file();
  friend File standard_output();
  friend File standard_input();
  friend bool copy_attributes(const File&, const FileStatus&, File&, const std::string&);
  friend bool set_times(File&, FileTime);
  friend bool copy_as_backup(const File&, const FileStatus&, File&);

  static constexpr intptr_t INVALID = -1;
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = INVALID;  // a descriptor, or a HANDLE
  intptr_t turn_ = INVALID;    // the turn where it is no lock on the file
};

// What became of an operation on a name.
enum class NameResult {
  DONE,
  TAKEN,        // the new name exists already
  MISSING,      // the old name does not exist
  BUSY,         // another program holds the file open so that it cannot get
                // or lose a name now
  REFUSED,      // anything else: no right, no links on this file system, ...
  UNSUPPORTED,  // the file system (or the system) cannot do this at all
  ELSEWHERE,    // a link between folders on two file systems
};

// The directory that holds a page. Every name given to it is one name in
// that directory, and every call goes to the directory that was opened,
// whatever is renamed meanwhile; so names stay short whatever the length
// of the path.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The directory part of `path` ("" or "dir/"); false when it cannot be
  // opened.
  bool open(const std::string& directory_part);
  bool is_open() const { return handle_ != File::INVALID; }

  File open_for_reading(const std::string& name) const;
  // For reading and writing (which the program's lock needs); the program
  // itself only reads through it. On Windows the open waits for a peer's
  // turn on the file and takes it (try_take_turn() then finds it taken): a
  // run that waited with the page open would keep the run before it from
  // putting its new page in place, as Windows renames onto no open file.
  // It waits for as long as the name moves on to newer files (peers
  // finishing their runs) or the holder has the file open for writing (a
  // peer at work); a holder that shows neither for `patience` milliseconds,
  // nor at a second look half of that later, is taken for another program,
  // and the file is opened without the turn. POSIX opens at once and
  // ignores it.
  File open_for_update(const std::string& name, unsigned patience) const;
  // A new file ".klammerer.XXXXXX", made exclusively (never through a
  // planted link), readable by its owner only until its mode is set.
  File create_temporary(std::string& name) const;
  // A further name for `from` (a symbolic link itself, not its target),
  // made under the temporaries' pattern.
  NameResult link_to_temporary_name(const std::string& from, std::string& name) const;
  // A further name for `from` in the folder `to`, made under the
  // temporaries' pattern there; ELSEWHERE when `to` is on another file
  // system (as the link itself answers: bind mounts share a device).
  NameResult link_into(const std::string& from, const Directory& to, std::string& name) const;
  // A new symbolic link to `target`, made under the temporaries' pattern.
  NameResult symbolic_link_to_temporary_name(const std::string& target, std::string& name) const;
  // What the symbolic link at `name` holds.
  bool read_link(const std::string& name, std::string& target) const;
  // Opens the folder `relative` below the folder `base`, walking it one
  // name at a time and never through a symbolic link; every folder on the
  // way below `base` must belong to the user. Given `make`, the folders
  // missing are made for the user alone (mode 0700). Answers MISSING when
  // one is missing and `make` is not given (nothing is open then), REFUSED
  // for a link, another user's folder or any failure, DONE when open.
  NameResult open_below(const std::string& base, const std::string& relative, bool make);
  // Moves `from` to a new name under the temporaries' pattern, never onto a
  // name that exists.
  NameResult rename_to_temporary_name(const std::string& from, std::string& name) const;
  NameResult rename(const std::string& from, const std::string& to) const;
  // Whether a rename can put another file at `name` now. POSIX replaces
  // open files: DONE, without a call. Windows renames onto no file that
  // another program holds open, whatever that one shares: an open that
  // shares nothing finds out, tried again for about a second as renames
  // are; BUSY while the file stays held.
  NameResult may_replace(const std::string& name) const;
  // Swaps the files of two names that both exist, in one step: nobody sees
  // either name missing or holding anything else meanwhile. UNSUPPORTED
  // where the file system has no such swap.
  NameResult exchange(const std::string& first, const std::string& second) const;
  // An empty file of that name, made only where no name of it exists
  // (never through a planted link): DONE, TAKEN where one exists.
  NameResult create_exclusive(const std::string& name) const;
  // True when the name is gone, also when it was never there.
  bool remove(const std::string& name) const;
  // Follows a symbolic link at `name` only when `follow` is set.
  bool status_of(const std::string& name, FileStatus& status, bool follow) const;
  // The status of the directory itself.
  bool status(FileStatus& status) const;

 private:
  friend int register_cleanup(const Directory& directory, const std::string& name);
  intptr_t handle_ = File::INVALID;
};

// Where a path's own file name starts: after its last directory separator
// (every one the system has), or after a drive prefix.
size_t name_start(const std::string& path);
// A name in a folder as the file system compares names there: equal for
// two names of one file. POSIX names are bytes; Windows names that differ
// in case alone name one file, so there the name is in upper case.
std::string compared_name(const std::string& name);

File open_for_reading(const std::string& path);
// Opens a pipe as `cat` does: a named pipe waits for its writer.
File open_pipe_for_reading(const std::string& path);
// True when the file can be opened for reading and writing as it is. Only
// a regular file is opened to find out; anything else is judged from its
// status and the access rights, so that a named pipe's waiting writer and
// a device never see an open.
bool can_open_for_update(const std::string& path);
// The status of the file a path names, through symbolic links.
bool status_of(const std::string& path, FileStatus& status);
// The identity of the folder that a path's directory part names ("" the
// current one), through symbolic links.
bool folder_identity(const std::string& directory_part, FileIdentity& identity);
// The status of what a path names itself: a symbolic link is not followed.
bool link_status_of(const std::string& path, FileStatus& status);
// What the symbolic link at `path` holds; false when it is none.
bool link_target(const std::string& path, std::string& target);

// A private scratch file without a name in the system's temporary
// directory: nobody else can open it, and it is gone with its handle.
File create_scratch_file();

// Gives the new page what the old one had besides its bytes: owner and
// group as far as the process may set them, every extended attribute (the
// access ACL among them) and the permission bits, so that mode and ACL mask
// are exactly the old ones. An attribute the process may not set is left
// out only when the old file belongs to another user; otherwise that is a
// failure. Call it after the last write, since writing clears set-user-ID
// bits and file capabilities. `folder` is the directory part the new file
// was made in ("" or "dir/"): what a new file there gets from its folder
// (an ACL from a default one, its group) is asked once for each folder of
// a run, so that a step that would change nothing is left out.
bool copy_attributes(const File& old_file, const FileStatus& old_status, File& new_file,
                     const std::string& folder);
// Sets the access and the modification time.
bool set_times(File& file, FileTime time);
// Makes `copy` a backup of `old_file` on another file system: the same
// bytes (its blocks shared where the file systems can, else copied by the
// system), owner, group, mode, access and modification time, and the
// extended attributes that the copy's file system keeps.
bool copy_as_backup(const File& old_file, const FileStatus& old_status, File& copy);

// The folder of a page as the system resolves it: an absolute path
// without links, "." or ".." ("" or "dir/" as in Directory::open).
bool real_folder(const std::string& directory_part, std::string& real);
// The path below a backup folder for a page's real folder: the path
// without its root ("/srv/site" -> "srv/site"; on Windows "C:\www" ->
// "C\www", a UNC path "UNC\server\share\...").
std::string below_backup_folder(const std::string& real);
// Whether `path` names a file from the root ("/..."; on Windows with a
// drive or a server).
bool absolute_path(const std::string& path);
// `folder` and `name` joined with the system's separator.
std::string joined_path(const std::string& folder, const std::string& name);
// Whether `path` is a folder that the user may make files in.
bool writable_folder(const std::string& path);

// A read-only view of part of a file, for reading once from start to end.
// When the file is cut short under it, zeros stand in for the lost bytes
// and lost() turns true, instead of the process dying.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // `offset` is a multiple of granularity(). The pages are read in as
  // they are first touched, or all at once after read_in().
  bool map(const File& file, uint64_t offset, size_t length);
  void read_in();
  bool is_mapped() const { return base_ != nullptr; }
  const char* data() const { return base_; }
  size_t size() const { return size_; }
  bool lost() const;
  // The first `size` bytes are done with; the system may drop their pages.
  void done_with(size_t size);
  void unmap();

  static size_t granularity();

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t dropped_ = 0;
  int guard_ = -1;
};

// The arguments of the command line: each as the bytes a C main() gets,
// and as the file name the platform opens when it names a file.
struct Argument {
  std::string text;
  std::string path;
};
std::vector<Argument> command_line(int argc, char** argv);

// How many calls of the calling thread so far failed for want of file
// descriptors or memory (EMFILE, ENFILE, ENOMEM) rather than for what the
// file is: a caller that compares the count before and after a failure
// tells an existing file that could not be opened from one that is not
// there, and a list run a page that only lacked what the pages beside it
// held.
uint64_t shortages_here();

// The user the process acts as, and whether that user may act on every
// file whoever owns it (root).
uint32_t effective_user();
bool acts_for_every_owner();

// Standard input as a file of its own (a second handle), or a closed file.
File standard_input();

// What the first bytes of a list tell of its names (see list_encoding.h):
// false while they could still be the start of a byte order mark (or of
// UTF-16 without one) and more may come; else the encoding, and in `mark`
// the length of the mark to skip. `separator` ends a name. Always BYTES on
// POSIX, whose names are bytes.
bool list_encoding(const char* start, size_t size, bool at_end, char separator,
                   ListEncoding& encoding, size_t& mark);
// A name as it stands in the list, made into the argument a command line
// would have given for it. A NUL stays in it: no file has such a name.
Argument list_name(const std::string& bytes, ListEncoding encoding);
// Whether a CR before the LF of a list line belongs to the line end, as
// it does in the text files of Windows.
bool list_lines_end_in_cr_lf();

// The processors the process may run on (its affinity mask); 1 at least.
unsigned processor_count();

// The processor time the calling thread has taken, in nanoseconds, and
// how often it has waited (given up its processor for something it
// asked, a read or a lock, rather than been made to); false where it
// cannot be told finely (Windows counts the time in clock ticks).
bool thread_usage(uint64_t& processor_nanoseconds, uint64_t& waits);

// The address space the process may still take under its limit (ulimit
// -v), or NO_LIMIT.
constexpr uint64_t NO_LIMIT = ~uint64_t{0};
uint64_t address_space_left();

// For a run on several threads, before any of them starts, where the
// address space is limited: they share the heap of the process instead of
// each taking a heap of its own (64 MiB of the address space each with the
// GNU C library, where a page's run allocates about 2 MiB), so that a
// limit that holds one run holds their pages too, and what one thread
// frees another can use. Without a limit each keeps its own, which spares
// them waiting for each other.
void share_the_heap_among_threads();

// A thread of the process. start() answers false when the system starts
// none; join() waits for its end. The thread starts with the signal mask
// of the thread that starts it, and with a stack of `stack_size` bytes (at
// least what the system allows; 0: the system's default).
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool start(void (*body)(void*), void* argument, size_t stack_size = 0);
  void join();

 private:
  intptr_t handle_ = 0;
  bool started_ = false;
};

// Sleeps; a cleanup signal still ends the process meanwhile.
void pause_milliseconds(unsigned milliseconds);

// Standard output, best effort: a closed or full output never fails a run.
// Text: on Windows a newline goes out as CR LF.
void write_standard_output(const char* data, size_t size);
// The same, byte for byte on every system.
void write_standard_output_bytes(const char* data, size_t size);

// The path with every directory separator of the system written as '/'.
std::string forward_slashes(const std::string& path);

// While a name is registered, the cleanup signals remove it before the
// process dies of them: every signal sent from outside whose default ends
// the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU,
// the real-time signals, ...), unless it was ignored at the start.
// Returns a slot, or -1.
int register_cleanup(const Directory& directory, const std::string& name);
void unregister_cleanup(int slot);

// Holds back the cleanup signals for its life, so that a run of renames is
// not cut in the middle; a pending signal strikes afterwards. Once the
// signals go to a thread of their own (take_signals_on_a_thread), the
// hold is for the whole process: the cleanup waits until no thread holds
// one, and no hold begins once the cleanup has begun.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  alignas(16) unsigned char saved_[128];
  bool shared_ = false;
  bool outermost_ = false;
};

// For a run on several threads, before any of them starts: the cleanup
// signals are blocked in the calling thread (and so in every thread it
// starts later), and a thread of their own takes them, removes every
// registered name once no SignalBlock is held, and ends the process with
// the signal. False when that thread cannot be started; nothing changed.
bool take_signals_on_a_thread();

// Once at the start: standard input, output and error are open (so that a
// file opened later never lands on them), a failing write returns an error
// instead of killing the process, and the cleanup signals are handled.
void start_process();

}  // namespace klammerer::platform
