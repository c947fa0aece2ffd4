// The machine's own USB devices, read from sysfs under a settable root
// (SYSFS/bus/usb/devices: devices only, not their interfaces).
#ifndef VARENTA_SERVICE_LOCAL_DEVICES_H
#define VARENTA_SERVICE_LOCAL_DEVICES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varentad {

struct LocalDevice {
  std::string busid;          // the sysfs name, e.g. "1-1.4"; also the port text
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint8_t usbClass = 0;
  uint8_t usbSubclass = 0;
  uint8_t usbProtocol = 0;
  std::string manufacturer;   // empty when the device has none
  std::string product;
  std::string serial;
};

// One reading of SYSFS/bus/usb/devices, sorted by busid. Entries that are
// not devices (interfaces "1-1:1.0") and unreadable ones are skipped.
std::vector<LocalDevice> ScanLocalDevices(const std::string& sysfsRoot);

// Watches for devices plugged in or out and calls onChange (from its own
// thread) with the new list whenever it differs from the last one.
class LocalDeviceWatcher {
 public:
  using Callback = std::function<void(const std::vector<LocalDevice>&)>;
  LocalDeviceWatcher(std::string sysfsRoot, Callback onChange);
  ~LocalDeviceWatcher();  // stops the thread
  void Start();
  std::vector<LocalDevice> Current() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_LOCAL_DEVICES_H
