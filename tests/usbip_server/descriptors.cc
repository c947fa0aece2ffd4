/*
 * Builds USB descriptors byte by byte from a device's record and strings, and picks the one a
 * control request asks for. AnswerControl decodes the 8 setup bytes, calls the matching builder,
 * then cuts the result to the length the host gave. Nothing is stored between calls, so each
 * answer depends only on the device and the setup bytes.
 */
#include "tests/usbip_server/descriptors.h"

namespace testserver {
namespace {

constexpr int32_t kStall = -32;  // -EPIPE

// USB fields are little-endian whatever the host's byte order: 0x0320 goes out as 0x20, 0x03.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

const char* TypeName(uint8_t type) {
  switch (type) {
    case 1: return "device";
    case 2: return "configuration";
    case 3: return "string";
  }
  return "other";
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const TestDevice& d) {
  const usbip::Device& r = d.listed.device;
  const bool super = r.speed >= usbip::kSpeedSuper;
  std::vector<uint8_t> v = {18, 1};
  // The USB release in BCD: 3.20 or 2.00. It has to agree with the packet size below, which is an
  // exponent only for super speed.
  Put16(v, super ? 0x0320 : 0x0200);
  v.push_back(r.bDeviceClass);
  v.push_back(r.bDeviceSubClass);
  v.push_back(r.bDeviceProtocol);
  v.push_back(super ? 9 : 64);  // bMaxPacketSize0: 2^9 for super speed
  Put16(v, r.idVendor);
  Put16(v, r.idProduct);
  Put16(v, r.bcdDevice);
  // Index 0 tells the host there is no string. AnswerControl stalls on the index of an empty
  // string, so the two tests must stay in step.
  v.push_back(d.manufacturer.empty() ? 0 : kManufacturerIndex);
  v.push_back(d.product.empty() ? 0 : kProductIndex);
  v.push_back(d.serial.empty() ? 0 : kSerialIndex);
  v.push_back(1);
  return v;
}

std::vector<uint8_t> ConfigurationDescriptor(const TestDevice& d) {
  const auto& interfaces = d.listed.interfaces;
  std::vector<uint8_t> v = {9, 2};
  // The total covers this 9-byte header and 9 bytes per interface, so two interfaces give 27.
  // Adding any other descriptor to the loop means counting it here too.
  Put16(v, static_cast<uint16_t>(9 + 9 * interfaces.size()));
  v.push_back(static_cast<uint8_t>(interfaces.size()));
  v.push_back(1);     // bConfigurationValue
  v.push_back(0);     // iConfiguration
  v.push_back(0x80);  // bus-powered
  v.push_back(50);    // 100 mA
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const usbip::Interface& itf = interfaces[i];
    const uint8_t one[9] = {9,
                            4,
                            static_cast<uint8_t>(i),
                            0,
                            0,
                            itf.bInterfaceClass,
                            itf.bInterfaceSubClass,
                            itf.bInterfaceProtocol,
                            0};
    v.insert(v.end(), one, one + 9);
  }
  return v;
}

// The length byte is filled in last, once the size is known: "AB" becomes 6, 3, 'A', 0, 'B', 0. It
// has to fit one byte, so text may have at most 126 characters.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> v = {0, 3};
  for (char c : text) Put16(v, static_cast<uint8_t>(c));  // test strings are ASCII
  v[0] = static_cast<uint8_t>(v.size());
  return v;
}

ControlAnswer AnswerControl(const TestDevice& d, const std::array<uint8_t, 8>& setup) {
  const uint8_t requestType = setup[0];
  const uint8_t request = setup[1];
  // These two bytes are wValue: 0x0302 arrives as 0x02, 0x03 and means string 2.
  const uint8_t index = setup[2];
  const uint8_t type = setup[3];
  const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
  ControlAnswer a;
  if (requestType == 0x80 && request == 6) {
    a.what = std::string("GET_DESCRIPTOR ") + TypeName(type) + " " + std::to_string(index);
    if (type == 1) {
      a.data = DeviceDescriptor(d);
    } else if (type == 2 && index == 0) {
      a.data = ConfigurationDescriptor(d);
    } else if (type == 3 && index == 0) {
      a.data = {4, 3, 0x09, 0x04};
    } else if (type == 3 && index == kManufacturerIndex && !d.manufacturer.empty()) {
      a.data = StringDescriptor(d.manufacturer);
    } else if (type == 3 && index == kProductIndex && !d.product.empty()) {
      a.data = StringDescriptor(d.product);
    } else if (type == 3 && index == kSerialIndex && !d.serial.empty()) {
      a.data = StringDescriptor(d.serial);
    } else {
      a.status = kStall;
    }
  } else if (requestType == 0x80 && request == 0) {
    a.what = "GET_STATUS";
    // Two zero bytes: neither self-powered nor remote wake-up, in line with the bus-powered
    // configuration.
    a.data = {0, 0};
  } else if ((requestType == 0x00 && request == 9) || (requestType == 0x01 && request == 11)) {
    // Accepted without data and without remembering the chosen value.
    a.what = request == 9 ? "SET_CONFIGURATION" : "SET_INTERFACE";
  } else {
    a.what = "request " + std::to_string(requestType) + "/" + std::to_string(request);
    a.status = kStall;
  }
  // Hosts often read just the 9-byte configuration header first to learn the total. With one
  // interface, 18 bytes are cut to 9 but the total still says 18. Shorter answers are not padded.
  if (a.data.size() > length) a.data.resize(length);
  return a;
}

}  // namespace testserver
