// The numbered error messages, the error report that explains a refused
// request, and the success banner.
//
// Messages and reports go to standard error framed by the error header and
// footer; the success banner goes to standard output.
#ifndef VARENTA_FRONTEND_MESSAGES_H
#define VARENTA_FRONTEND_MESSAGES_H

#include <cstdint>

#include "frontend/console.h"

// Messages are numbered 0 to kMessageCount - 1; any other index prints
// nothing at all.
constexpr int32_t kMessageCount = 35;

// Prints message `index` inside the error frame.
void PrintMessage(int32_t index);

// Prints message `index` and the detail line that the calling thread's last
// error (read through ApiGetLastError) and the action code select, inside
// the error frame. An index out of range prints nothing and leaves the last
// error unread.
void ReportError(int32_t index, int32_t action);

// The same, with the error code and location code given by the caller, for
// failures that happened before any connection object existed.
void ReportError(int32_t index, int32_t action, uint32_t code, uint32_t location);

// Prints the formatted text inside the success frame. The text is cut at
// 255 characters.
void PrintSuccess(const char* format, ...) VARENTA_PRINTF_FORMAT(1, 2);

#endif  // VARENTA_FRONTEND_MESSAGES_H
