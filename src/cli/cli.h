// The command front end: checks the command line, runs the command, and
// turns its outcome into the message and the exit status.
#pragma once

#include <vector>

#include "cli/console.h"
#include "platform/platform.h"

namespace klammerer {

enum Command {
  CMD_REPLACE_FILE = 1,
  CMD_REPLACE_TEXT = 2,
  CMD_FILEDATE = 3,
  CMD_FILETIME = 4,
};

// The check that the command line applies to the page and the replace
// file: the file can be opened for update as it is.
int file_present(const std::string& path);

// The arguments as main receives them, the program's name first; returns
// the exit status.
int run_command_line(const std::vector<platform::Argument>& args, Console& console);

// All of main: the command line of the process, run; a failed allocation
// anywhere is the message that memory ran out.
int run_main(int argc, char** argv, Console& console);

}  // namespace klammerer
