// The detail line of an error report: why the service refused a request,
// chosen by the error code and the action code of the command.
#ifndef VARENTA_FRONTEND_DETAIL_LINES_H
#define VARENTA_FRONTEND_DETAIL_LINES_H

#include <cstdint>
#include <string>

// The finished line, hexadecimal fields filled in; empty when the pair has
// no detail line.
std::string DetailLine(uint32_t code, int32_t action, uint32_t location);

#endif  // VARENTA_FRONTEND_DETAIL_LINES_H
