// One line per event on standard error, which the journal keeps when the
// service runs under systemd.
#ifndef VARENTA_SERVICE_HOST_LOG_H
#define VARENTA_SERVICE_HOST_LOG_H

#include <string>

namespace varentad {

// Writes "varentad: LINE\n" whole, so that lines of several threads never
// mix. Control characters in the line (from a client's text, say) are
// shown escaped, so that a client cannot forge log lines.
void Log(const std::string& line);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_LOG_H
