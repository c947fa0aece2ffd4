/*
 * Turns the text format into a list of devices, one line at a time. A "device" line appends a
 * device filled with defaults, and each later line overwrites a part of the last one through
 * Apply, so order matters and a setting before the first device is an error. Parsing stops at the
 * first bad line by throwing. AddFlood extends such a list with generated devices.
 */
#include "tests/usbip_server/device_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testserver {
namespace {

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. The whole word must be used:
// "12x" stops after 2 of 3 characters and is refused. "-1" wraps to a huge value and fails the
// check against max.
uint32_t Number(const std::string& text, uint32_t max, int lineNo) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value > max) {
    throw std::runtime_error("line " + std::to_string(lineNo) + ": bad number \"" + text + "\"");
  }
  return static_cast<uint32_t>(value);
}

// Skips the blanks after the key but keeps those inside the text. With nothing left on the line
// the result is empty, not an error.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

void Apply(TestDevice& d, const std::string& key, std::istringstream& in, int lineNo) {
  usbip::Device& r = d.listed.device;
  std::string a, b, c;
  // The key is compared before anything is read, so a wrong key leaves the stream untouched for
  // the next test. A known key with too few values matches no later branch and ends in the throw.
  // Words after the needed values are ignored.
  if (key == "vid" && in >> a) {
    r.idVendor = static_cast<uint16_t>(Number(a, 0xFFFF, lineNo));
  } else if (key == "pid" && in >> a) {
    r.idProduct = static_cast<uint16_t>(Number(a, 0xFFFF, lineNo));
  } else if (key == "bcd" && in >> a) {
    r.bcdDevice = static_cast<uint16_t>(Number(a, 0xFFFF, lineNo));
  } else if (key == "speed" && in >> a) {
    r.speed = Number(a, 6, lineNo);
  } else if (key == "class" && in >> a >> b >> c) {
    r.bDeviceClass = static_cast<uint8_t>(Number(a, 0xFF, lineNo));
    r.bDeviceSubClass = static_cast<uint8_t>(Number(b, 0xFF, lineNo));
    r.bDeviceProtocol = static_cast<uint8_t>(Number(c, 0xFF, lineNo));
  } else if (key == "interface" && in >> a >> b >> c) {
    d.listed.interfaces.push_back({static_cast<uint8_t>(Number(a, 0xFF, lineNo)),
                                   static_cast<uint8_t>(Number(b, 0xFF, lineNo)),
                                   static_cast<uint8_t>(Number(c, 0xFF, lineNo)), 0});
    // The record carries its own interface count, which must follow the vector after every push.
    r.bNumInterfaces = static_cast<uint8_t>(d.listed.interfaces.size());
  } else if (key == "manufacturer") {
    d.manufacturer = Rest(in);
  } else if (key == "product") {
    d.product = Rest(in);
  } else if (key == "serial") {
    d.serial = Rest(in);
  } else {
    throw std::runtime_error("line " + std::to_string(lineNo) + ": cannot read \"" + key + "\"");
  }
}

}  // namespace

TestDevice DefaultDevice(const std::string& busid, uint32_t index) {
  TestDevice d;
  usbip::Device& r = d.listed.device;
  r.path = "/sys/devices/platform/usbip-test/" + busid;
  r.busid = busid;
  r.busnum = 1;
  // Position in the list sets the number: the first device gets 2, the second 3.
  r.devnum = index + 2;
  r.speed = usbip::kSpeedHigh;
  r.idVendor = 0x1d6b;
  r.idProduct = 0x0104;
  r.bcdDevice = 0x0100;
  r.bConfigurationValue = 1;
  r.bNumConfigurations = 1;
  // Must match the single default interface set below.
  r.bNumInterfaces = 1;
  d.listed.interfaces = {{0xFF, 0x00, 0x00, 0}};
  return d;
}

std::vector<TestDevice> ParseDevices(const std::string& text) {
  std::vector<TestDevice> devices;
  std::istringstream lines(text);
  std::string line;
  int lineNo = 0;
  bool interfacesGiven = false;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so errors name the real line.
    ++lineNo;
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#') continue;
    if (key == "device") {
      std::string busid;
      if (!(in >> busid) || !usbip::IsValidBusid(busid)) {
        throw std::runtime_error("line " + std::to_string(lineNo) + ": bad bus id");
      }
      devices.push_back(DefaultDevice(busid, static_cast<uint32_t>(devices.size())));
      interfacesGiven = false;
      continue;
    }
    if (devices.empty()) {
      throw std::runtime_error("line " + std::to_string(lineNo) + ": no device yet");
    }
    // Cleared once per device. Without the flag a second interface line would wipe out the first;
    // with it, two lines leave two interfaces.
    if (key == "interface" && !interfacesGiven) {
      devices.back().listed.interfaces.clear();  // the file's replace the default one
      interfacesGiven = true;
    }
    Apply(devices.back(), key, in, lineNo);
  }
  return devices;
}

// An empty file gives an empty list; only a failed open or a bad line throws.
std::vector<TestDevice> ReadDeviceFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return ParseDevices(text.str());
}

void AddFlood(std::vector<TestDevice>& devices, uint32_t count) {
  for (uint32_t i = 1; i <= count; ++i) {
    TestDevice d = DefaultDevice("9-" + std::to_string(i), static_cast<uint32_t>(devices.size()));
    // Bus 9 keeps these apart from the default bus 1, where devnums may be the same. The third is
    // "9-3", devnum 3, product id 3; product ids repeat after 65535.
    d.listed.device.busnum = 9;
    d.listed.device.devnum = i;
    d.listed.device.idProduct = static_cast<uint16_t>(i);
    d.product = "Flood device " + std::to_string(i);
    devices.push_back(d);
  }
}

}  // namespace testserver
