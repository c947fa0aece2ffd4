/*
 * Filters, formats and writes log lines to standard error. The level and the journal form are
 * process-wide atomics that any thread may set or read; Log checks the level first, then builds
 * the whole line before taking the lock that keeps writes apart.
 */
#include "service/host/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace varentad {
namespace {

std::atomic<int> gMost{static_cast<int>(LogLevel::kInfo)};
std::atomic<bool> gJournal{false};

struct LevelName {
  const char* name;
  LogLevel level;
};

const LevelName kLevelNames[] = {
    {"err", LogLevel::kErr},   {"warning", LogLevel::kWarning}, {"notice", LogLevel::kNotice},
    {"info", LogLevel::kInfo}, {"debug", LogLevel::kDebug},
};

}  // namespace

std::string FormatLogLine(LogLevel level, bool journal, const std::string& line) {
  std::string text;
  if (journal) {
    text = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    text = "varentad: ";
  }
  // A newline in the text becomes "\x0a", so one call stays one line. Bytes from 0x80 up pass
  // unchanged, which keeps UTF-8 readable.
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      text += escaped;
    } else {
      text += c;
    }
  }
  text += '\n';
  return text;
}

void Log(LogLevel level, const std::string& line) {
  if (!LogEnabled(level)) return;
  static std::mutex mutex;
  const std::string text = FormatLogLine(level, gJournal.load(std::memory_order_relaxed), line);
  std::lock_guard<std::mutex> lock(mutex);
  size_t done = 0;
  // A write may take only part of the text; the lock is held until the rest has followed.
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Log(const std::string& line) { Log(LogLevel::kInfo, line); }

void SetLogLevel(LogLevel most) { gMost.store(static_cast<int>(most), std::memory_order_relaxed); }

bool LogEnabled(LogLevel level) {
  // Smaller numbers are more severe: at kInfo (6), kWarning (4) passes and kDebug (7) does not.
  return static_cast<int>(level) <= gMost.load(std::memory_order_relaxed);
}

bool ParseLogLevel(const std::string& name, LogLevel* out) {
  for (const LevelName& n : kLevelNames) {
    if (name == n.name) {
      *out = n.level;
      return true;
    }
  }
  return false;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  // The closing %c catches trailing text: "8:123" converts two fields, "8:123x" three, and is
  // refused.
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void SetLogToJournal(bool journal) { gJournal.store(journal, std::memory_order_relaxed); }

}  // namespace varentad
