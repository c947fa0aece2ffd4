// The devices a test server offers, read from a small text file:
//
//   # a comment
//   device 1-1                  starts a device; its bus id
//   vid 0x0781                  the other lines are optional
//   pid 0x5581
//   bcd 0x0100
//   class 0x00 0x00 0x00        class, subclass, protocol
//   speed 3                     USB/IP speed code
//   manufacturer SanDisk Corp.  the rest of the line
//   product Cruzer Blade
//   serial 4C530001
//   interface 0x08 0x06 0x50    one line per interface
#ifndef VARENTA_TESTS_USBIP_SERVER_DEVICE_FILE_H
#define VARENTA_TESTS_USBIP_SERVER_DEVICE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/usbip/usbip_ops.h"

namespace testserver {

struct TestDevice {
  usbip::ListedDevice listed;  // the record and interfaces as listed
  std::string manufacturer;
  std::string product;
  std::string serial;
};

// Throws std::runtime_error naming the line of a malformed file.
std::vector<TestDevice> ReadDeviceFile(const std::string& path);
std::vector<TestDevice> ParseDevices(const std::string& text);

// A device with the given bus id and defaults for the rest; `index` makes
// its devnum.
TestDevice DefaultDevice(const std::string& busid, uint32_t index);

// `count` devices "9-1" .. "9-N" after the given ones (a flood).
void AddFlood(std::vector<TestDevice>& devices, uint32_t count);

}  // namespace testserver

#endif  // VARENTA_TESTS_USBIP_SERVER_DEVICE_FILE_H
