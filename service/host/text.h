// Small text routines that the service's readers share.
#ifndef VARENTA_SERVICE_HOST_TEXT_H
#define VARENTA_SERVICE_HOST_TEXT_H

#include <cstddef>
#include <string>

namespace varentad {

// The value of a hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s cut to at most maxBytes, never inside a UTF-8 sequence: the cut moves
// back to the start of the character it would split.
inline void CutUtf8(std::string* s, size_t maxBytes) {
  if (s->size() <= maxBytes) return;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80) --cut;
  s->resize(cut);
}

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_TEXT_H
