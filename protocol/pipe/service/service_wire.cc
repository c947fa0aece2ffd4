/*
 * Wraps the wire primitives for the service, giving every transfer site 0. The readers add the
 * bounds on what a client may send, and the writers build the success and refusal heads that the
 * client's status check expects. A text travels as its length in a 32-bit word, then its bytes
 * without a terminator.
 */
#include "protocol/pipe/service/service_wire.h"

#include "protocol/pipe/wire.h"

namespace {

constexpr uint16_t kServiceSite = 0;
constexpr uint32_t kStatusDone = 1;
constexpr uint32_t kStatusRefused = 0;

}  // namespace

namespace request {

uint32_t ReadU32(ByteSource& in) { return wire::ReadU32(in, kServiceSite); }
uint16_t ReadU16(ByteSource& in) { return wire::ReadU16(in, kServiceSite); }
uint8_t ReadU8(ByteSource& in) { return wire::ReadU8(in, kServiceSite); }

std::string ReadText(ByteSource& in, uint32_t limit, const char* what) {
  const uint32_t length = ReadU32(in);
  // The length comes from the client, so it is checked before memory is set aside for it. With a
  // limit of 255, a length of 256 throws after only the four length bytes have been read.
  if (length > limit) {
    throw MalformedRequest(std::string(what) + " of " + std::to_string(length) + " bytes, above " +
                           std::to_string(limit));
  }
  std::string text(length, '\0');
  if (length != 0) wire::ReadBytes(in, &text[0], length, kServiceSite);
  return text;
}

}  // namespace request

namespace reply {

void WriteU32(ByteSink& out, uint32_t value) { wire::WriteU32(out, value, kServiceSite); }
void WriteU16(ByteSink& out, uint16_t value) { wire::WriteU16(out, value, kServiceSite); }
void WriteU8(ByteSink& out, uint8_t value) { wire::WriteU8(out, value, kServiceSite); }

void WriteText(ByteSink& out, const std::string& text) {
  wire::WriteText(out, text.data(), static_cast<uint32_t>(text.size()), kServiceSite, kServiceSite);
}

void WriteSuccess(ByteSink& out) { WriteU32(out, kStatusDone); }

void WriteSuccess(ByteSink& out, uint32_t result) {
  WriteSuccess(out);
  WriteU32(out, result);
}

// The order and widths match what RaiseErrorReply reads after a status of 0.
void WriteRefusal(ByteSink& out, uint16_t module, uint16_t line, uint32_t code) {
  WriteU32(out, kStatusRefused);
  WriteU16(out, module);
  WriteU16(out, line);
  WriteU32(out, code);
}

}  // namespace reply
