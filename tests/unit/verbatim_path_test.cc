#include "platform/verbatim_path.h"

#include <gtest/gtest.h>

#include <string>

namespace klammerer::platform {
namespace {

// D: has a current folder of its own, E: none (its root), and F: one that
// is no folder of F: (a broken environment): its root then.
std::wstring of_drive(wchar_t drive) {
  switch (drive) {
    case L'D':
    case L'd':
      return L"D:\\docs";
    case L'F':
      return L"C:\\wrong";
    default:
      return L"";
  }
}

// The cases are ASCII: for the messages.
std::string ascii(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) out += static_cast<char>(*p);
  return out;
}

struct Case {
  const wchar_t* current;
  const wchar_t* path;
  const wchar_t* expected;
};

const Case CASES[] = {
    // Relative names, both separators, "." and "..", and ".." at the root.
    {L"C:\\work\\site", L"page.html", L"\\\\?\\C:\\work\\site\\page.html"},
    {L"C:\\work\\site", L"sub/../page.html", L"\\\\?\\C:\\work\\site\\page.html"},
    {L"C:\\work\\site", L"sub\\..\\page.html", L"\\\\?\\C:\\work\\site\\page.html"},
    {L"C:\\work\\site", L".\\sub\\.\\page.html", L"\\\\?\\C:\\work\\site\\sub\\page.html"},
    {L"C:\\work\\site", L"sub//x", L"\\\\?\\C:\\work\\site\\sub\\x"},
    {L"C:\\work\\site", L"..\\..\\..\\x", L"\\\\?\\C:\\x"},
    {L"C:\\work\\site", L".", L"\\\\?\\C:\\work\\site"},
    {L"C:\\work\\site", L"sub\\", L"\\\\?\\C:\\work\\site\\sub\\"},
    {L"C:\\work\\site\\", L"a", L"\\\\?\\C:\\work\\site\\a"},
    // Device names of DOS are plain names here, and so are trailing dots
    // and blanks.
    {L"C:\\work\\site", L"nul.txt", L"\\\\?\\C:\\work\\site\\nul.txt"},
    {L"C:\\work\\site", L"NUL.html", L"\\\\?\\C:\\work\\site\\NUL.html"},
    {L"C:\\work\\site", L"con.html", L"\\\\?\\C:\\work\\site\\con.html"},
    {L"C:\\work\\site", L"aux", L"\\\\?\\C:\\work\\site\\aux"},
    {L"C:\\work\\site", L"com1.txt", L"\\\\?\\C:\\work\\site\\com1.txt"},
    {L"C:\\work\\site", L"sub\\NUL.txt", L"\\\\?\\C:\\work\\site\\sub\\NUL.txt"},
    {L"C:\\work\\site", L"sub\\nul", L"\\\\?\\C:\\work\\site\\sub\\nul"},
    {L"C:\\work\\site", L".\\NUL", L"\\\\?\\C:\\work\\site\\NUL"},
    {L"C:\\work\\site", L"nul ", L"\\\\?\\C:\\work\\site\\nul "},
    {L"C:\\work\\site", L"nul.", L"\\\\?\\C:\\work\\site\\nul."},
    {L"C:\\work\\site", L"NUL:", L"\\\\?\\C:\\work\\site\\NUL:"},
    {L"C:\\work\\site", L"page.html.", L"\\\\?\\C:\\work\\site\\page.html."},
    {L"C:\\work\\site", L"page.html ", L"\\\\?\\C:\\work\\site\\page.html "},
    {L"C:\\work\\site", L"dir.\\page.html", L"\\\\?\\C:\\work\\site\\dir.\\page.html"},
    // The empty device.
    {L"C:\\work\\site", L"NUL", L"\\\\.\\NUL"},
    {L"C:\\work\\site", L"nul", L"\\\\.\\NUL"},
    {L"C:\\work\\site", L"nUl", L"\\\\.\\NUL"},
    {L"C:\\work\\site", L"\\\\.\\NUL", L"\\\\.\\NUL"},
    {L"C:\\work\\site", L"//./nul", L"\\\\.\\NUL"},
    // Drives: absolute, relative to the current drive's folder, to another
    // drive's, and to a drive's root.
    {L"C:\\work\\site", L"C:\\x\\..\\y", L"\\\\?\\C:\\y"},
    {L"C:\\work\\site", L"c:/x/y", L"\\\\?\\c:\\x\\y"},
    {L"C:\\work\\site", L"C:page.html", L"\\\\?\\C:\\work\\site\\page.html"},
    {L"C:\\work\\site", L"c:page.html", L"\\\\?\\C:\\work\\site\\page.html"},
    {L"C:\\work\\site", L"C:", L"\\\\?\\C:\\work\\site"},
    {L"C:\\work\\site", L"D:page.html", L"\\\\?\\D:\\docs\\page.html"},
    {L"C:\\work\\site", L"d:..\\x", L"\\\\?\\D:\\x"},
    {L"C:\\work\\site", L"D:", L"\\\\?\\D:\\docs"},
    {L"C:\\work\\site", L"E:page.html", L"\\\\?\\E:\\page.html"},
    {L"C:\\work\\site", L"F:x", L"\\\\?\\F:\\x"},
    // Relative to the root of the current folder.
    {L"C:\\work\\site", L"\\x\\y", L"\\\\?\\C:\\x\\y"},
    {L"C:\\work\\site", L"/x/../y", L"\\\\?\\C:\\y"},
    {L"\\\\srv\\sh\\dir", L"\\x", L"\\\\?\\UNC\\srv\\sh\\x"},
    // UNC: ".." stops at the share, and a server alone names nothing.
    {L"C:\\work\\site", L"\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
    {L"C:\\work\\site", L"\\\\server\\share\\..\\..", L"\\\\?\\UNC\\server\\share\\"},
    {L"C:\\work\\site", L"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
    {L"C:\\work\\site", L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
    {L"C:\\work\\site", L"\\\\server", L""},
    {L"C:\\work\\site", L"\\\\server\\", L""},
    {L"C:\\work\\site", L"\\\\", L""},
    {L"\\\\srv\\sh\\dir", L"..\\..\\x", L"\\\\?\\UNC\\srv\\sh\\x"},
    {L"\\\\srv\\sh\\dir", L"C:x", L"\\\\?\\C:\\x"},
    // The "\\?\" form is kept as it is; "\\.\" is resolved into it.
    {L"C:\\work\\site", L"\\\\?\\C:\\x\\..\\nul.", L"\\\\?\\C:\\x\\..\\nul."},
    {L"C:\\work\\site", L"\\\\.\\C:\\x\\..\\y", L"\\\\?\\C:\\y"},
    {L"C:\\work\\site", L"\\\\.\\pipe\\feed", L"\\\\?\\pipe\\feed"},
    {L"C:\\work\\site", L"\\\\.\\", L""},
    {L"C:\\work\\site", L"//?/UNC/srv/sh/../x", L"\\\\?\\UNC\\srv\\sh\\x"},
    // A current folder in the "\\?\" form, and none at all.
    {L"\\\\?\\C:\\long", L"x", L"\\\\?\\C:\\long\\x"},
    {L"\\\\?\\C:\\long", L"c:..\\x", L"\\\\?\\C:\\x"},
    {L"\\\\?\\UNC\\srv\\sh\\d", L"..\\..\\x", L"\\\\?\\UNC\\srv\\sh\\x"},
    {L"", L"x", L""},
    {L"", L"\\x", L""},
    {L"", L"C:\\x", L"\\\\?\\C:\\x"},
    {L"C:\\work\\site", L"", L""},
};

TEST(VerbatimPath, ResolvesEveryFormAndKeepsEveryName) {
  for (const Case& c : CASES) {
    CurrentFolders folders{c.current, of_drive};
    EXPECT_EQ(verbatim_path(c.path, folders), std::wstring(c.expected))
        << "path \"" << ascii(c.path) << "\" in \"" << ascii(c.current) << "\"";
  }
}

TEST(VerbatimPath, WithoutADriveLookupADriveStartsAtItsRoot) {
  CurrentFolders folders{L"C:\\work", nullptr};
  EXPECT_EQ(verbatim_path(L"D:x", folders), L"\\\\?\\D:\\x");
  EXPECT_EQ(verbatim_path(L"C:x", folders), L"\\\\?\\C:\\work\\x");
}

// Where a backup goes below its folder for a page's folder.
TEST(VerbatimPath, BelowABackupFolderADriveIsAFolderAndAShareIsUnderUnc) {
  const struct {
    const wchar_t* folder;
    const wchar_t* below;
  } cases[] = {
      {L"\\\\?\\C:\\www\\site", L"C\\www\\site"},
      {L"\\\\?\\c:\\www\\site\\", L"C\\www\\site"},
      {L"C:\\www", L"C\\www"},
      {L"C:/www/site", L"C\\www\\site"},
      {L"\\\\?\\C:\\", L"C"},
      {L"\\\\?\\UNC\\server\\share\\site", L"UNC\\server\\share\\site"},
      {L"\\\\server\\share\\site", L"UNC\\server\\share\\site"},
      {L"//server/share", L"UNC\\server\\share"},
      {L"www\\site", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(below_backup_folder_of(c.folder), std::wstring(c.below)) << ascii(c.folder);
  }
}

}  // namespace
}  // namespace klammerer::platform
