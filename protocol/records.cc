#include "protocol/records.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kTextField = 256;
constexpr size_t kLongestText = kTextField - 1;

// Leaves the field zero unless the whole text and its NUL fit.
void CopyWholeText(const std::string& text, char (&field)[kTextField]) {
  std::memset(field, 0, kTextField);
  if (!text.empty() && text.size() <= kLongestText) std::memcpy(field, text.data(), text.size());
}

void CopyCutText(const std::string& text, char (&field)[kTextField]) {
  std::memset(field, 0, kTextField);
  const size_t length = text.size() < kLongestText ? text.size() : kLongestText;
  if (length != 0) std::memcpy(field, text.data(), length);
}

}  // namespace

void FillServerEntry(const CachedServer& from, ServerEntry& to) {
  std::memset(&to, 0, sizeof to);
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
  std::memset(&to, 0, sizeof to);
  to.deviceId = from.deviceId;
  to.serverId = from.serverId;
  to.state = from.state;
  to.flags = from.flags;
  to.userAddress = from.userAddress;
  to.timeout = from.timeout;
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
