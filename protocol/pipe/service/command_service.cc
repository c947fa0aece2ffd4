/*
 * Decodes the argument words of the server and device commands and writes the connect reply. The
 * fields carry no tags, so the order of the reads is the format, and a failed read raises before
 * any request is returned.
 */
#include "protocol/pipe/service/command_service.h"

#include "protocol/pipe/service/service_wire.h"

namespace command {

AddServerRequest ReadAddServerRequest(ByteSource& in) {
  AddServerRequest r;
  r.address = request::ReadText(in, request::kMaxAddress, "address");
  r.port = request::ReadU16(in);
  r.flags = request::ReadU32(in);
  return r;
}

uint32_t ReadRemoveServerRequest(ByteSource& in) { return request::ReadU32(in); }

DeviceRequest ReadDeviceRequest(ByteSource& in) {
  DeviceRequest r;
  r.serverId = request::ReadU32(in);
  r.deviceId = request::ReadU32(in);
  return r;
}

SetFlagsRequest ReadSetFlagsRequest(ByteSource& in) {
  SetFlagsRequest r;
  r.serverId = request::ReadU32(in);
  r.deviceId = request::ReadU32(in);
  r.flags = request::ReadU32(in);
  return r;
}

void WriteConnectReply(ByteSink& out, uint32_t code, const std::vector<uint32_t>& words) {
  // The count leaves out the code: code 9 with words {5, 7} goes out as 1, 2, 9, 5, 7. With no
  // words only 1, 0 is sent and code is dropped.
  reply::WriteSuccess(out, static_cast<uint32_t>(words.size()));
  if (words.empty()) return;
  reply::WriteU32(out, code);
  for (uint32_t word : words) reply::WriteU32(out, word);
}

}  // namespace command
