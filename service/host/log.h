// One line per event on standard error, which the journal keeps when the
// service runs under systemd.
#ifndef VARENTA_SERVICE_HOST_LOG_H
#define VARENTA_SERVICE_HOST_LOG_H

#include <string>

namespace varentad {

// syslog's priorities, by their numbers, so that the journal files each
// line where `journalctl -p` looks for it.
enum class LogLevel : int {
  kErr = 3,      // the service cannot do what it is there for
  kWarning = 4,  // a refusal or denial an administrator may want to see
  kNotice = 5,   // unusual but handled
  kInfo = 6,     // routine changes of configuration and state
  kDebug = 7,    // per-request detail
};

// Writes LINE whole, so that lines of several threads never mix, when
// LEVEL is at or above the set level. Control characters in the line
// (from a client's text, say) are shown escaped, so that a client cannot
// forge log lines. Under the journal the line starts "<N>" (journald reads
// the priority from it and names the unit itself); elsewhere "varentad: ".
void Log(LogLevel level, const std::string& line);

// A routine line, at info.
void Log(const std::string& line);

// Lines less important than MOST are dropped; info until set.
void SetLogLevel(LogLevel most);
bool LogEnabled(LogLevel level);

// "err", "warning", "notice", "info" or "debug".
bool ParseLogLevel(const std::string& name, LogLevel* out);

// Whether standard error is the journal's stream: systemd names that stream
// in JOURNAL_STREAM ("DEVICE:INODE"), and a descriptor redirected since
// (to a file, by hand) no longer matches it. JOURNAL_STREAM may be null.
bool IsJournalStream(int fd, const char* journalStream);

// Chooses the "<N>" form for the rest of the process.
void SetLogToJournal(bool journal);

// The bytes of one line as Log writes them.
std::string FormatLogLine(LogLevel level, bool journal, const std::string& line);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_LOG_H
