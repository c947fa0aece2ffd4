#include "frontend/device_list.h"

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/console.h"
#include "frontend/record_list.h"
#include "frontend/record_text.h"
#include "frontend/usb_class.h"
#include "link/varenta_api.h"
#include "platform/platform.h"

namespace {

const char kBanner[] = "\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n";
const char kClosingLine[] = "\n===================== ======================= ===================\n\n";

constexpr uint32_t kServerAutoConnect = 0x01;
constexpr uint32_t kServerCallback = 0x02;
constexpr uint32_t kDeviceAutoConnect = 0x01;
constexpr uint32_t kDeviceExcluded = 0x02;
constexpr uint32_t kDeviceTimeout = 0x04;
constexpr uint32_t kDeviceSerialValid = 0x10;
constexpr uint32_t kDeviceNickname = 0x20;

const char kExclusionSuffix[] = ", in exclusion list";

const char* const kServerStates[] = {
    "connected",         "disconnected",     "server in black list",
    "platform conflict", "version conflict", "too many connections",
};

// The service sends only the six states above; anything else is shown
// plainly as such rather than left blank.
const char kUnknownServerState[] = "unknown";

std::string Dotted(uint32_t networkOrderAddress) {
  char text[16] = {};
  plat::FormatIpv4(networkOrderAddress, text);
  return text;
}

std::string InUseText(const DeviceEntry& device, const char* tail) {
  return "in use by " + Dotted(device.userAddress) + tail;
}

std::string ExclusionSuffix(const DeviceEntry& device) {
  return (device.flags & kDeviceExcluded) ? kExclusionSuffix : "";
}

std::string LocalStateText(const DeviceEntry& device) {
  switch (device.state) {
    case 0: return "plugged" + ExclusionSuffix(device);
    case 1: case 6: case 7: case 8: return "unknown";
    case 2: return "initializing";
    case 3: return "plugged, shared";
    case 4: return InUseText(device, "");
    case 5: return (device.flags & kDeviceExcluded) ? "not plugged, in exclusion list"
                                                     : "not plugged, shared";
    case 9: return InUseText(device, ", inactive");
    default: return "";
  }
}

std::string RemoteStateText(const DeviceEntry& device) {
  switch (device.state) {
    case 0: case 1: case 2: return "unknown";
    case 3: return "available for connection" + ExclusionSuffix(device);
    case 4: return InUseText(device, "") + ExclusionSuffix(device);
    case 5: return "not plugged" + ExclusionSuffix(device);
    case 6: return "connected";
    case 7: return "disconnecting" + ExclusionSuffix(device);
    case 8: return "not available" + ExclusionSuffix(device);
    case 9: return InUseText(device, ", inactive") + ExclusionSuffix(device);
    default: return "";
  }
}

const char* ServerStateText(uint32_t state) {
  return state < sizeof(kServerStates) / sizeof(kServerStates[0]) ? kServerStates[state]
                                                                 : kUnknownServerState;
}

const char* ModeWord(uint32_t flags, uint32_t autoConnectBit) {
  return (flags & autoConnectBit) ? "auto-connect" : "manual-connect";
}

// The nickname stands in for the name when it is in force, and then no
// class description follows it.
std::string TitleText(const DeviceEntry& device) {
  if (device.flags & kDeviceNickname) return RecordText(device.nickname);
  std::string title = RecordText(device.name);
  const uint8_t triple[3] = {device.usbClass, device.usbSubclass, device.usbProtocol};
  std::string description;
  if (DescribeUsbClass(triple, &description) != 0) title += " " + description;
  return title;
}

// A valid serial number that is not what the port text already shows.
bool ShowsSerialSuffix(const DeviceEntry& device) {
  return (device.flags & kDeviceSerialValid) &&
         RecordText(device.portText) != RecordText(device.serial);
}

// When the port text is the valid serial number, it is labelled as such.
std::string PortLine(const DeviceEntry& device) {
  const bool isSerial = (device.flags & kDeviceSerialValid) &&
                        RecordText(device.portText) == RecordText(device.serial);
  return (isSerial ? "Serial: " : "Port: ") + RecordText(device.portText) + "\n";
}

void PrintLocalDevice(const DeviceEntry& device) {
  ConsoleOutF("%4d: %s", static_cast<int32_t>(device.deviceId), TitleText(device).c_str());
  if (ShowsSerialSuffix(device))
    ConsoleOutF(" (s/n: %s)\n", RecordText(device.serial).c_str());
  else
    ConsoleOut("\n");
  ConsoleOutF("      Vid: %.4x   Pid: %.4x   ", device.vid, device.pid);
  ConsoleOut(PortLine(device));
  ConsoleOut("      Status: " + LocalStateText(device));
  if ((device.flags & kDeviceTimeout) && device.timeout != 0)
    ConsoleOutF("\n      Inactivity Timeout: %d seconds", static_cast<int32_t>(device.timeout));
  ConsoleOut("\n\n");
}

void PrintRemoteDevice(const DeviceEntry& device, bool last) {
  const char marker = last ? '`' : '|';
  const char continuation = last ? ' ' : '|';
  ConsoleOut("   |\n");
  ConsoleOutF("   %c-%4d: %s", marker, static_cast<int32_t>(device.deviceId),
              TitleText(device).c_str());
  if (ShowsSerialSuffix(device)) ConsoleOutF(" (s/n: %s)", RecordText(device.serial).c_str());
  ConsoleOutF("\n   %c       Vid: %.4x   Pid: %.4x   ", continuation, device.vid, device.pid);
  ConsoleOut(PortLine(device));
  ConsoleOutF("   %c       Mode: %-14s   Status: ", continuation,
              ModeWord(device.flags, kDeviceAutoConnect));
  ConsoleOut(RemoteStateText(device) + "\n");
}

void PrintLocalDevices() {
  std::vector<DeviceEntry> devices;
  FetchRecords<DeviceEntry>(
      [](DeviceEntry* records, uint32_t* size) { return ApiEnumDevices(records, size); },
      &devices);
  for (const DeviceEntry& device : devices) PrintLocalDevice(device);
}

void PrintServerHeading(const ServerEntry& server) {
  ConsoleOutF("\n%4d: USB server at %s:%d%s\n", static_cast<int32_t>(server.serverId),
              RecordText(server.address).c_str(), server.tcpPort,
              (server.flags & kServerCallback) ? " - callback connection" : "");
  ConsoleOutF("      Mode: %-14s   Status: %s\n", ModeWord(server.flags, kServerAutoConnect),
              ServerStateText(server.state));
}

// Prints one server and its devices. False when its device list could not
// be filled: the servers after it are then left out.
bool PrintServer(const ServerEntry& server) {
  PrintServerHeading(server);
  const uint32_t id = server.serverId;
  std::vector<DeviceEntry> devices;
  const FetchResult result = FetchRecords<DeviceEntry>(
      [id](DeviceEntry* records, uint32_t* size) {
        return ApiEnumServerDevices(id, records, size);
      },
      &devices);
  if (result == FetchResult::kFillFailed) return false;
  for (size_t i = 0; i < devices.size(); ++i) PrintRemoteDevice(devices[i], i + 1 == devices.size());
  return true;
}

void PrintServers() {
  std::vector<ServerEntry> servers;
  FetchRecords<ServerEntry>(
      [](ServerEntry* records, uint32_t* size) { return ApiEnumServers(records, size); },
      &servers);
  for (const ServerEntry& server : servers) {
    if (!PrintServer(server)) return;
  }
}

}  // namespace

void PrintDeviceList() {
  ConsoleOut(kBanner);
  ConsoleOut("List of local USB devices:\n\n");
  PrintLocalDevices();
  ConsoleOut("List of USB Servers and remote devices:\n");
  PrintServers();
  ConsoleOut(kClosingLine);
}
