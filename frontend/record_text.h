// The fixed 256-byte text fields of the records that the entry points fill.
#ifndef VARENTA_FRONTEND_RECORD_TEXT_H
#define VARENTA_FRONTEND_RECORD_TEXT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// The text up to its NUL, never beyond the field: a field that arrives
// without one is read as its full width instead of running into the next.
template <size_t N>
std::string_view RecordView(const char (&field)[N]) {
  const void* end = std::memchr(field, '\0', N);
  const size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - field) : N;
  return std::string_view(field, length);
}

template <size_t N>
std::string RecordText(const char (&field)[N]) {
  return std::string(RecordView(field));
}

#endif  // VARENTA_FRONTEND_RECORD_TEXT_H
