// The "\\?\" form of a Windows path, built by the program itself.
//
// GetFullPathNameW would make a path absolute too, but it also applies the
// DOS device rules to every name ("nul.txt", "C:\x\con.html" and "aux" name
// devices there) and drops trailing dots and blanks, so that it may name
// another file than the one the "\\?\" form opens. Here a name means the
// file of that name, always; the one exception is the exact name "NUL",
// Windows' empty device, as scripts give it for an empty file. Pure text
// work, without system calls, so that it is the same on every system.
#pragma once

#include <functional>
#include <string>

namespace klammerer::platform {

// What a relative path starts from.
struct CurrentFolders {
  // The current folder, absolute ("C:\x", "\\server\share\x", or already
  // in the "\\?\" form); empty when it is not known.
  std::wstring current;
  // The current folder of a drive that is not the current folder's own
  // (for "D:x"); empty for the drive's root folder.
  std::function<std::wstring(wchar_t drive)> of_drive;
};

// The empty device.
inline constexpr const wchar_t* NULL_DEVICE_PATH = L"\\\\.\\NUL";

// True for "NUL" in any case: the empty device when it is a whole path,
// without a folder (a page's name too, so that the name goes one way).
bool is_null_device_name(const std::wstring& path);

// The absolute "\\?\" form of `path`: both separators turned into "\",
// "." and ".." resolved (".." stops at the root: a drive, or a server's
// share), every name kept as it is written, trailing dots and blanks
// included. A path in the "\\?\" form already is kept unchanged; "NUL" in
// any case, and "\\.\NUL", are NULL_DEVICE_PATH. Empty when the path names
// nothing ("", "\\server" without a share, a relative path without a
// current folder).
std::wstring verbatim_path(const std::wstring& path, const CurrentFolders& folders);

// The path below a backup folder for a folder's absolute path, "\\?\" form
// or not: the drive letter as a folder ("\\?\C:\www" -> "C\www"), a share
// under "UNC" ("\\server\share\x" -> "UNC\server\share\x"), the "\\?\"
// prefix dropped and no separator at either end. Empty for a path it
// cannot place.
std::wstring below_backup_folder_of(const std::wstring& absolute);

}  // namespace klammerer::platform
