// The standard descriptors of a test device, and the answer to a control
// request on its endpoint 0.
#ifndef VARENTA_TESTS_USBIP_SERVER_DESCRIPTORS_H
#define VARENTA_TESTS_USBIP_SERVER_DESCRIPTORS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/usbip_server/device_file.h"

namespace testserver {

// String indexes the device descriptor names (0 when the string is empty).
enum : uint8_t { kManufacturerIndex = 1, kProductIndex = 2, kSerialIndex = 3 };

std::vector<uint8_t> DeviceDescriptor(const TestDevice& device);
// Configuration 1 with one interface descriptor per listed interface.
std::vector<uint8_t> ConfigurationDescriptor(const TestDevice& device);
// Index 0: the language list (US English); others in UTF-16LE.
std::vector<uint8_t> StringDescriptor(const std::string& text);

struct ControlAnswer {
  int32_t status = 0;         // 0, or -32 (a stall) for what it does not know
  std::vector<uint8_t> data;  // IN data, cut to wLength
  std::string what;           // for the log, e.g. "GET_DESCRIPTOR device"
};

ControlAnswer AnswerControl(const TestDevice& device, const std::array<uint8_t, 8>& setup);

}  // namespace testserver

#endif  // VARENTA_TESTS_USBIP_SERVER_DESCRIPTORS_H
