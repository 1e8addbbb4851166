#include "platform/verbatim_path.h"

#include <vector>

namespace klammerer::platform {

namespace {

constexpr size_t NONE = std::wstring::npos;

bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// Compares in ASCII case only, as the device names are.
bool same_name(const std::wstring& text, const std::wstring& name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper(name[i])) return false;
  }
  return true;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wstring(prefix).size(), prefix) == 0;
}

// Where the name that starts at `from` ends: at the next separator.
size_t name_end(const std::wstring& path, size_t from) {
  size_t end = path.find(L'\\', from);
  return end == NONE ? path.size() : end;
}

// The start of an absolute path, as it goes before the names below it in
// the "\\?\" form ("\\?\C:\", "\\?\UNC\server\share\"): ".." never goes
// above it.
struct Root {
  enum Kind { RELATIVE, ABSOLUTE, INVALID } kind = RELATIVE;
  std::wstring text;
  size_t end = 0;     // where the names below it start in the path
  wchar_t drive = 0;  // its drive letter, if it is a drive's
};

Root invalid() { return {Root::INVALID, L"", 0, 0}; }

// "server\share" from `from` on: a share is the least a UNC path names.
Root unc_root(const std::wstring& path, size_t from) {
  if (from > path.size()) return invalid();
  size_t server_end = name_end(path, from);
  if (server_end == from || server_end == path.size()) return invalid();
  size_t share_end = name_end(path, server_end + 1);
  if (share_end == server_end + 1) return invalid();
  return {Root::ABSOLUTE, L"\\\\?\\UNC\\" + path.substr(from, share_end - from) + L"\\", share_end,
          0};
}

// `path` has backslashes only.
Root root_of(const std::wstring& path) {
  // "\\?\X" or "\\.\X": the system's own names, the first one the root.
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) {
    size_t end = name_end(path, 4);
    std::wstring first = path.substr(4, end - 4);
    if (first.empty()) return invalid();
    if (same_name(first, L"UNC")) return unc_root(path, end + 1);
    bool drive = first.size() == 2 && is_letter(first[0]) && first[1] == L':';
    return {Root::ABSOLUTE, L"\\\\?\\" + first + L"\\", end, drive ? first[0] : L'\0'};
  }
  if (starts_with(path, L"\\\\")) return unc_root(path, 2);
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == L':' && path[2] == L'\\') {
    return {Root::ABSOLUTE, L"\\\\?\\" + path.substr(0, 2) + L"\\", 2, path[0]};
  }
  return {};
}

// Adds the names of `path` from `from` on, resolving "." and "..".
void add_names(std::vector<std::wstring>& names, const std::wstring& path, size_t from) {
  while (from < path.size()) {
    size_t end = name_end(path, from);
    std::wstring name = path.substr(from, end - from);
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    from = end + 1;
  }
}

std::wstring with_backslashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

}  // namespace

bool is_null_device_name(const std::wstring& path) { return same_name(path, L"NUL"); }

std::wstring verbatim_path(const std::wstring& given, const CurrentFolders& folders) {
  if (given.empty()) return given;
  if (starts_with(given, L"\\\\?\\")) return given;
  std::wstring path = with_backslashes(given);
  if (is_null_device_name(path) || same_name(path, NULL_DEVICE_PATH)) return NULL_DEVICE_PATH;

  Root root = root_of(path);
  std::vector<std::wstring> names;
  if (root.kind == Root::INVALID) return std::wstring();
  if (root.kind == Root::RELATIVE) {
    // "D:x" starts from drive D's current folder, "\x" from the root of the
    // current folder, anything else from the current folder.
    std::wstring base = with_backslashes(folders.current);
    Root current = root_of(base);
    size_t from = 0;
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == L':') {
      from = 2;
      wchar_t drive = path[0];
      if (current.kind != Root::ABSOLUTE || upper(current.drive) != upper(drive)) {
        base = folders.of_drive ? with_backslashes(folders.of_drive(drive)) : std::wstring();
        current = root_of(base);
        if (current.kind != Root::ABSOLUTE || upper(current.drive) != upper(drive)) {
          base = std::wstring{drive, L':', L'\\'};
          current = root_of(base);
        }
      }
    }
    if (current.kind != Root::ABSOLUTE) return std::wstring();
    root = current;
    if (from == 0 && path[0] == L'\\') {
      from = 1;
    } else {
      add_names(names, base, current.end);
    }
    add_names(names, path, from);
  } else {
    add_names(names, path, root.end);
  }

  std::wstring out = root.text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += L'\\';
    out += names[i];
  }
  // "sub\" stays a folder's name.
  if (path.back() == L'\\' && out.back() != L'\\') out += L'\\';
  return out;
}

std::wstring below_backup_folder_of(const std::wstring& absolute) {
  std::wstring path = absolute;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::wstring below;
  // "\\?\UNC\server\share" keeps its "UNC".
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) {
    below = path.substr(4);
  } else if (starts_with(path, L"\\\\")) {
    below = L"UNC\\" + path.substr(2);
  } else {
    below = path;
  }
  if (below.size() >= 2 && is_letter(below[0]) && below[1] == L':') {
    below = std::wstring(1, upper(below[0])) + below.substr(2);
  } else if (!starts_with(below, L"UNC\\")) {
    return std::wstring();
  }
  while (!below.empty() && below.back() == L'\\') below.pop_back();
  return below;
}

}  // namespace klammerer::platform
