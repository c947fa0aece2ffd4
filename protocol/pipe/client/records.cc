#include "protocol/pipe/client/records.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kTextField = 256;
constexpr size_t kLongestText = kTextField - 1;

// Into a field that is zero already: only the text, and only when the
// whole text and its NUL fit.
void CopyWholeText(std::string_view text, char (&field)[kTextField]) {
  if (!text.empty() && text.size() <= kLongestText) std::memcpy(field, text.data(), text.size());
}

// The five texts of a device record lie one after the other, so they are
// cleared in one step before the texts go in.
constexpr size_t kDeviceTexts = 5 * kTextField;
static_assert(offsetof(DeviceEntry, usbPort) + kTextField - offsetof(DeviceEntry, name) ==
                  kDeviceTexts,
              "the device record's texts are contiguous");

// Each byte of the field is written once: the text, then zeros to the end.
void CopyCutText(std::string_view text, char (&field)[kTextField]) {
  const size_t length = text.size() < kLongestText ? text.size() : kLongestText;
  if (length != 0) std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, kTextField - length);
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
  std::memset(reinterpret_cast<char*>(&to) + offsetof(DeviceEntry, name), 0, kDeviceTexts);
  CopyWholeText(from.name, to.name);
  CopyWholeText(from.nickname, to.nickname);
  CopyWholeText(from.portText, to.portText);
  CopyWholeText(from.serial, to.serial);
  CopyWholeText(from.usbPort, to.usbPort);
}
