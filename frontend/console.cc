#include "frontend/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

ConsoleCapture* g_capture = nullptr;

}  // namespace

ConsoleCapture::ConsoleCapture() : previous_(g_capture) { g_capture = this; }

ConsoleCapture::~ConsoleCapture() { g_capture = previous_; }

void ConsoleOut(const char* data, size_t size) {
  if (size == 0) return;
  if (g_capture != nullptr) {
    g_capture->out.append(data, size);
    return;
  }
  std::fwrite(data, 1, size, stdout);
}

void ConsoleOut(const std::string& text) { ConsoleOut(text.data(), text.size()); }

void ConsoleOutF(const char* format, ...) {
  va_list args;
  va_start(args, format);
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
  std::fflush(stdout);
  std::fwrite(data, 1, size, stderr);
  std::fflush(stderr);
}

void ConsoleErr(const std::string& text) { ConsoleErr(text.data(), text.size()); }
