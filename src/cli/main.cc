/*
 * The console outlives run_main, and its destructor writes dots still pending.
 */
#include "cli/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  klammerer::platform::start_process();
  klammerer::Console console;
  return klammerer::run_main(argc, argv, console);
}
