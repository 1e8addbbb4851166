#include <windows.h>

#include <new>

#include "platform/text_charset.h"
#include "platform/utf8.h"

namespace klammerer::platform {

namespace {

std::wstring wide_of(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int size = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), n);
  return wide;
}

// Some code pages take no flags and tell nothing of a default used: there
// the bytes must give the text back.
bool gives_back(unsigned code_page, const std::string& bytes, const std::wstring& wide) {
  int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return false;
  std::wstring back(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, back.data(), n);
  return back == wide;
}

}  // namespace

// The code page needs nothing set up: the wide command line is the text.
void set_up_typed_charset() {}

// The command line's text, as the system gave it, is the UTF-8 of the
// wide command line, kept as the argument's path.
bool typed_text_utf8(const Argument& argument, std::string& utf8) {
  if (!valid_utf8(argument.path)) return false;  // a lone surrogate
  utf8 = argument.path;
  return true;
}

bool unknown_page_converter(Converter& converter) {
  converter.iconv = nullptr;
  converter.code_page = GetACP();
  return true;
}

Converter replace_file_fallback() {
  Converter converter;
  converter.code_page = GetACP();
  return converter;
}

Conversion encode_utf8(std::string_view utf8, const Converter& to, std::string& out) {
  if (!valid_utf8(utf8)) return Conversion::UNREPRESENTABLE;
  if (to.code_page == CP_UTF8) {
    out = utf8;
    return Conversion::DONE;
  }
  if (to.code_page == 0 || !IsValidCodePage(to.code_page)) return Conversion::UNSUPPORTED;
  if (utf8.empty()) {
    out.clear();
    return Conversion::DONE;
  }
  std::wstring wide = wide_of(utf8);
  if (wide.empty()) return Conversion::UNREPRESENTABLE;
  int size = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(to.code_page, flags, wide.data(), size, nullptr, 0, nullptr,
                              &used_default);
  bool checked = true;
  if (n <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
    flags = 0;
    checked = false;
    n = WideCharToMultiByte(to.code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  }
  if (n <= 0) {
    if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    return Conversion::UNREPRESENTABLE;
  }
  std::string bytes(static_cast<size_t>(n), '\0');
  used_default = FALSE;
  n = WideCharToMultiByte(to.code_page, flags, wide.data(), size, bytes.data(), n, nullptr,
                          checked ? &used_default : nullptr);
  if (n <= 0 || used_default) return Conversion::UNREPRESENTABLE;
  bytes.resize(static_cast<size_t>(n));
  if (!gives_back(to.code_page, bytes, wide)) return Conversion::UNREPRESENTABLE;
  out = std::move(bytes);
  return Conversion::DONE;
}

}  // namespace klammerer::platform
