// One run of the shell: reach the service, carry out the parsed action,
// let the service go, and tell the exit status.
#ifndef VARENTA_FRONTEND_DISPATCH_H
#define VARENTA_FRONTEND_DISPATCH_H

#include <cstdint>

#include "frontend/command_line.h"

// Exit statuses of the shell.
enum ExitStatus : int {
  kStatusDone = 0,
  kStatusUsage = 1,      // nothing to do, or a missing or wrong argument
  kStatusNoService = 2,  // the connection to the service could not be set up
  kStatusNotFound = 3,   // the named server or device is not there
  kStatusRefused = 5,    // the service refused the request
};

// Connects to the service before the action is looked at (so even the
// usage text needs a service), carries the action out and disconnects.
int RunShell(const ParseResults& parsed);

// Whether RunAction carries the action out; for any other it prints the
// usage text. The usage text is the whole of what -help asks for.
bool CarriesOut(int32_t action);

// Carries out one parsed action on an established connection.
int RunAction(const ParseResults& parsed);

#endif  // VARENTA_FRONTEND_DISPATCH_H
