// The operations before the URB phase: the operation header, the device
// list and the import, for the client (requests out, checked replies in)
// and for a server (requests in, replies out).
#ifndef VARENTA_PROTOCOL_USBIP_USBIP_OPS_H
#define VARENTA_PROTOCOL_USBIP_USBIP_OPS_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/usbip/usbip_wire.h"

namespace usbip {

struct OpHeader {
  uint16_t version = kVersion;
  uint16_t code = 0;
  uint32_t status = kStatusOk;
};

struct Interface {
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t padding = 0;
};

// One device of a list with its interfaces. A well-formed entry has as
// many interfaces as device.bNumInterfaces says; the encoder writes the
// vector as it is.
struct ListedDevice {
  Device device;
  std::vector<Interface> interfaces;
};

struct ImportReply {
  uint32_t status = kStatusOk;  // in range; kStatusOk carries a device
  Device device;
};

void WriteOpHeader(ByteSink& out, const OpHeader& header);
OpHeader ReadOpHeader(ByteSource& in, const std::string& what);

// Client side.
void WriteDeviceListRequest(ByteSink& out);
void WriteImportRequest(ByteSink& out, const std::string& busid);
// The whole reply after a device-list request. Refused: another version or
// reply code, any status but ok, more than maxDevices devices, any record
// that ReadDevice refuses, or a stream that ends before the last one.
std::vector<ListedDevice> ReadDeviceListReply(ByteSource& in, uint32_t maxDevices = kMaxDevices);
// The reply to an import of `busid`: its status when in range (ok: then the
// device record, which must echo the bus id asked for). Refused: another
// version or reply code, a status out of range, a bad or foreign record.
ImportReply ReadImportReply(ByteSource& in, const std::string& busid);

// Server side. The request's header is read with ReadOpHeader; an import's
// body follows it. The bus id must be NUL-terminated and well formed.
std::string ReadImportRequestBody(ByteSource& in);
void WriteDeviceListReply(ByteSink& out, const std::vector<ListedDevice>& devices);
// Header, then the record when status is ok and a device is given.
void WriteImportReply(ByteSink& out, uint32_t status, const Device* device);

}  // namespace usbip

#endif  // VARENTA_PROTOCOL_USBIP_USBIP_OPS_H
