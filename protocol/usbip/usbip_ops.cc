/*
 * Encodes and decodes the exchanges that list a server's devices and import one of them. Requests
 * and replies start with the same header, so WriteOpHeader and ReadOpHeader serve both ends. On
 * the client, CheckReplyHeader judges a reply's header before its body is read. No state is kept
 * between calls: the caller reads in the order the peer writes, and a WireError can leave the
 * stream in the middle of a message.
 */
#include "protocol/usbip/usbip_ops.h"

#include <cstdio>
#include <cstring>

namespace usbip {
namespace {

std::string Hex4(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

// Version and reply code first: a peer speaking something else is named
// as such, whatever its status says.
void CheckReplyHeader(const OpHeader& h, uint16_t expectedCode, const std::string& what) {
  if (h.version != kVersion) {
    throw WireError(what + ": protocol version " + Hex4(h.version) + ", expected " +
                    Hex4(kVersion));
  }
  if (h.code != expectedCode) {
    throw WireError(what + ": reply code " + Hex4(h.code) + ", expected " + Hex4(expectedCode));
  }
  // A status that passes is at most kStatusLast, so the callers need only tell kStatusOk from the
  // refusals.
  if (h.status > kStatusLast) {
    throw WireError(what + ": status " + std::to_string(h.status) + " is out of range");
  }
}

std::string DeviceWhat(uint32_t index, uint32_t count) {
  return "device " + std::to_string(index + 1) + " of " + std::to_string(count);
}

}  // namespace

void WriteOpHeader(ByteSink& out, const OpHeader& h) {
  uint8_t bytes[kOpHeaderSize];
  StoreU16(bytes, h.version);
  StoreU16(bytes + 2, h.code);
  StoreU32(bytes + 4, h.status);
  PutBytes(out, bytes, sizeof bytes);
}

OpHeader ReadOpHeader(ByteSource& in, const std::string& what) {
  uint8_t bytes[kOpHeaderSize];
  GetBytes(in, bytes, sizeof bytes, what);
  OpHeader h;
  h.version = LoadU16(bytes);
  h.code = LoadU16(bytes + 2);
  h.status = LoadU32(bytes + 4);
  return h;
}

void WriteDeviceListRequest(ByteSink& out) { WriteOpHeader(out, {kVersion, kReqDevlist, 0}); }

void WriteImportRequest(ByteSink& out, const std::string& busid) {
  WriteOpHeader(out, {kVersion, kReqImport, 0});
  // The field goes out at full width: a shorter id is padded with zeros, which also supply the NUL
  // that ReadImportRequestBody looks for.
  uint8_t field[kBusidSize] = {};
  std::memcpy(field, busid.data(), busid.size() < kBusidSize ? busid.size() : kBusidSize);
  PutBytes(out, field, sizeof field);
}

std::vector<ListedDevice> ReadDeviceListReply(ByteSource& in, uint32_t maxDevices) {
  const OpHeader h = ReadOpHeader(in, "device list reply header");
  CheckReplyHeader(h, kRepDevlist, "device list reply");
  if (h.status != kStatusOk) {
    throw WireError("device list refused by the server: " + StatusName(h.status));
  }
  uint8_t countBytes[4];
  GetBytes(in, countBytes, 4, "device count");
  const uint32_t count = LoadU32(countBytes);
  // The count comes from the peer and sizes the vector below, so it is bounded before memory is
  // taken for it.
  if (count > maxDevices) {
    throw WireError("device list of " + std::to_string(count) + " devices, more than " +
                    std::to_string(maxDevices));
  }
  std::vector<ListedDevice> devices(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string what = DeviceWhat(i, count);
    devices[i].device = ReadDevice(in, what);
    // No separate interface count is sent: the device record just read says how many entries
    // follow, and reading too few or too many would misplace the start of the next device.
    devices[i].interfaces.resize(devices[i].device.bNumInterfaces);
    for (Interface& itf : devices[i].interfaces) {
      uint8_t b[kInterfaceSize];
      GetBytes(in, b, sizeof b, what + " interfaces");
      itf = {b[0], b[1], b[2], b[3]};
    }
  }
  return devices;
}

ImportReply ReadImportReply(ByteSource& in, const std::string& busid) {
  const OpHeader h = ReadOpHeader(in, "import reply header");
  CheckReplyHeader(h, kRepImport, "import reply");
  ImportReply reply;
  reply.status = h.status;
  // A refusal ends with the header, so reading on would wait for a record that WriteImportReply
  // does not send.
  if (h.status != kStatusOk) return reply;
  reply.device = ReadDevice(in, "imported device");
  if (reply.device.busid != busid) {
    throw WireError("import reply names busid \"" + reply.device.busid + "\", asked for \"" +
                    busid + "\"");
  }
  return reply;
}

std::string ReadImportRequestBody(ByteSource& in) {
  uint8_t field[kBusidSize];
  GetBytes(in, field, sizeof field, "import request busid");
  // Only the bytes before the first NUL count: "1-2", a NUL and leftovers give "1-2". The search
  // comes before the string is built because the received field need not contain a NUL.
  const void* nul = std::memchr(field, 0, sizeof field);
  if (nul == nullptr) throw WireError("import request: busid has no terminating NUL");
  std::string busid(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(nul) - field);
  if (!IsValidBusid(busid)) {
    throw WireError("import request: busid \"" + busid + "\" is malformed");
  }
  return busid;
}

void WriteDeviceListReply(ByteSink& out, const std::vector<ListedDevice>& devices) {
  WriteOpHeader(out, {kVersion, kRepDevlist, kStatusOk});
  PutU32(out, static_cast<uint32_t>(devices.size()));
  for (const ListedDevice& entry : devices) {
    WriteDevice(out, entry.device);
    // ReadDeviceListReply goes by bNumInterfaces and not by this vector's size, so the two have to
    // agree for it to find the next device.
    for (const Interface& itf : entry.interfaces) {
      const uint8_t b[kInterfaceSize] = {itf.bInterfaceClass, itf.bInterfaceSubClass,
                                         itf.bInterfaceProtocol, itf.padding};
      PutBytes(out, b, sizeof b);
    }
  }
}

void WriteImportReply(ByteSink& out, uint32_t status, const Device* device) {
  WriteOpHeader(out, {kVersion, kRepImport, status});
  if (status == kStatusOk && device != nullptr) WriteDevice(out, *device);
}

}  // namespace usbip
