// Wire primitives: little-endian u32, u16 and byte, and texts (a u32 length,
// then the bytes, no NUL). Every call names the line of its raising site; a
// transfer that fails raises {14, line, system error}.
#ifndef VARENTA_PROTOCOL_PIPE_WIRE_H
#define VARENTA_PROTOCOL_PIPE_WIRE_H

#include <cstdint>
#include <string>

#include "protocol/byte_stream.h"

namespace wire {

void WriteU32(ByteSink& out, uint32_t value, uint16_t line);
void WriteU16(ByteSink& out, uint16_t value, uint16_t line);
void WriteU8(ByteSink& out, uint8_t value, uint16_t line);
void WriteBytes(ByteSink& out, const void* data, uint32_t count, uint16_t line);
// The length, then the bytes when there are any (an empty text is its
// length alone).
void WriteText(ByteSink& out, const char* text, uint32_t length, uint16_t lengthLine,
               uint16_t bytesLine);

uint32_t ReadU32(ByteSource& in, uint16_t line);
uint16_t ReadU16(ByteSource& in, uint16_t line);
uint8_t ReadU8(ByteSource& in, uint16_t line);
void ReadBytes(ByteSource& in, void* data, uint32_t count, uint16_t line);

// Little-endian encoding and decoding of fields moved as one block.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void StoreU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace wire

#endif  // VARENTA_PROTOCOL_PIPE_WIRE_H
