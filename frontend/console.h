// The console seam: every byte that the front end prints goes through these
// calls, so that tests can catch the two streams whole instead of reading
// back the process's real standard output and standard error.
//
// Output errors are ignored: printing never fails a command.
//
// Standard output is gathered in one buffer and written in large blocks: a
// listing of thousands of devices would otherwise cost a system call every
// few lines. The buffer is written out when it fills, before anything goes
// to standard error (so the two streams keep their order when they share a
// terminal or a file), on ConsoleFlush, and when the process exits.
#ifndef VARENTA_FRONTEND_CONSOLE_H
#define VARENTA_FRONTEND_CONSOLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define VARENTA_PRINTF_FORMAT(formatIndex, firstArg) \
  __attribute__((format(gnu_printf, formatIndex, firstArg)))
#else
#define VARENTA_PRINTF_FORMAT(formatIndex, firstArg)
#endif

// Standard output: texts, banners and listings.
namespace console_detail {
// The free part of standard output's buffer, [g_at, g_end): the listing
// prints a hundred thousand small fields, so a field that fits is copied
// in place, in line. The part is empty while a ConsoleCapture is in force
// and whenever the buffer is full; OutSlow then does the rest.
extern char* g_at;
extern char* g_end;
void OutSlow(const char* data, size_t size);
}  // namespace console_detail

inline void ConsoleOut(const char* data, size_t size) {
  using namespace console_detail;
  if (size <= static_cast<size_t>(g_end - g_at)) {
    std::memcpy(g_at, data, size);
    g_at += size;
    return;
  }
  OutSlow(data, size);
}
inline void ConsoleOut(const char* text) { ConsoleOut(text, std::strlen(text)); }
inline void ConsoleOut(std::string_view text) { ConsoleOut(text.data(), text.size()); }
inline void ConsoleOut(const std::string& text) { ConsoleOut(text.data(), text.size()); }
inline void ConsoleOutChar(char c) {
  using namespace console_detail;
  if (g_at != g_end) {
    *g_at++ = c;
    return;
  }
  OutSlow(&c, 1);
}
// The listing's fields, formatted straight into the output, byte for byte
// as printf's "%*d", "%.*x" and "%-*.*s" would.
void ConsoleOutDecimal(int32_t value, int width);
void ConsoleOutHex(uint32_t value, int digits);
void ConsoleOutLeft(std::string_view text, int width);
// printf-like; the whole formatted text is written, however long.
void ConsoleOutF(const char* format, ...) VARENTA_PRINTF_FORMAT(1, 2);

// Standard error: numbered messages and error reports.
void ConsoleErr(const char* data, size_t size);
void ConsoleErr(const std::string& text);

// Writes what standard output holds so far.
void ConsoleFlush();

// While one of these exists, both streams are collected in it instead of
// reaching the process's own streams. The newest one wins; destroying it
// brings back whichever was in force before it.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out;
  std::string err;

 private:
  ConsoleCapture* previous_;
};

#endif  // VARENTA_FRONTEND_CONSOLE_H
