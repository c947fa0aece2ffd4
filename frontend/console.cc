#include "frontend/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

ConsoleCapture* g_capture = nullptr;

// Standard output on its way out. A plain array with a plain count, so it
// is usable from the first static constructor to the last destructor.
constexpr size_t kOutCapacity = 64 * 1024;
char g_out[kOutCapacity];
size_t g_outUsed = 0;

void WriteOut(const char* data, size_t size) {
  // Through stdio, not around it: on Windows the C runtime turns each "\n"
  // into "\r\n" on a console or a file in text mode.
  if (size != 0) std::fwrite(data, 1, size, stdout);
}

// The room for `size` more bytes, making it by writing out what is there;
// nullptr when `size` is more than the buffer ever holds.
char* Room(size_t size) {
  if (size > kOutCapacity - g_outUsed) {
    ConsoleFlush();
    if (size > kOutCapacity) return nullptr;
  }
  return g_out + g_outUsed;
}

// What exit does not do by itself: write the buffer before stdio is closed
// down, whichever way the program ends (a return from main or exit()).
struct FlushAtExit {
  ~FlushAtExit() { ConsoleFlush(); }
} g_flushAtExit;

}  // namespace

ConsoleCapture::ConsoleCapture() : previous_(g_capture) {
  // What was printed before the capture began still goes where it was
  // meant to go.
  ConsoleFlush();
  g_capture = this;
}

ConsoleCapture::~ConsoleCapture() { g_capture = previous_; }

void ConsoleFlush() {
  if (g_capture != nullptr || g_outUsed == 0) return;
  const size_t used = g_outUsed;
  g_outUsed = 0;
  WriteOut(g_out, used);
}

void ConsoleOut(const char* data, size_t size) {
  if (size == 0) return;
  if (g_capture != nullptr) {
    g_capture->out.append(data, size);
    return;
  }
  char* room = Room(size);
  if (room == nullptr) {
    WriteOut(data, size);
    return;
  }
  std::memcpy(room, data, size);
  g_outUsed += size;
}

void ConsoleOut(const char* text) { ConsoleOut(text, std::strlen(text)); }

void ConsoleOut(std::string_view text) { ConsoleOut(text.data(), text.size()); }

void ConsoleOut(const std::string& text) { ConsoleOut(text.data(), text.size()); }

void ConsoleOutChar(char c) {
  if (g_capture == nullptr && g_outUsed < kOutCapacity) {
    g_out[g_outUsed++] = c;
    return;
  }
  ConsoleOut(&c, 1);
}

namespace {

// Writes `count` copies of c.
void Fill(char c, size_t count) {
  char blanks[64];
  std::memset(blanks, c, sizeof blanks);
  while (count != 0) {
    const size_t take = count < sizeof blanks ? count : sizeof blanks;
    ConsoleOut(blanks, take);
    count -= take;
  }
}

// `digits` right-aligned in `width`.
void OutPadded(const char* digits, size_t length, int width) {
  if (width > 0 && static_cast<size_t>(width) > length) Fill(' ', static_cast<size_t>(width) - length);
  ConsoleOut(digits, length);
}

}  // namespace

void ConsoleOutDecimal(int32_t value, int width) {
  char text[12];
  char* at = text + sizeof text;
  // In unsigned arithmetic, so that the most negative value has a
  // magnitude too.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  OutPadded(at, static_cast<size_t>(text + sizeof text - at), width);
}

void ConsoleOutHex(uint32_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  char text[8];
  char* at = text + sizeof text;
  // printf prints no digit for 0 at precision 0.
  while (value != 0) {
    *--at = kDigits[value & 0xF];
    value >>= 4;
  }
  const size_t length = static_cast<size_t>(text + sizeof text - at);
  if (digits > 0 && static_cast<size_t>(digits) > length) Fill('0', static_cast<size_t>(digits) - length);
  ConsoleOut(at, length);
}

void ConsoleOutLeft(std::string_view text, int width) {
  ConsoleOut(text);
  if (width > 0 && static_cast<size_t>(width) > text.size()) {
    Fill(' ', static_cast<size_t>(width) - text.size());
  }
}

void ConsoleOutF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_capture == nullptr) {
    // Formatted once, in place, whenever the text fits where it goes.
    va_list attempt;
    va_copy(attempt, args);
    const size_t room = kOutCapacity - g_outUsed;
    const int length = std::vsnprintf(g_out + g_outUsed, room, format, attempt);
    va_end(attempt);
    if (length >= 0 && static_cast<size_t>(length) < room) {
      g_outUsed += static_cast<size_t>(length);
      va_end(args);
      return;
    }
    if (length >= 0 && static_cast<size_t>(length) < kOutCapacity) {
      ConsoleFlush();
      g_outUsed = static_cast<size_t>(std::vsnprintf(g_out, kOutCapacity, format, args));
      va_end(args);
      return;
    }
  }
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    int written = std::vsnprintf(text.data(), text.size(), format, args);
    if (written > 0) ConsoleOut(text.data(), static_cast<size_t>(written) < text.size()
                                                 ? static_cast<size_t>(written)
                                                 : text.size() - 1);
  }
  va_end(args);
}

void ConsoleErr(const char* data, size_t size) {
  if (size == 0) return;
  if (g_capture != nullptr) {
    g_capture->err.append(data, size);
    return;
  }
  // Whatever went to standard output before the error is shown first when
  // both streams end up in the same place.
  ConsoleFlush();
  std::fflush(stdout);
  std::fwrite(data, 1, size, stderr);
  std::fflush(stderr);
}

void ConsoleErr(const std::string& text) { ConsoleErr(text.data(), text.size()); }
