// The error record that every failure inside the service link carries.
#ifndef VARENTA_PROTOCOL_PIPE_EXCEPTION_EX_H
#define VARENTA_PROTOCOL_PIPE_EXCEPTION_EX_H

#include <cstdint>

// Module numbers of the raising sites.
enum : uint16_t {
  kModuleLink = 14,         // connection object, pipe connection, protocol
  kModuleEntryPoints = 25,  // the flat entry points
};

// Raised by pointer (throw new CExceptionEx(...)); whoever catches it
// deletes it.
class CExceptionEx {
 public:
  CExceptionEx(uint16_t module, uint16_t line, uint32_t code);
  // Takes the calling thread's last system error as the code: the form for
  // sites where a transfer or wait has just failed.
  CExceptionEx(uint16_t module, uint16_t line);

  uint32_t Location() const { return (static_cast<uint32_t>(module) << 16) | line; }
  static CExceptionEx* FromLocation(uint32_t location, uint32_t code);

  uint16_t module;
  uint16_t line;
  uint32_t code;
};

// Raises the record {14, line, code} of a site in the connection object or
// the protocol beneath it.
[[noreturn]] inline void RaiseLink(uint16_t line, uint32_t code) {
  throw new CExceptionEx(kModuleLink, line, code);
}

#endif  // VARENTA_PROTOCOL_PIPE_EXCEPTION_EX_H
