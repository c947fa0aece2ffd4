/*
 * Fills one ParseResults from the arguments; RunShell's status becomes the exit status.
 */
#include "frontend/command_line.h"
#include "frontend/dispatch.h"

int main(int argc, char** argv) {
  CCommandLine commandLine(argc, argv);
  ParseResults parsed;
  commandLine.Parse(parsed);
  return RunShell(parsed);
}
