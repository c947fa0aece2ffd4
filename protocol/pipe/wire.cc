/*
 * Moves little-endian integers and counted texts over a byte stream and turns a failed transfer
 * into an exception. The integer functions convert through a small local array and, like the rest,
 * end in Put or Get, the two places that raise.
 */
#include "protocol/pipe/wire.h"

#include "protocol/pipe/exception_ex.h"

namespace wire {
namespace {

// Throws a pointer, so a handler has to catch CExceptionEx*; line is the caller's site, not this
// one.
void Put(ByteSink& out, const void* data, uint32_t count, uint16_t line) {
  if (!out.Write(data, count)) throw new CExceptionEx(kModuleLink, line);
}

void Get(ByteSource& in, void* data, uint32_t count, uint16_t line) {
  if (!in.Read(data, count)) throw new CExceptionEx(kModuleLink, line);
}

}  // namespace

void WriteU32(ByteSink& out, uint32_t value, uint16_t line) {
  uint8_t bytes[4];
  StoreU32(bytes, value);
  Put(out, bytes, 4, line);
}

void WriteU16(ByteSink& out, uint16_t value, uint16_t line) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  Put(out, bytes, 2, line);
}

void WriteU8(ByteSink& out, uint8_t value, uint16_t line) { Put(out, &value, 1, line); }

void WriteBytes(ByteSink& out, const void* data, uint32_t count, uint16_t line) {
  Put(out, data, count, line);
}

// An empty text may come with a null pointer, since its bytes are not touched; "abc" goes out as
// 03 00 00 00 61 62 63.
void WriteText(ByteSink& out, const char* text, uint32_t length, uint16_t lengthLine,
               uint16_t bytesLine) {
  WriteU32(out, length, lengthLine);
  if (length != 0) Put(out, text, length, bytesLine);
}

uint32_t ReadU32(ByteSource& in, uint16_t line) {
  uint8_t bytes[4];
  Get(in, bytes, 4, line);
  return LoadU32(bytes);
}

uint16_t ReadU16(ByteSource& in, uint16_t line) {
  uint8_t bytes[2];
  Get(in, bytes, 2, line);
  return LoadU16(bytes);
}

uint8_t ReadU8(ByteSource& in, uint16_t line) {
  uint8_t value;
  Get(in, &value, 1, line);
  return value;
}

void ReadBytes(ByteSource& in, void* data, uint32_t count, uint16_t line) {
  Get(in, data, count, line);
}

}  // namespace wire
