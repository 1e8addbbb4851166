// A Windows program that keeps a file open as an indexer, a virus scanner
// or an editor does, sharing read, write and delete, for the tests only:
//   hold_open.exe FILE [append TEXT | rewrite TEXT | replace-by NEW]
//   hold_open.exe FILE turn
// It says "held" on standard output once the file is open, and lets go
// when its standard input ends. With "turn" it holds the mutex that runs
// of klammerer take as the file's turn instead, as any program could,
// and not the file. Before it lets go it appends TEXT to the
// file, or writes TEXT over it from the start and cuts it there, through
// the handle it held; or, once it has let go, it renames the file NEW onto
// FILE, as an editor saves. Status 1 when that fails, or when the file
// cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool write_text(HANDLE file, const wchar_t* how, const wchar_t* text) {
  std::string bytes;
  for (const wchar_t* p = text; *p != 0; ++p) bytes += static_cast<char>(*p);
  LARGE_INTEGER zero{};
  bool append = std::wcscmp(how, L"append") == 0;
  if (!SetFilePointerEx(file, zero, nullptr, append ? FILE_END : FILE_BEGIN)) return false;
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return false;
  }
  return append || SetEndOfFile(file);
}

// The name klammerer gives the file's turn: its volume and file index.
std::wstring turn_name(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return std::wstring();
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\klammerer-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

void wait_for_the_end_of_input() {
  char buffer[64];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
}

int hold_turn(HANDLE file) {
  std::wstring name = turn_name(file);
  CloseHandle(file);
  HANDLE mutex = name.empty() ? nullptr : CreateMutexW(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  wait_for_the_end_of_input();
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  if (argc == 3) return std::wcscmp(argv[2], L"turn") == 0 ? hold_turn(file) : 2;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  wait_for_the_end_of_input();
  bool replace = argc == 4 && std::wcscmp(argv[2], L"replace-by") == 0;
  bool written = argc == 2 || replace || write_text(file, argv[2], argv[3]);
  CloseHandle(file);
  // A run may look at the file in that moment, which the rename waits for.
  for (int attempt = 0; replace && attempt < 200; ++attempt) {
    written = MoveFileExW(argv[3], argv[1], MOVEFILE_REPLACE_EXISTING) != 0;
    if (written) break;
    Sleep(1);
  }
  return written ? 0 : 1;
}
