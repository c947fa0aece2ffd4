/*
 * Fills the error record from explicit numbers, from the thread's last error, or from a packed
 * location.
 */
#include "protocol/pipe/exception_ex.h"

#include "platform/platform.h"

CExceptionEx::CExceptionEx(uint16_t module, uint16_t line, uint32_t code)
    : module(module), line(line), code(code) {}

CExceptionEx::CExceptionEx(uint16_t module, uint16_t line)
    : module(module), line(line), code(plat::GetLastError()) {}

CExceptionEx* CExceptionEx::FromLocation(uint32_t location, uint32_t code) {
  return new CExceptionEx(static_cast<uint16_t>(location >> 16),
                          static_cast<uint16_t>(location & 0xFFFF), code);
}
