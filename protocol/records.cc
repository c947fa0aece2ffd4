#include "protocol/records.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kTextField = 256;
constexpr size_t kLongestText = kTextField - 1;

// Each byte of a field is written once: the text, then zeros to the end.
void PutText(const char* text, size_t length, char (&field)[kTextField]) {
  if (length != 0) std::memcpy(field, text, length);
  std::memset(field + length, 0, kTextField - length);
}

// Leaves the field zero unless the whole text and its NUL fit.
void CopyWholeText(const std::string& text, char (&field)[kTextField]) {
  PutText(text.data(), text.size() <= kLongestText ? text.size() : 0, field);
}

void CopyCutText(const std::string& text, char (&field)[kTextField]) {
  PutText(text.data(), text.size() < kLongestText ? text.size() : kLongestText, field);
}

}  // namespace

// The fields are set one by one rather than after clearing the whole
// record: listings fill thousands of these, and every byte of them is a
// field (the records are packed, so there is no padding to clear).
void FillServerEntry(const CachedServer& from, ServerEntry& to) {
  to.serverId = from.serverId;
  to.state = from.state;
  to.flags = from.flags;
  to.aux3 = from.aux3;
  to.aux1 = from.aux1;
  to.aux2 = from.aux2;
  to.ipAddress = from.ipAddress;
  to.tcpPort = from.tcpPort;
  CopyCutText(from.address, to.address);
}

void FillDeviceEntry(const CachedDevice& from, DeviceEntry& to) {
  to.deviceId = from.deviceId;
  to.serverId = from.serverId;
  to.state = from.state;
  to.flags = from.flags;
  to.userAddress = from.userAddress;
  to.timeout = from.timeout;
  to.reserved1 = 0;
  to.reserved2 = 0;
  to.vid = from.vid;
  to.pid = from.pid;
  to.aux16 = from.aux16;
  to.usbClass = from.usbClass;
  to.usbSubclass = from.usbSubclass;
  to.usbProtocol = from.usbProtocol;
  to.aux8a = from.aux8a;
  to.aux8b = from.aux8b;
  to.aux8c = from.aux8c;
  to.aux8d = from.aux8d;
  CopyWholeText(from.name, to.name);
  CopyWholeText(from.nickname, to.nickname);
  CopyWholeText(from.portText, to.portText);
  CopyWholeText(from.serial, to.serial);
  CopyWholeText(from.usbPort, to.usbPort);
}
