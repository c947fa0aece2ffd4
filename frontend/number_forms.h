// The three ways a command-line word is read as an unsigned 32-bit number.
//
// All three share one set of rules, so that a word reads the same in the
// Windows and the Linux build whatever the width of the C library's
// `unsigned long`: leading white space is skipped, one "+" or "-" may come
// next, reading stops at the first character that is no digit of the form
// (the rest of the word is ignored), a word without digits reads as 0, a
// value that does not fit in 32 bits reads as 4294967295, and a minus sign
// then negates the value modulo 2^32.
#ifndef VARENTA_FRONTEND_NUMBER_FORMS_H
#define VARENTA_FRONTEND_NUMBER_FORMS_H

#include <cstdint>
#include <string>

// Decimal; hexadecimal after "0x" or "0X"; octal after a leading "0".
uint32_t ReadAutoNumber(const std::string& word);
// Hexadecimal digits, with or without a "0x" prefix: "0441" is 0x441.
uint32_t ReadHexNumber(const std::string& word);
// Decimal digits only: "0x10" is 0, "010" is 10.
uint32_t ReadDecimalNumber(const std::string& word);

// A number read from a word as the 32-bit value the parse results hold
// (4294967295 becomes -1, "not given").
inline int32_t AsResult(uint32_t number) { return static_cast<int32_t>(number); }

#endif  // VARENTA_FRONTEND_NUMBER_FORMS_H
