#include "cli/cli.h"
#include "patch/platform.h"

int main(int argc, char** argv) {
  klammerer::platform::prepare_process();
  klammerer::platform::install_cleanup_handlers();
  klammerer::Console console(1);
  return klammerer::run_command_line(argc, argv, console);
}
