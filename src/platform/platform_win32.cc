// The platform layer on the Windows API, wide-character calls throughout.
//
// Paths inside the program are UTF-8 (WTF-8 where a name is not valid
// UTF-16), as they come from the wide command line; every call gets the
// absolute "\\?\" form, so that a path of any length works whatever the
// machine's long-path policy. Files are handles, never C runtime
// descriptors, so nothing is ever translated on the way to a file.
#include <aclapi.h>
#include <process.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/utf8.h"
#include "platform/verbatim_path.h"

namespace klammerer::platform {

namespace {

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t handle_value(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

constexpr intptr_t NO_HANDLE = -1;  // File::INVALID, INVALID_HANDLE_VALUE
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// --- Names ------------------------------------------------------------------

// UTF-16 to UTF-8; a surrogate without its partner is encoded on its own
// (WTF-8), so that every name the system can have comes back unchanged.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    uint32_t c = static_cast<uint16_t>(*p);
    uint32_t next = static_cast<uint16_t>(p[1]);
    if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++p;
    }
    append_utf8(out, c);
  }
  return out;
}

// The inverse of narrow(); a byte that starts no sequence becomes U+FFFD.
std::wstring widen(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool whole = length > 0 && i + length <= text.size();
    for (int k = 1; whole && k < length; ++k) {
      unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) whole = false;
      c = (c << 6) | (t & 0x3F);
    }
    if (!whole) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

// The bytes of the ANSI code page, as a plain main() gets its arguments.
std::string ansi(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring current_folder() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::wstring();
  std::wstring folder(size, L'\0');
  DWORD n = GetCurrentDirectoryW(size, folder.data());
  if (n == 0 || n >= size) return std::wstring();
  folder.resize(n);
  return folder;
}

// The system keeps a drive's current folder in the hidden variable "=D:".
std::wstring current_folder_of_drive(wchar_t drive) {
  const wchar_t name[] = {L'=', drive, L':', L'\0'};
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::wstring() : std::wstring(buffer, n);
}

// The absolute "\\?\" form of a path, every name as written (see
// verbatim_path()); empty when the path names nothing. Never
// GetFullPathNameW: it makes "nul.txt" the device and drops trailing
// dots, while the page's folder and the page are opened verbatim.
std::wstring long_path(const std::wstring& path) {
  return verbatim_path(path, {current_folder(), current_folder_of_drive});
}

std::wstring native(const std::string& path) {
  // A NUL (from a list) ends a name for the system: such a name is none.
  if (path.find('\0') != std::string::npos) return std::wstring();
  return long_path(widen(path));
}

// --- Status -----------------------------------------------------------------

constexpr int64_t TICKS_PER_SECOND = 10000000;  // FILETIME counts 100 ns
constexpr int64_t TICKS_TO_1970 = 116444736000000000LL;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

FileTime time_of_ticks(int64_t ticks) {
  int64_t since_1970 = ticks - TICKS_TO_1970;
  int64_t seconds = floor_div(since_1970, TICKS_PER_SECOND);
  int64_t rest = since_1970 - seconds * TICKS_PER_SECOND;
  return {seconds, static_cast<uint32_t>(rest * 100)};
}

int64_t ticks_of(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// False for a time that the file system cannot hold: before 1601, or so
// late that it means something else to SetFileTime.
bool filetime_of(const FileTime& time, FILETIME& out) {
  constexpr int64_t MAX_SECONDS = (INT64_MAX - TICKS_TO_1970) / TICKS_PER_SECOND - 1;
  if (time.seconds > MAX_SECONDS || time.seconds < -TICKS_TO_1970 / TICKS_PER_SECOND) return false;
  int64_t ticks = time.seconds * TICKS_PER_SECOND + time.nanoseconds / 100 + TICKS_TO_1970;
  if (ticks <= 0) return false;
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return true;
}

// The device a handle is on says whether it is NUL, Windows' empty device,
// whatever name it was opened by ("nul", "\\.\NUL", "\\?\NUL").
bool is_null_device(HANDLE handle) {
  struct IoStatus {
    void* status;
    ULONG_PTR information;
  };
  struct DeviceInformation {
    ULONG type;
    ULONG characteristics;
  };
  using Query = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  static const Query query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found =
        ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryVolumeInformationFile") : nullptr;
    return reinterpret_cast<Query>(reinterpret_cast<void*>(found));
  }();
  constexpr int DEVICE_INFORMATION_CLASS = 4;  // FileFsDeviceInformation
  constexpr ULONG NULL_DEVICE_TYPE = 0x15;     // FILE_DEVICE_NULL
  IoStatus io{};
  DeviceInformation device{};
  return query != nullptr &&
         query(handle, &io, &device, sizeof device, DEVICE_INFORMATION_CLASS) >= 0 &&
         device.type == NULL_DEVICE_TYPE;
}

bool fill_status(HANDLE handle, FileStatus& status) {
  status = FileStatus();
  DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    // A pipe or a device has no file information, only its kind.
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_CHAR) return false;
    status.pipe = type == FILE_TYPE_PIPE;
    status.null_device = type == FILE_TYPE_CHAR && is_null_device(handle);
    return true;
  }
  status.null_device = type == FILE_TYPE_CHAR && is_null_device(handle);
  status.identity = {info.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.modified = time_of_ticks(ticks_of(info.ftLastWriteTime));
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    status.changed = time_of_ticks(basic.ChangeTime.QuadPart);
  } else {
    status.changed = status.modified;
  }
  status.links = info.nNumberOfLinks;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.regular = !status.directory && type == FILE_TYPE_DISK;
  status.pipe = type == FILE_TYPE_PIPE;
  // No permission bits here: what a POSIX stat would show for the
  // attributes.
  status.mode = status.directory                                    ? 0755
                : (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444
                                                                    : 0644;
  return true;
}

bool status_by_path(const std::wstring& path, FileStatus& status, bool follow) {
  if (path.empty()) return false;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = fill_status(h, status);
  CloseHandle(h);
  return ok;
}

// An open for reading or writing, through the moment in which a run asks
// whether its page can be replaced by an open that shares nothing
// (Directory::may_replace): a sharing violation is tried again briefly.
HANDLE open_sharing_all(const std::wstring& path, DWORD access, DWORD flags) {
  if (path.empty()) return INVALID_HANDLE_VALUE;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 20 && h == INVALID_HANDLE_VALUE; ++attempt) {
    if (attempt > 0) Sleep(1);
    h = CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) break;
  }
  return h;
}

HANDLE open_reading(const std::wstring& path) {
  // Others may go on reading, writing and renaming the file, as on POSIX.
  return open_sharing_all(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

// --- New files --------------------------------------------------------------

// One generator for each thread, seeded once (see the POSIX side).
std::minstd_rand& seeded_random() {
  thread_local std::minstd_rand random = [] {
    std::random_device device;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::seed_seq seed{device(), static_cast<unsigned>(GetCurrentProcessId()),
                       static_cast<unsigned>(GetCurrentThreadId()),
                       static_cast<unsigned>(now.QuadPart),
                       static_cast<unsigned>(now.QuadPart >> 32)};
    return std::minstd_rand(seed);
  }();
  return random;
}

constexpr int ATTEMPTS = 100;

// A security descriptor that lets the current user alone at the scratch
// file. Null where it cannot be built: the file then gets its folder's
// default, as any new file does.
SECURITY_ATTRIBUTES* owner_only(bool inherited = false) {
  struct Built {
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_DESCRIPTOR descriptor{};
    std::vector<unsigned char> user;
    std::vector<unsigned char> acl;
    bool ok = false;
  };
  auto build = [](bool inheritable) {
    Built b;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return b;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    b.user.resize(size);
    bool have_user = size > 0 && GetTokenInformation(token, TokenUser, b.user.data(), size, &size);
    CloseHandle(token);
    if (!have_user) return b;
    PSID sid = reinterpret_cast<TOKEN_USER*>(b.user.data())->User.Sid;
    b.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(b.acl.data());
    b.ok = InitializeAcl(acl, static_cast<DWORD>(b.acl.size()), ACL_REVISION) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION,
                                 inheritable ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                                 FILE_ALL_ACCESS, sid) &&
           InitializeSecurityDescriptor(&b.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&b.descriptor, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&b.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    b.attributes.nLength = sizeof b.attributes;
    b.attributes.lpSecurityDescriptor = &b.descriptor;
    b.attributes.bInheritHandle = FALSE;
    return b;
  };
  // For a folder: what is made in it is the user's alone too.
  static Built file = build(false);
  static Built folder = build(true);
  Built& built = inherited ? folder : file;
  return built.ok ? &built.attributes : nullptr;
}

// Creates a new file under a fresh temporary name in `directory` (a path
// that ends in a backslash). CREATE_NEW never opens what is there already,
// a planted link included.
HANDLE create_new(const std::wstring& directory, DWORD share, DWORD flags,
                  SECURITY_ATTRIBUTES* security, std::string& name) {
  std::minstd_rand& random = seeded_random();
  // The name is in place before the file is made: nothing allocates after.
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    std::wstring path = directory + widen(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                           share, security, CREATE_NEW, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD error = GetLastError();
    // Access denied is also a name whose file is being deleted.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
        error != ERROR_ACCESS_DENIED) {
      break;
    }
  }
  name.clear();
  return INVALID_HANDLE_VALUE;
}

// --- Retries ----------------------------------------------------------------

// Another program that has a file open for a moment (a virus scanner, an
// indexer, a backup tool, an editor) makes a rename, a link or a removal
// fail with "access denied" or a sharing violation. Such a failure is
// tried again for about a second; one that cannot pass (a folder or a
// read-only file in the way) is not.
constexpr int RETRIES = 60;

bool in_the_way(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
}

template <class Call>
bool retrying(Call call, const std::wstring& target) {
  for (int attempt = 0;; ++attempt) {
    if (call()) return true;
    DWORD error = GetLastError();
    bool passing = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                   error == ERROR_LOCK_VIOLATION;
    if (!passing || attempt == RETRIES || in_the_way(target)) {
      SetLastError(error);
      return false;
    }
    Sleep(attempt < 10 ? 1 : 20);
  }
}

NameResult name_result(bool done) {
  if (done) return NameResult::DONE;
  switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION:
      return NameResult::BUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return NameResult::TAKEN;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return NameResult::MISSING;
    default:
      return NameResult::REFUSED;
  }
}

// --- Writes -----------------------------------------------------------------

constexpr size_t MAX_CALL = 1u << 30;  // one ReadFile or WriteFile at most

Outcome write_failure(Outcome failure) {
  // The bytes could not be read from memory: they were lent from a
  // mapping of the page, and the page went bad under it (Wine says so
  // with "invalid user buffer").
  DWORD error = GetLastError();
  bool unreadable =
      error == ERROR_NOACCESS || error == ERROR_SWAPERROR || error == ERROR_INVALID_USER_BUFFER;
  return unreadable ? Outcome::SOURCE_UNREADABLE : failure;
}

bool write_handle(HANDLE h, const char* data, size_t size, OVERLAPPED* at) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(size < MAX_CALL ? size : MAX_CALL);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, at)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
    if (at != nullptr) {
      uint64_t offset = ((static_cast<uint64_t>(at->OffsetHigh) << 32) | at->Offset) + written;
      at->Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
      at->OffsetHigh = static_cast<DWORD>(offset >> 32);
    }
  }
  return true;
}

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// --- Directories ------------------------------------------------------------

struct DirectoryState {
  HANDLE handle;
  std::wstring path;  // "\\?\...\" with its backslash
  bool current;       // opened for a path without a folder part
};

DirectoryState* state_of(intptr_t handle) { return reinterpret_cast<DirectoryState*>(handle); }

// The path of a name in the directory; empty, so that every call on it
// fails, when no directory is open.
std::wstring in_directory(intptr_t handle, const std::string& name) {
  if (handle == NO_HANDLE) return std::wstring();
  DirectoryState* state = state_of(handle);
  std::wstring wide = widen(name);
  // "NUL" alone is the device here as it is for a whole path.
  if (state->current && is_null_device_name(wide)) return NULL_DEVICE_PATH;
  return state->path + wide;
}

void close_directory(intptr_t handle) {
  if (handle == NO_HANDLE) return;
  DirectoryState* state = state_of(handle);
  CloseHandle(state->handle);
  delete state;
}

// --- Turns ------------------------------------------------------------------

std::wstring turn_name(const FileIdentity& file) {
  static const wchar_t DIGITS[] = L"0123456789abcdef";
  std::wstring name = L"Local\\klammerer-";
  for (int shift = 28; shift >= 0; shift -= 4) name += DIGITS[(file.device >> shift) & 15];
  name += L'-';
  for (int shift = 60; shift >= 0; shift -= 4) name += DIGITS[(file.index >> shift) & 15];
  return name;
}

// The turns this thread holds, by file. A mutex belongs to the thread that
// waited for it and is released on that thread (a worker's run opens and
// closes its page itself); a worker that ends holding one abandons it, and
// the next one to wait gets it. A file whose turn is not in the closing
// thread's list is not released there: that thread may hold the same
// mutex through a file of its own, which the release would give away.
struct HeldTurn {
  FileIdentity file;
  intptr_t mutex;
};
std::vector<HeldTurn>& held_turns() {
  thread_local std::vector<HeldTurn> turns;
  return turns;
}
bool turn_held_here(const FileIdentity& file) {
  for (const HeldTurn& t : held_turns()) {
    if (t.file == file) return true;
  }
  return false;
}
void hold_turn_here(const FileIdentity& file, intptr_t mutex) {
  held_turns().push_back({file, mutex});
}
// False when this thread holds no such turn.
bool let_go_of_turn_here(intptr_t mutex) {
  std::vector<HeldTurn>& turns = held_turns();
  for (size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].mutex == mutex) {
      turns.erase(turns.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

}  // namespace

// --- File -------------------------------------------------------------------

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), turn_(other.turn_) {
  other.handle_ = INVALID;
  other.turn_ = INVALID;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    turn_ = other.turn_;
    other.handle_ = INVALID;
    other.turn_ = INVALID;
  }
  return *this;
}

long File::read(char* data, size_t size) {
  DWORD chunk = static_cast<DWORD>(size < MAX_CALL ? size : MAX_CALL);
  DWORD got = 0;
  if (ReadFile(handle_of(handle_), data, chunk, &got, nullptr)) return static_cast<long>(got);
  DWORD error = GetLastError();
  // The writer of a pipe is gone: its end.
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
}

long File::read_at(uint64_t offset, char* data, size_t size) {
  DWORD chunk = static_cast<DWORD>(size < MAX_CALL ? size : MAX_CALL);
  DWORD got = 0;
  OVERLAPPED at = at_offset(offset);
  if (ReadFile(handle_of(handle_), data, chunk, &got, &at)) return static_cast<long>(got);
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

Outcome File::write_all(const char* data, size_t size, Outcome failure) {
  return write_handle(handle_of(handle_), data, size, nullptr) ? Outcome::OK
                                                               : write_failure(failure);
}

Outcome File::write_all_at(uint64_t offset, const char* data, size_t size, Outcome failure) {
  OVERLAPPED at = at_offset(offset);
  return write_handle(handle_of(handle_), data, size, &at) ? Outcome::OK : write_failure(failure);
}

Outcome File::write_pieces(Piece* pieces, int count, Outcome failure) {
  // No gathered write for ordinary files here; the writer hands over few
  // and large pieces.
  for (int i = 0; i < count; ++i) {
    if (!write_handle(handle_of(handle_), pieces[i].data, pieces[i].size, nullptr)) {
      return write_failure(failure);
    }
    pieces[i].size = 0;
  }
  return Outcome::OK;
}

bool File::truncate(uint64_t size) {
  HANDLE h = handle_of(handle_);
  LARGE_INTEGER zero{}, was{}, to{};
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h, zero, &was, FILE_CURRENT)) return false;
  bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  return ok;
}

// Block cloning (ReFS) is not done here: every range is written.
size_t File::block_size() const { return 0; }

CloneResult File::clone_from(const File&, uint64_t, uint64_t, uint64_t) {
  return CloneResult::UNSUPPORTED;
}

bool File::status(FileStatus& status) const { return fill_status(handle_of(handle_), status); }

bool File::position(uint64_t& offset) const {
  LARGE_INTEGER zero{}, at{};
  if (!SetFilePointerEx(handle_of(handle_), zero, &at, FILE_CURRENT)) return false;
  offset = static_cast<uint64_t>(at.QuadPart);
  return true;
}

bool File::seek(uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN) != 0;
}

File::Turn File::try_take_turn() {
  // The turn comes with the open for update (Directory::open_for_update),
  // which waits for it without the file open; a file opened otherwise has
  // none, as a POSIX file opened read-only has no lock.
  return turn_ != INVALID ? Turn::TAKEN : Turn::UNAVAILABLE;
}

void File::allow_replacement() {
  if (handle_ == INVALID) return;
  CloseHandle(handle_of(handle_));
  handle_ = INVALID;
}

bool File::close() {
  if (turn_ != INVALID) {
    HANDLE mutex = handle_of(turn_);
    if (let_go_of_turn_here(turn_)) ReleaseMutex(mutex);
    turn_ = INVALID;
    CloseHandle(mutex);
  }
  if (handle_ == INVALID) return true;
  HANDLE h = handle_of(handle_);
  handle_ = INVALID;
  return CloseHandle(h) != 0;
}

// --- Directory --------------------------------------------------------------

Directory::~Directory() { close_directory(handle_); }

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_) {
  other.handle_ = File::INVALID;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    close_directory(handle_);
    handle_ = other.handle_;
    other.handle_ = File::INVALID;
  }
  return *this;
}

bool Directory::open(const std::string& directory_part) {
  std::wstring path = native(directory_part.empty() ? std::string(".") : directory_part);
  if (path.empty()) return false;
  if (path.back() != L'\\') path += L'\\';
  // Without FILE_SHARE_DELETE: the folder cannot be renamed or removed
  // while the run works in it, so its path keeps naming it.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileStatus status;
  if (!fill_status(h, status) || !status.directory) {
    CloseHandle(h);
    return false;
  }
  close_directory(handle_);
  handle_ = reinterpret_cast<intptr_t>(new DirectoryState{h, path, directory_part.empty()});
  return true;
}

File Directory::open_for_reading(const std::string& name) const {
  return File(handle_value(open_reading(in_directory(handle_, name))));
}

namespace {

// Whether another handle has the file open for writing, as a run at work
// has its page: an open that shares reading and writing passes, and one
// that does not share writing fails. A handle that lets nobody read the
// file (which a user who may only read it can open) is none.
bool written_elsewhere(const std::wstring& path) {
  auto opens = [&](DWORD share) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  return opens(SHARE_ALL) && !opens(FILE_SHARE_READ | FILE_SHARE_DELETE) &&
         GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

File Directory::open_for_update(const std::string& name, unsigned patience) const {
  std::wstring path = in_directory(handle_, name);
  if (path.empty()) return File();
  auto open = [&] {
    return open_sharing_all(path, GENERIC_READ | GENERIC_WRITE,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  };
  // The open waits for a peer's turn on the file and takes it: a run that
  // waited with the page open would keep the run before it from putting
  // its new page in place, since Windows renames onto no open file. Any
  // program may take a mutex of that name, so a holder is waited for while
  // it shows a peer's work: each new file at the name is a peer that
  // finished, and a holder of the page for writing (which only a user who
  // may rewrite it can be) one at work; either starts the patience again.
  // A peer in its switch has let go of the page: an idle holder gets a
  // second look half a patience later before it is left. No count of
  // tries, so that any number of runs get their turns.
  FileIdentity waited_for;
  ULONGLONG since = 0;
  bool looked_idle = false;
  for (;;) {
    FileStatus named;
    if (!status_by_path(path, named, true) || !named.regular || turn_held_here(named.identity)) {
      break;
    }
    if (since == 0 || named.identity != waited_for) {
      waited_for = named.identity;
      since = GetTickCount64();
      looked_idle = false;
    }
    ULONGLONG waited = GetTickCount64() - since;
    if (waited >= patience) {
      bool working = written_elsewhere(path);
      if (!working && looked_idle) break;  // a holder that does nothing: not a peer
      looked_idle = !working;
      waited = working ? 0 : patience / 2;
      since = GetTickCount64() - waited;
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, turn_name(named.identity).c_str());
    if (mutex == nullptr) break;
    // Abandoned, the peer died, and the turn is ours.
    DWORD got = WaitForSingleObject(mutex, static_cast<DWORD>(patience - waited));
    if (got == WAIT_TIMEOUT) {
      CloseHandle(mutex);
      continue;  // the name may have moved on meanwhile; if not, that ends it
    }
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
      CloseHandle(mutex);
      break;
    }
    HANDLE h = open();
    FileStatus opened;
    if (h != INVALID_HANDLE_VALUE && fill_status(h, opened) && opened.identity == named.identity) {
      File file(handle_value(h));
      file.turn_ = handle_value(mutex);
      hold_turn_here(named.identity, file.turn_);
      return file;
    }
    DWORD error = GetLastError();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    // The file at the name now is in the switch of the run whose turn it
    // is, which opens it sharing nothing for a moment: it is looked at again.
    if (h == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION) {
      Sleep(1);
      continue;
    }
    if (h == INVALID_HANDLE_VALUE) return File();
    // The name went to another file meanwhile (the run before committed):
    // that one's turn.
    CloseHandle(h);
  }
  // No turn to be had: the file as it is, and try_take_turn() tells.
  return File(handle_value(open()));
}

File Directory::create_temporary(std::string& name) const {
  // FILE_SHARE_DELETE: the console handler removes it by name while it is
  // open. The folder's default access list, as any new file there gets:
  // the old page's goes onto it before the switch where it differs (see
  // copy_attributes()).
  if (handle_ == NO_HANDLE) return File();
  HANDLE h = create_new(state_of(handle_)->path, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        FILE_ATTRIBUTE_NORMAL, nullptr, name);
  return File(handle_value(h));
}

NameResult Directory::create_exclusive(const std::string& name) const {
  std::wstring path = in_directory(handle_, name);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name_result(false);
  CloseHandle(h);
  return NameResult::DONE;
}

NameResult Directory::link_to_temporary_name(const std::string& from, std::string& name) const {
  std::wstring existing = in_directory(handle_, from);
  // A name of a file that another program holds without sharing delete
  // cannot be removed again until it lets go: such a file gets none.
  bool removable = retrying(
      [&] {
        HANDLE h = CreateFileW(existing.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
      },
      existing);
  if (!removable) return name_result(false);
  std::minstd_rand& random = seeded_random();
  NameResult result = NameResult::REFUSED;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    std::wstring link = in_directory(handle_, name);
    result = name_result(retrying(
        [&] { return CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) != 0; }, existing));
    if (result != NameResult::TAKEN) break;
  }
  if (result != NameResult::DONE) name.clear();
  return result;
}

NameResult Directory::link_into(const std::string& from, const Directory& to,
                                std::string& name) const {
  std::wstring existing = in_directory(handle_, from);
  std::minstd_rand& random = seeded_random();
  NameResult result = NameResult::REFUSED;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // The name is the caller's before the link exists (see create_temporary).
    temporary_name(random, name);
    std::wstring link = in_directory(to.handle_, name);
    bool done = retrying(
        [&] { return CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) != 0; }, existing);
    if (!done && GetLastError() == ERROR_NOT_SAME_DEVICE) {
      name.clear();
      return NameResult::ELSEWHERE;
    }
    result = name_result(done);
    if (result == NameResult::DONE) return result;
    if (result != NameResult::TAKEN) break;
  }
  name.clear();
  return result;
}

NameResult Directory::symbolic_link_to_temporary_name(const std::string& target,
                                                      std::string& name) const {
  std::wstring to = widen(target);
  std::minstd_rand& random = seeded_random();
  NameResult result = NameResult::REFUSED;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    std::wstring link = in_directory(handle_, name);
    result = name_result(CreateSymbolicLinkW(link.c_str(), to.c_str(),
                                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0);
    if (result == NameResult::DONE) return result;
    if (result != NameResult::TAKEN) break;
  }
  name.clear();
  return result;
}

// A page that is a link is read as its target here (FileStatus never
// shows a link): there is no link to read.
bool Directory::read_link(const std::string&, std::string&) const { return false; }

NameResult Directory::open_below(const std::string& base, const std::string& relative, bool make) {
  std::string path = base;
  for (size_t at = 0; at <= relative.size();) {
    size_t end = relative.find_first_of("\\/", at);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    std::wstring wide = native(path);
    if (wide.empty()) return NameResult::REFUSED;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return NameResult::REFUSED;
      }
      if (!make) return NameResult::MISSING;
      // For the user alone; made meanwhile by another run: as it is.
      if (!CreateDirectoryW(wide.c_str(), owner_only(true)) &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        return NameResult::REFUSED;
      }
      attributes = GetFileAttributesW(wide.c_str());
    }
    // A junction or a link planted on the way is never gone through.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return NameResult::REFUSED;
    }
  }
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  return open(path) ? NameResult::DONE : NameResult::REFUSED;
}

NameResult Directory::rename_to_temporary_name(const std::string& from, std::string& name) const {
  std::wstring source = in_directory(handle_, from);
  std::minstd_rand& random = seeded_random();
  NameResult result = NameResult::REFUSED;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    temporary_name(random, name);
    std::wstring target = in_directory(handle_, name);
    // Without MOVEFILE_REPLACE_EXISTING: a name that is there stays.
    result = name_result(
        retrying([&] { return MoveFileExW(source.c_str(), target.c_str(), 0) != 0; }, source));
    if (result != NameResult::TAKEN) break;
  }
  if (result != NameResult::DONE) name.clear();
  return result;
}

NameResult Directory::rename(const std::string& from, const std::string& to) const {
  std::wstring source = in_directory(handle_, from);
  std::wstring target = in_directory(handle_, to);
  // No ReplaceFileW: it moves the old file onto the backup name first, so
  // that for a moment the name is empty, and it drops an earlier backup.
  return name_result(retrying(
      [&] { return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; },
      target));
}

NameResult Directory::may_replace(const std::string& name) const {
  std::wstring path = in_directory(handle_, name);
  // Sharing nothing, the open fails while any other handle reads, writes
  // or deletes the file, however it shares.
  return name_result(retrying(
      [&] {
        HANDLE h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
      },
      path));
}

// Windows swaps no two names: the switch takes the way of renames, checked
// before and after (see commit.cc). ReplaceFileW is no swap either: it
// moves the page to the backup name first, so that for a moment the name
// is empty, and drops an earlier backup.
NameResult Directory::exchange(const std::string&, const std::string&) const {
  return NameResult::UNSUPPORTED;
}

namespace {

// DeleteFileW refuses a read-only file. Its attribute is cleared through a
// handle, the name removed, and the attribute put back through the same
// handle where the file keeps other names (a page the name was a hard
// link of), or where the removal failed.
bool remove_read_only(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  bool cleared = false;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    DWORD rest = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
    cleared = SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
  }
  DWORD error = ERROR_ACCESS_DENIED;
  bool removed = cleared && DeleteFileW(path.c_str()) != 0;
  if (cleared && !removed) error = GetLastError();
  if (cleared && (!removed || info.nNumberOfLinks > 1)) {
    basic.FileAttributes = info.dwFileAttributes;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  CloseHandle(h);
  SetLastError(error);
  return removed;
}

}  // namespace

bool Directory::remove(const std::string& name) const {
  std::wstring path = in_directory(handle_, name);
  if (retrying([&] { return DeleteFileW(path.c_str()) != 0; }, path)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && remove_read_only(path)) return true;
  if (error == ERROR_ACCESS_DENIED) error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool Directory::status_of(const std::string& name, FileStatus& status, bool follow) const {
  return status_by_path(in_directory(handle_, name), status, follow);
}

bool Directory::status(FileStatus& status) const {
  if (handle_ == NO_HANDLE) return false;
  return fill_status(state_of(handle_)->handle, status);
}

// --- Paths and files by name ------------------------------------------------

size_t name_start(const std::string& path) {
  size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos) return separator + 1;
  // "C:index.html": the page in the current folder of drive C.
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? 2 : 0;
}

std::string compared_name(const std::string& name) {
  std::wstring wide = widen(name);
  if (wide.empty()) return name;
  int size = static_cast<int>(wide.size());
  std::wstring upper(wide.size(), L'\0');
  // Upper case as the invariant locale has it, whatever the user's: close
  // to the table of the file system, and a name folded that the file
  // system keeps apart only keeps two runs from going at once.
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), size, upper.data(),
                        size, nullptr, nullptr, 0);
  if (n != size) return name;
  return narrow(upper.c_str());
}

File open_for_reading(const std::string& path) {
  return File(handle_value(open_reading(native(path))));
}

File open_pipe_for_reading(const std::string& path) {
  // A named pipe's open does not wait for its writer here: a pipe that has
  // none yet is refused as missing, as Windows does.
  return File(handle_value(open_reading(native(path))));
}

bool can_open_for_update(const std::string& path) {
  std::wstring name = native(path);
  if (name.empty()) return false;
  HANDLE h = open_sharing_all(name, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool status_of(const std::string& path, FileStatus& status) {
  return status_by_path(native(path), status, true);
}

// Links are not told apart here yet: as through them.
bool link_status_of(const std::string& path, FileStatus& status) { return status_of(path, status); }

// Through a handle to the folder, as a run opens it: a path with "."
// appended names nothing in the "\\?\" form.
bool folder_identity(const std::string& directory_part, FileIdentity& identity) {
  std::wstring path = native(directory_part.empty() ? std::string(".") : directory_part);
  if (path.empty()) return false;
  if (path.back() != L'\\') path += L'\\';
  FileStatus status;
  if (!status_by_path(path, status, true) || !status.directory) return false;
  identity = status.identity;
  return true;
}

// Not yet looked at here: the turn order goes by the names as spelt.
bool link_target(const std::string&, std::string&) { return false; }

File create_scratch_file() {
  // GetTempPathW: TMP, TEMP, then the user's profile.
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return File();
  std::wstring directory = long_path(buffer);
  if (directory.empty()) return File();
  if (directory.back() != L'\\') directory += L'\\';
  // No sharing, and gone with the handle: nobody else can open it, and
  // nothing is left whatever ends the process.
  std::string name;
  HANDLE h = create_new(
      directory, 0, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
      owner_only(), name);
  return File(handle_value(h));
}

namespace {

// A file's access list (DACL), as GetSecurityInfo gives it.
struct AccessList {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;

  AccessList() = default;
  AccessList(const AccessList&) = delete;
  AccessList& operator=(const AccessList&) = delete;
  ~AccessList() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }

  bool read(HANDLE file) {
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
      return false;
    }
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    return true;
  }
  bool is_protected() const { return (control & SE_DACL_PROTECTED) != 0; }
  bool same_as(const AccessList& other) const {
    if (is_protected() != other.is_protected()) return false;
    if (dacl == nullptr || other.dacl == nullptr) return dacl == other.dacl;
    return dacl->AclSize == other.dacl->AclSize && memcmp(dacl, other.dacl, dacl->AclSize) == 0;
  }
};

}  // namespace

bool copy_attributes(const File& old_file, const FileStatus&, File& new_file, const std::string&) {
  HANDLE from = handle_of(old_file.handle_);
  HANDLE to = handle_of(new_file.handle_);
  // Owner and group where they differ and the process may set them (it
  // mostly may not give a file away).
  constexpr SECURITY_INFORMATION OWNERS = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  PSID owner = nullptr, group = nullptr, new_owner = nullptr, new_group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr, new_descriptor = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, OWNERS, &owner, &group, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS &&
      GetSecurityInfo(to, SE_FILE_OBJECT, OWNERS, &new_owner, &new_group, nullptr, nullptr,
                      &new_descriptor) == ERROR_SUCCESS &&
      (!EqualSid(owner, new_owner) || !EqualSid(group, new_group))) {
    (void)SetSecurityInfo(to, SE_FILE_OBJECT, OWNERS, owner, group, nullptr, nullptr);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  if (new_descriptor != nullptr) LocalFree(new_descriptor);
  // The access list, protected from the folder's inherited entries as the
  // old one was, or inheriting them as the old one did. Only where it
  // differs from the new file's: a page with the folder's default (most
  // pages) keeps it untouched, and Wine, which turns an access list into
  // permission bits only roughly, leaves the bits as they were.
  AccessList old_list, new_list;
  if (!old_list.read(from)) return false;
  if (!new_list.read(to) || !old_list.same_as(new_list)) {
    SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION |
                                 (old_list.is_protected() ? PROTECTED_DACL_SECURITY_INFORMATION
                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD set =
        SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, old_list.dacl, nullptr);
    // A file system without access lists (FAT) has none to keep.
    if (set != ERROR_SUCCESS && set != ERROR_NOT_SUPPORTED && set != ERROR_INVALID_FUNCTION) {
      return false;
    }
  }
  // The attributes that say something about the page; read-only never
  // stands on a page that could be opened for writing.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic)) return false;
  FILE_BASIC_INFO attributes{};  // zero times: left as they are
  attributes.FileAttributes =
      basic.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (attributes.FileAttributes == 0) attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(to, FileBasicInfo, &attributes, sizeof attributes) != 0;
}

bool set_times(File& file, FileTime time) {
  FILETIME t;
  if (!filetime_of(time, t)) return false;
  return SetFileTime(handle_of(file.handle_), nullptr, &t, &t) != 0;
}

bool copy_as_backup(const File& old_file, const FileStatus& old_status, File& copy) {
  HANDLE from = handle_of(old_file.handle_);
  HANDLE to = handle_of(copy.handle_);
  std::vector<char> buffer(1 << 16);
  for (uint64_t offset = 0;;) {
    DWORD got = 0;
    OVERLAPPED at = at_offset(offset);
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      got = 0;
    }
    if (got == 0) break;
    if (!write_handle(to, buffer.data(), got, nullptr)) return false;
    offset += got;
  }
  if (!copy_attributes(old_file, old_status, copy, std::string())) return false;
  FILETIME accessed, modified;
  return GetFileTime(from, nullptr, &accessed, &modified) &&
         SetFileTime(to, nullptr, &accessed, &modified) != 0;
}

bool real_folder(const std::string& directory_part, std::string& real) {
  std::wstring path = native(directory_part.empty() ? std::string(".") : directory_part);
  if (path.empty()) return false;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      VOLUME_NAME_DOS);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= buffer.size()) return false;
  real = narrow(buffer.data());
  return true;
}

std::string below_backup_folder(const std::string& real) {
  return narrow(below_backup_folder_of(widen(real)).c_str());
}

bool absolute_path(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && separator(path[2]);
}

std::string joined_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

bool writable_folder(const std::string& path) {
  std::wstring folder = native(path);
  if (folder.empty()) return false;
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  // Whether a file can be made there: one that is gone with its handle.
  if (folder.back() != L'\\') folder += L'\\';
  std::string name;
  HANDLE h =
      create_new(folder, 0, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr, name);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// --- The process ------------------------------------------------------------

// Windows names its users by SIDs, not numbers, and has no sticky
// directories, for which alone the program asks.
uint32_t effective_user() { return 0; }

bool acts_for_every_owner() { return false; }

// No limit of the address space of a process, and its threads share its
// heap already.
uint64_t address_space_left() { return NO_LIMIT; }

bool thread_usage(uint64_t&, uint64_t&) { return false; }
void share_the_heap_among_threads() {}

// A process has handles as long as the system has memory for them (no
// limit of the kind of RLIMIT_NOFILE), and a file the system cannot open
// for want of memory is not told apart here.
uint64_t shortages_here() { return 0; }

void pause_milliseconds(unsigned milliseconds) {
  // The console handler runs on a thread of its own and ends the process
  // meanwhile as it would at any other moment.
  Sleep(milliseconds);
}

std::vector<Argument> command_line(int argc, char** argv) {
  std::vector<Argument> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) arguments.push_back({argv[i], argv[i]});
    return arguments;
  }
  // One parse for both: the texts in the ANSI code page, the names whole.
  for (int i = 0; i < count; ++i) arguments.push_back({ansi(wide[i]), narrow(wide[i])});
  LocalFree(wide);
  return arguments;
}

File standard_input() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (in == nullptr || in == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return File();
  }
  return File(handle_value(copy));
}

bool list_encoding(const char* start, size_t size, bool at_end, char separator,
                   ListEncoding& encoding, size_t& mark) {
  return read_list_mark(start, size, at_end, separator, encoding, mark);
}

namespace {

std::u16string from_oem(const std::string& bytes) {
  if (bytes.empty()) return std::u16string();
  int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(GetOEMCP(), 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::u16string();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(GetOEMCP(), 0, bytes.data(), size, wide.data(), n);
  return std::u16string(wide.begin(), wide.end());
}

}  // namespace

Argument list_name(const std::string& bytes, ListEncoding encoding) {
  std::u16string units = decode_list_name(bytes, encoding, from_oem);
  std::wstring wide(units.begin(), units.end());
  // Piece by piece between NULs, which stay: the name is then one no file
  // has (native() answers no name for it), not the part before the NUL.
  Argument name;
  for (size_t at = 0;;) {
    size_t nul = wide.find(L'\0', at);
    std::wstring piece = wide.substr(at, nul == std::wstring::npos ? nul : nul - at);
    name.text += ansi(piece.c_str());
    name.path += narrow(piece.c_str());
    if (nul == std::wstring::npos) return name;
    name.text += '\0';
    name.path += '\0';
    at = nul + 1;
  }
}

bool list_lines_end_in_cr_lf() { return true; }

unsigned processor_count() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

unsigned __stdcall run_thread(void* start) {
  ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.argument);
  return 0;
}

}  // namespace

Thread::~Thread() { join(); }

bool Thread::start(void (*body)(void*), void* argument, size_t stack_size) {
  if (started_) return false;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) return false;
  // The size reserved, not committed: the stack grows into it.
  uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, start,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  handle_ = static_cast<intptr_t>(thread);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  WaitForSingleObject(handle_of(handle_), INFINITE);
  CloseHandle(handle_of(handle_));
  started_ = false;
}

void write_standard_output_bytes(const char* data, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || size == 0) return;
  (void)write_handle(out, data, size, nullptr);
}

std::string forward_slashes(const std::string& path) {
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return slashed;
}

namespace {

// The texts are in the ANSI code page, and a console shows bytes in its
// own (OEM) one: to a console they go as characters. False where `out` is
// no console (a file, a pipe), which gets the bytes.
bool write_console(HANDLE out, const char* data, size_t size) {
  DWORD mode;
  if (!GetConsoleMode(out, &mode) || size > MAX_CALL) return false;
  int n = MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(size), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(size), wide.data(), n);
  constexpr size_t CONSOLE_CHUNK = 16 * 1024;
  for (size_t at = 0; at < wide.size();) {
    size_t left = wide.size() - at;
    DWORD written = 0;
    if (!WriteConsoleW(out, wide.data() + at,
                       static_cast<DWORD>(left < CONSOLE_CHUNK ? left : CONSOLE_CHUNK), &written,
                       nullptr) ||
        written == 0) {
      break;
    }
    at += written;
  }
  return true;
}

void write_text(HANDLE out, const char* data, size_t size) {
  if (!write_console(out, data, size)) (void)write_handle(out, data, size, nullptr);
}

}  // namespace

void write_standard_output(const char* data, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || size == 0) return;
  // Text mode, as a console program writes: "\n" goes out as CR LF.
  if (memchr(data, '\n', size) == nullptr) {
    write_text(out, data, size);
    return;
  }
  std::string text;
  text.reserve(size + 16);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') text += '\r';
    text += data[i];
  }
  write_text(out, text.data(), text.size());
}

namespace {

// A temporary for each worker of a list run, and room to spare.
constexpr int CLEANUP_SLOTS = 128;

// The console handler runs on a thread of its own; this lock keeps it out
// while names are registered and while a switch is under way
// (SignalBlock), as the blocked signals do on POSIX.
struct Cleanup {
  CRITICAL_SECTION lock;
  std::wstring names[CLEANUP_SLOTS];
  bool used[CLEANUP_SLOTS] = {};
  Cleanup() { InitializeCriticalSection(&lock); }
};

Cleanup& cleanup() {
  static Cleanup* state = new Cleanup();  // never destroyed: the handler may run at exit
  return *state;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  Cleanup& c = cleanup();
  EnterCriticalSection(&c.lock);
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    if (c.used[i]) DeleteFileW(c.names[i].c_str());
  }
  // Ends the process as Ctrl-C's default does, and at once: the main
  // thread may be anywhere, so no exit handlers run.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

int register_cleanup(const Directory& directory, const std::string& name) {
  std::wstring path = in_directory(directory.handle_, name);
  Cleanup& c = cleanup();
  SignalBlock block;
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    if (!c.used[i]) {
      c.names[i] = path;
      c.used[i] = true;
      return i;
    }
  }
  return -1;
}

void unregister_cleanup(int slot) {
  if (slot < 0 || slot >= CLEANUP_SLOTS) return;
  Cleanup& c = cleanup();
  SignalBlock block;
  c.used[slot] = false;
  c.names[slot].clear();
}

// The console handler runs on a thread of its own already and waits for
// every thread's switch through the one lock.
bool take_signals_on_a_thread() { return true; }

SignalBlock::SignalBlock() {
  (void)saved_;
  (void)shared_;
  EnterCriticalSection(&cleanup().lock);
}

SignalBlock::~SignalBlock() { LeaveCriticalSection(&cleanup().lock); }

void start_process() {
  // No message boxes for a drive without a disk: the call fails instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  (void)cleanup();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace klammerer::platform
