// The machine's own USB devices, read from sysfs under a settable root
// (SYSFS/bus/usb/devices: devices only, not their interfaces).
#ifndef VARENTA_SERVICE_HOST_LOCAL_DEVICES_H
#define VARENTA_SERVICE_HOST_LOCAL_DEVICES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varentad {

struct LocalDevice {
  std::string busid;  // the sysfs name, e.g. "1-1.4"; also the port text
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint8_t usbClass = 0;
  uint8_t usbSubclass = 0;
  uint8_t usbProtocol = 0;
  std::string manufacturer;  // empty when the device has none
  std::string product;
  std::string serial;
};

bool operator==(const LocalDevice& a, const LocalDevice& b);
inline bool operator!=(const LocalDevice& a, const LocalDevice& b) { return !(a == b); }

// One reading of SYSFS/bus/usb/devices, sorted by busid ("1-2" before
// "1-10"). Entries that are not devices (interfaces "1-1:1.0", the host
// controllers' root hubs "usb1") and unreadable ones are skipped. A device
// of class 0 shows its first interface's class, subclass and protocol.
// Strings are cut to 255 bytes.
std::vector<LocalDevice> ScanLocalDevices(const std::string& sysfsRoot);

// Watches for devices plugged in or out and calls onChange (from its own
// thread, no lock held) with the new list whenever it differs from the last
// one. It looks every half second, and at once when the kernel announces a
// USB device event.
class LocalDeviceWatcher {
 public:
  using Callback = std::function<void(const std::vector<LocalDevice>&)>;
  LocalDeviceWatcher(std::string sysfsRoot, Callback onChange);
  ~LocalDeviceWatcher();  // stops the thread
  LocalDeviceWatcher(const LocalDeviceWatcher&) = delete;
  LocalDeviceWatcher& operator=(const LocalDeviceWatcher&) = delete;
  // Scans once (Current() then holds that list; onChange is not called for
  // it) and starts the thread.
  void Start();
  std::vector<LocalDevice> Current() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_LOCAL_DEVICES_H
