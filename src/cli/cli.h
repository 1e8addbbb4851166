// The command front end: checks the command line, runs the command, turns
// every result into its message and the exit status.
#pragma once

#include "cli/console.h"

namespace klammerer {

enum Command {
  CMD_REPLACE_FILE = 1,
  CMD_REPLACE_TEXT = 2,
  CMD_FILEDATE = 3,
  CMD_FILETIME = 4,
};

// The check that the command line applies to the source and the replace
// file: the file can be opened for update as it is.
int file_present(const char* name);

void print_usage(Console& console);

// argv as main receives it; returns the exit status.
int run_command_line(int argc, char** argv, Console& console);

}  // namespace klammerer
