#include "frontend/device_list.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/console.h"
#include "frontend/record_list.h"
#include "frontend/record_text.h"
#include "frontend/usb_class.h"
#include "link/varenta_api.h"

namespace {

const char kBanner[] = "\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n";
const char kClosingLine[] =
    "\n===================== ======================= ===================\n\n";

const char kExclusionSuffix[] = ", in exclusion list";

// Texts that go out once per device or server are views, whose lengths are
// known when they are printed.
const std::string_view kServerStates[] = {
    "connected",         "disconnected",     "server in black list",
    "platform conflict", "version conflict", "too many connections",
};

// The service sends only the six states above; anything else is shown
// plainly as such rather than left blank.
constexpr std::string_view kUnknownServerState = "unknown";

// The four bytes as they lie in memory (network order), dotted.
void PrintDotted(uint32_t networkOrderAddress) {
  uint8_t bytes[4];
  std::memcpy(bytes, &networkOrderAddress, sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i != 0) ConsoleOutChar('.');
    ConsoleOutDecimal(bytes[i], 0);
  }
}

void PrintInUse(const DeviceEntry& device, std::string_view tail) {
  ConsoleOut("in use by ");
  PrintDotted(device.userAddress);
  ConsoleOut(tail);
}

void PrintExclusionSuffix(const DeviceEntry& device) {
  if (device.flags & kDeviceFlagExcluded) ConsoleOut(kExclusionSuffix);
}

void PrintLocalState(const DeviceEntry& device) {
  switch (device.state) {
    case kDeviceStatePlugged:
      ConsoleOut("plugged");
      PrintExclusionSuffix(device);
      return;
    case kDeviceStateUnknown:
    case kDeviceStateConnected:
    case kDeviceStateDisconnecting:
    case kDeviceStateNotAvailable: ConsoleOut("unknown"); return;
    case kDeviceStateInitializing: ConsoleOut("initializing"); return;
    case kDeviceStateAvailable: ConsoleOut("plugged, shared"); return;
    case kDeviceStateInUse: PrintInUse(device, ""); return;
    case kDeviceStateNotPlugged:
      ConsoleOut((device.flags & kDeviceFlagExcluded) ? "not plugged, in exclusion list"
                                                      : "not plugged, shared");
      return;
    case kDeviceStateInUseInactive: PrintInUse(device, ", inactive"); return;
    default: return;
  }
}

void PrintRemoteState(const DeviceEntry& device) {
  switch (device.state) {
    case kDeviceStatePlugged:
    case kDeviceStateUnknown:
    case kDeviceStateInitializing: ConsoleOut("unknown"); return;
    case kDeviceStateAvailable: ConsoleOut("available for connection"); break;
    case kDeviceStateInUse: PrintInUse(device, ""); break;
    case kDeviceStateNotPlugged: ConsoleOut("not plugged"); break;
    case kDeviceStateConnected: ConsoleOut("connected"); return;
    case kDeviceStateDisconnecting: ConsoleOut("disconnecting"); break;
    case kDeviceStateNotAvailable: ConsoleOut("not available"); break;
    case kDeviceStateInUseInactive: PrintInUse(device, ", inactive"); break;
    default: return;
  }
  PrintExclusionSuffix(device);
}

std::string_view ServerStateText(uint32_t state) {
  return state < sizeof(kServerStates) / sizeof(kServerStates[0]) ? kServerStates[state]
                                                                  : kUnknownServerState;
}

std::string_view ModeWord(uint32_t flags, uint32_t autoConnectBit) {
  constexpr std::string_view kAuto = "auto-connect";
  constexpr std::string_view kManual = "manual-connect";
  return (flags & autoConnectBit) ? kAuto : kManual;
}

// The port text and the serial number, and how they are shown: a valid
// serial number that is not what the port text already shows follows the
// title; when the port text is the valid serial number, it is labelled as
// such.
struct PortAndSerial {
  explicit PortAndSerial(const DeviceEntry& device)
      : port(RecordView(device.portText)), serial(RecordView(device.serial)) {
    const bool valid = (device.flags & kDeviceFlagSerialValid) != 0;
    portIsSerial = valid && port == serial;
    serialSuffix = valid && !portIsSerial;
  }
  std::string_view port;
  std::string_view serial;
  bool portIsSerial;
  bool serialSuffix;
};

void PrintPortLine(const PortAndSerial& texts) {
  ConsoleOut(texts.portIsSerial ? "Serial: " : "Port: ");
  ConsoleOut(texts.port);
  ConsoleOutChar('\n');
}

void PrintIds(const DeviceEntry& device) {
  ConsoleOut("Vid: ");
  ConsoleOutHex(device.vid, 4);
  ConsoleOut("   Pid: ");
  ConsoleOutHex(device.pid, 4);
  ConsoleOut("   ");
}

// Prints the listing. The records are fetched into one buffer and the class
// descriptions kept, both for the whole listing, so that thousands of
// devices cost no allocation each.
class ListPrinter {
 public:
  void Print() {
    ConsoleOut(kBanner);
    ConsoleOut("List of local USB devices:\n\n");
    PrintLocalDevices();
    ConsoleOut("List of USB Servers and remote devices:\n");
    PrintServers();
    ConsoleOut(kClosingLine);
  }

 private:
  // The nickname stands in for the name when it is in force, and then no
  // class description follows it.
  void PrintTitle(const DeviceEntry& device) {
    if (device.flags & kDeviceFlagNickname) {
      ConsoleOut(RecordView(device.nickname));
      return;
    }
    ConsoleOut(RecordView(device.name));
    const ClassText& description = DescribeClass(device);
    if (description.described) {
      ConsoleOutChar(' ');
      ConsoleOut(description.text);
    }
  }

  struct ClassText {
    bool described = false;
    std::string text;
  };

  // Each class triple is described once per listing: a few kinds of
  // device recur across thousands.
  const ClassText& DescribeClass(const DeviceEntry& device) {
    const uint32_t key = static_cast<uint32_t>(device.usbClass) << 16 |
                         static_cast<uint32_t>(device.usbSubclass) << 8 | device.usbProtocol;
    const auto known = classTexts_.find(key);
    if (known != classTexts_.end()) return known->second;
    ClassText& fresh = classTexts_[key];
    const uint8_t triple[3] = {device.usbClass, device.usbSubclass, device.usbProtocol};
    fresh.described = DescribeUsbClass(triple, &fresh.text) != 0;
    return fresh;
  }

  // " (s/n: SERIAL)" after the title, unless the port line shows it.
  static void PrintSerialSuffix(const PortAndSerial& texts) {
    if (!texts.serialSuffix) return;
    ConsoleOut(" (s/n: ");
    ConsoleOut(texts.serial);
    ConsoleOutChar(')');
  }

  void PrintLocalDevice(const DeviceEntry& device) {
    const PortAndSerial texts(device);
    ConsoleOutDecimal(static_cast<int32_t>(device.deviceId), 4);
    ConsoleOut(": ");
    PrintTitle(device);
    PrintSerialSuffix(texts);
    ConsoleOutChar('\n');
    ConsoleOut("      ");
    PrintIds(device);
    PrintPortLine(texts);
    ConsoleOut("      Status: ");
    PrintLocalState(device);
    if ((device.flags & kDeviceFlagTimeout) && device.timeout != 0) {
      ConsoleOut("\n      Inactivity Timeout: ");
      ConsoleOutDecimal(static_cast<int32_t>(device.timeout), 0);
      ConsoleOut(" seconds");
    }
    ConsoleOut("\n\n");
  }

  void PrintRemoteDevice(const DeviceEntry& device, bool last) {
    const char marker = last ? '`' : '|';
    const char continuation = last ? ' ' : '|';
    const PortAndSerial texts(device);
    ConsoleOut("   |\n   ");
    ConsoleOutChar(marker);
    ConsoleOutChar('-');
    ConsoleOutDecimal(static_cast<int32_t>(device.deviceId), 4);
    ConsoleOut(": ");
    PrintTitle(device);
    PrintSerialSuffix(texts);
    ConsoleOut("\n   ");
    ConsoleOutChar(continuation);
    ConsoleOut("       ");
    PrintIds(device);
    PrintPortLine(texts);
    ConsoleOut("   ");
    ConsoleOutChar(continuation);
    ConsoleOut("       Mode: ");
    ConsoleOutLeft(ModeWord(device.flags, kDeviceFlagAutoConnect), 14);
    ConsoleOut("   Status: ");
    PrintRemoteState(device);
    ConsoleOutChar('\n');
  }

  void PrintLocalDevices() {
    FetchRecords<DeviceEntry>([](DeviceEntry* records,
                                 uint32_t* size) { return ApiEnumDevices(records, size); },
                              &devices_);
    for (const DeviceEntry& device : devices_) PrintLocalDevice(device);
  }

  static void PrintServerHeading(const ServerEntry& server) {
    ConsoleOutChar('\n');
    ConsoleOutDecimal(static_cast<int32_t>(server.serverId), 4);
    ConsoleOut(": USB server at ");
    ConsoleOut(RecordView(server.address));
    ConsoleOutChar(':');
    ConsoleOutDecimal(server.tcpPort, 0);
    if (server.flags & kServerFlagCallback) ConsoleOut(" - callback connection");
    ConsoleOut("\n      Mode: ");
    ConsoleOutLeft(ModeWord(server.flags, kServerFlagAutoConnect), 14);
    ConsoleOut("   Status: ");
    ConsoleOut(ServerStateText(server.state));
    ConsoleOutChar('\n');
  }

  // Prints one server and its devices. False when its device list could
  // not be filled: the servers after it are then left out.
  bool PrintServer(const ServerEntry& server) {
    PrintServerHeading(server);
    const uint32_t id = server.serverId;
    const FetchResult result = FetchRecords<DeviceEntry>(
        [id](DeviceEntry* records, uint32_t* size) {
          return ApiEnumServerDevices(id, records, size);
        },
        &devices_);
    if (result == FetchResult::kFillFailed) return false;
    for (size_t i = 0; i < devices_.size(); ++i) {
      PrintRemoteDevice(devices_[i], i + 1 == devices_.size());
    }
    return true;
  }

  void PrintServers() {
    std::vector<ServerEntry> servers;
    FetchRecords<ServerEntry>([](ServerEntry* records,
                                 uint32_t* size) { return ApiEnumServers(records, size); },
                              &servers);
    for (const ServerEntry& server : servers) {
      if (!PrintServer(server)) return;
    }
  }

  std::vector<DeviceEntry> devices_;
  std::map<uint32_t, ClassText> classTexts_;
};

}  // namespace

void PrintDeviceList() { ListPrinter().Print(); }
