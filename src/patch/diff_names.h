// The two lines that open a diff of one page, so that `patch -p1` and
// `git apply` find the page from the folder the run started in.
#pragma once

#include <string>

namespace klammerer {

// "--- a/NAME\n+++ b/NAME\n" for the page's name as typed (with '/' between
// folders). Its "." and empty steps go. A name with a blank ends with a
// TAB, since patch reads a bare name up to its first blank; one that ends
// in a blank, or has a control byte, a '"' or a '\', is quoted and escaped
// as C writes a string, as git does.
std::string diff_file_lines(const std::string& name);

}  // namespace klammerer
