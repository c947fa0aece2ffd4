#include "frontend/number_forms.h"

#include <cstddef>

namespace {

const uint64_t kSaturated = 0xFFFFFFFFu;

// The characters the C library counts as white space before a number.
bool IsLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a digit in any base up to 16, or 16 for anything else.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

bool HasHexPrefix(const std::string& word, size_t pos) {
  return pos + 1 < word.size() && word[pos] == '0' &&
         (word[pos + 1] == 'x' || word[pos + 1] == 'X');
}

// Where the number proper starts, after the white space and the sign.
struct NumberStart {
  size_t pos;
  bool negative;
};

NumberStart SkipSpaceAndSign(const std::string& word) {
  size_t pos = 0;
  while (pos < word.size() && IsLeadingSpace(word[pos])) ++pos;
  bool negative = false;
  if (pos < word.size() && (word[pos] == '+' || word[pos] == '-')) {
    negative = word[pos] == '-';
    ++pos;
  }
  return {pos, negative};
}

// Once past 32 bits the value stays saturated; the 64-bit accumulator
// cannot overflow before that is noticed.
uint32_t ReadDigits(const std::string& word, size_t pos, unsigned base) {
  uint64_t value = 0;
  for (; pos < word.size(); ++pos) {
    unsigned digit = DigitValue(word[pos]);
    if (digit >= base) break;
    value = value * base + digit;
    if (value > kSaturated) return static_cast<uint32_t>(kSaturated);
  }
  return static_cast<uint32_t>(value);
}

uint32_t ApplySign(uint32_t value, bool negative) { return negative ? 0u - value : value; }

}  // namespace

uint32_t ReadAutoNumber(const std::string& word) {
  NumberStart start = SkipSpaceAndSign(word);
  uint32_t value;
  if (HasHexPrefix(word, start.pos)) {
    value = ReadDigits(word, start.pos + 2, 16);
  } else if (start.pos < word.size() && word[start.pos] == '0') {
    value = ReadDigits(word, start.pos, 8);
  } else {
    value = ReadDigits(word, start.pos, 10);
  }
  return ApplySign(value, start.negative);
}

uint32_t ReadHexNumber(const std::string& word) {
  NumberStart start = SkipSpaceAndSign(word);
  size_t pos = HasHexPrefix(word, start.pos) ? start.pos + 2 : start.pos;
  return ApplySign(ReadDigits(word, pos, 16), start.negative);
}

uint32_t ReadDecimalNumber(const std::string& word) {
  NumberStart start = SkipSpaceAndSign(word);
  return ApplySign(ReadDigits(word, start.pos, 10), start.negative);
}
