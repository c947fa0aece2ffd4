// The fixed texts of the shell that go to standard output: the usage block,
// the about block and the version line.
#ifndef VARENTA_FRONTEND_USAGE_TEXT_H
#define VARENTA_FRONTEND_USAGE_TEXT_H

void PrintUsage();
void PrintAbout();
void PrintVersion();

#endif  // VARENTA_FRONTEND_USAGE_TEXT_H
