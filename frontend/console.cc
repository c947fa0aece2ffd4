#include "frontend/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

ConsoleCapture* g_capture = nullptr;

// Standard output on its way out. Plain arrays and pointers, constant
// initialised, so they are usable from the first static constructor to the
// last destructor.
constexpr size_t kOutCapacity = 64 * 1024;
char g_out[kOutCapacity];

void WriteOut(const char* data, size_t size) {
  // Through stdio, not around it: on Windows the C runtime turns each "\n"
  // into "\r\n" on a console or a file in text mode.
  if (size != 0) std::fwrite(data, 1, size, stdout);
}

// Standard output is buffered here alone, so stdio is told to buffer none
// of it: with a buffer of its own it split each block in two writes and
// copied a part of it aside. And what exit does not do by itself: write
// the buffer before stdio is closed down, whichever way the program ends
// (a return from main or exit()).
struct StdoutBuffering {
  StdoutBuffering() { std::setvbuf(stdout, nullptr, _IONBF, 0); }
  ~StdoutBuffering() { ConsoleFlush(); }
} g_stdoutBuffering;

}  // namespace

namespace console_detail {

char* g_at = g_out;
char* g_end = g_out + kOutCapacity;

void OutSlow(const char* data, size_t size) {
  if (size == 0) return;
  if (g_capture != nullptr) {
    g_capture->out.append(data, size);
    return;
  }
  ConsoleFlush();
  if (size > kOutCapacity) {
    WriteOut(data, size);
    return;
  }
  std::memcpy(g_at, data, size);
  g_at += size;
}

}  // namespace console_detail

using console_detail::g_at;
using console_detail::g_end;

ConsoleCapture::ConsoleCapture() : previous_(g_capture) {
  // What was printed before the capture began still goes where it was
  // meant to go.
  ConsoleFlush();
  g_capture = this;
  g_end = g_at;
}

ConsoleCapture::~ConsoleCapture() {
  g_capture = previous_;
  if (g_capture == nullptr) g_end = g_out + kOutCapacity;
}

void ConsoleFlush() {
  if (g_capture != nullptr || g_at == g_out) return;
  const size_t used = static_cast<size_t>(g_at - g_out);
  g_at = g_out;
  WriteOut(g_out, used);
}

namespace {

// A run of one character, made once: a listing pads thousands of fields.
template <char C>
struct Run {
  constexpr Run() : bytes() {
    for (char& b : bytes) b = C;
  }
  char bytes[64];
};

constexpr Run<' '> kBlanks;
constexpr Run<'0'> kZeros;

// Writes `count` characters of a run.
template <char C>
void Fill(const Run<C>& run, size_t count) {
  while (count != 0) {
    const size_t take = count < sizeof run.bytes ? count : sizeof run.bytes;
    ConsoleOut(run.bytes, take);
    count -= take;
  }
}

// `digits` right-aligned in `width`.
void OutPadded(const char* digits, size_t length, int width) {
  if (width > 0 && static_cast<size_t>(width) > length)
    Fill(kBlanks, static_cast<size_t>(width) - length);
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
  if (digits > 0 && static_cast<size_t>(digits) > length)
    Fill(kZeros, static_cast<size_t>(digits) - length);
  ConsoleOut(at, length);
}

void ConsoleOutLeft(std::string_view text, int width) {
  ConsoleOut(text);
  if (width > 0 && static_cast<size_t>(width) > text.size()) {
    Fill(kBlanks, static_cast<size_t>(width) - text.size());
  }
}

void ConsoleOutF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_capture == nullptr) {
    // Formatted once, in place, whenever the text fits where it goes.
    va_list attempt;
    va_copy(attempt, args);
    const size_t room = static_cast<size_t>(g_end - g_at);
    const int length = std::vsnprintf(g_at, room, format, attempt);
    va_end(attempt);
    if (length >= 0 && static_cast<size_t>(length) < room) {
      g_at += length;
      va_end(args);
      return;
    }
    if (length >= 0 && static_cast<size_t>(length) < kOutCapacity) {
      ConsoleFlush();
      g_at += std::vsnprintf(g_at, kOutCapacity, format, args);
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
    if (written > 0)
      ConsoleOut(text.data(), static_cast<size_t>(written) < text.size()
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
