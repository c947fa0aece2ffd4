#include "service/host/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace varentad {

void Log(const std::string& line) {
  static std::mutex mutex;
  std::string text = "varentad: ";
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
  std::lock_guard<std::mutex> lock(mutex);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace varentad
