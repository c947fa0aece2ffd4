/*
 * Converts USB/IP device records between Device and their fixed 312-byte big-endian form, and
 * moves bytes over a sink or source with failures turned into WireError. WriteDevice lays the
 * fields into a zeroed record and sends it in one piece, without checking their values. In the
 * other direction ReadDevice fetches a whole record and hands it to ParseDevice, which decodes it
 * and ends with CheckDevice, so a Device that comes back has passed the checks. No state is kept
 * between calls.
 */
#include "protocol/usbip/usbip_wire.h"

#include <cstring>

namespace usbip {
namespace {

// Offsets inside the 312-byte device record.
constexpr size_t kBusidAt = 256;
// The fields follow each other without gaps: the busid ends at 256 + 32 = 288, three 32-bit fields
// reach 300, three 16-bit fields reach 306, and six single bytes end the record at 312.
constexpr size_t kBusnumAt = 288;
constexpr size_t kDevnumAt = 292;
constexpr size_t kSpeedAt = 296;
constexpr size_t kVendorAt = 300;
constexpr size_t kProductAt = 302;
constexpr size_t kBcdAt = 304;
constexpr size_t kClassAt = 306;

// A NUL-terminated text in a fixed field; a field without its NUL would
// make whoever prints it read past the record.
std::string FixedText(const uint8_t* field, size_t size, const std::string& what,
                      const char* name) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) {
    throw WireError(what + ": " + name + " has no terminating NUL");
  }
  return std::string(reinterpret_cast<const char*>(field),
                     static_cast<const uint8_t*>(nul) - field);
}

// Copies at most size bytes and writes no NUL itself, so the field must be zeroed beforehand.
void StoreText(uint8_t* field, size_t size, const std::string& text) {
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

}  // namespace

std::string StatusName(uint32_t status) {
  switch (status) {
    case kStatusOk: return "ok";
    case kStatusFailed: return "request failed";
    case kStatusBusy: return "device busy";
    case kStatusDeviceError: return "device error";
    case kStatusNoDevice: return "no such device";
    case kStatusError: return "unexpected error";
  }
  return "status " + std::to_string(status);
}

bool operator==(const Device& a, const Device& b) {
  return a.path == b.path && a.busid == b.busid && a.busnum == b.busnum && a.devnum == b.devnum &&
         a.speed == b.speed && a.idVendor == b.idVendor && a.idProduct == b.idProduct &&
         a.bcdDevice == b.bcdDevice && a.bDeviceClass == b.bDeviceClass &&
         a.bDeviceSubClass == b.bDeviceSubClass && a.bDeviceProtocol == b.bDeviceProtocol &&
         a.bConfigurationValue == b.bConfigurationValue &&
         a.bNumConfigurations == b.bNumConfigurations && a.bNumInterfaces == b.bNumInterfaces;
}

bool IsValidBusid(const std::string& busid) {
  // The loop below would let an empty text through, so it is refused here.
  if (busid.empty()) return false;
  for (char c : busid) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':')) return false;
  }
  return true;
}

void WriteDevice(ByteSink& out, const Device& d) {
  uint8_t record[kDeviceSize] = {};
  // Passing 255 instead of 256 keeps the last path byte zero. The busid gets its full 32, so a
  // text of 32 bytes or more goes out without a NUL and FixedText refuses it on reading.
  StoreText(record, kPathSize - 1, d.path);
  StoreText(record + kBusidAt, kBusidSize, d.busid);
  StoreU32(record + kBusnumAt, d.busnum);
  StoreU32(record + kDevnumAt, d.devnum);
  StoreU32(record + kSpeedAt, d.speed);
  StoreU16(record + kVendorAt, d.idVendor);
  StoreU16(record + kProductAt, d.idProduct);
  StoreU16(record + kBcdAt, d.bcdDevice);
  const uint8_t bytes[6] = {d.bDeviceClass,        d.bDeviceSubClass,    d.bDeviceProtocol,
                            d.bConfigurationValue, d.bNumConfigurations, d.bNumInterfaces};
  std::memcpy(record + kClassAt, bytes, sizeof bytes);
  PutBytes(out, record, sizeof record);
}

Device ParseDevice(const uint8_t* record, const std::string& what) {
  Device d;
  d.path = FixedText(record, kPathSize, what, "path");
  d.busid = FixedText(record + kBusidAt, kBusidSize, what, "busid");
  d.busnum = LoadU32(record + kBusnumAt);
  d.devnum = LoadU32(record + kDevnumAt);
  d.speed = LoadU32(record + kSpeedAt);
  d.idVendor = LoadU16(record + kVendorAt);
  d.idProduct = LoadU16(record + kProductAt);
  d.bcdDevice = LoadU16(record + kBcdAt);
  const uint8_t* b = record + kClassAt;
  d.bDeviceClass = b[0];
  d.bDeviceSubClass = b[1];
  d.bDeviceProtocol = b[2];
  d.bConfigurationValue = b[3];
  d.bNumConfigurations = b[4];
  d.bNumInterfaces = b[5];
  CheckDevice(d, what);
  return d;
}

Device ReadDevice(ByteSource& in, const std::string& what) {
  uint8_t record[kDeviceSize];
  GetBytes(in, record, sizeof record, what);
  return ParseDevice(record, what);
}

void CheckDevice(const Device& d, const std::string& what) {
  // Tested first because the messages further down use the busid to name the device.
  if (!IsValidBusid(d.busid)) {
    throw WireError(what + ": busid \"" + d.busid + "\" is not made of digits, '-', '.' and ':'");
  }
  if (d.speed > kSpeedSuperPlus) {
    throw WireError(what + " (" + d.busid + "): speed " + std::to_string(d.speed) +
                    " is not a USB speed code");
  }
  // DevId packs both numbers into 32 bits. A larger busnum would lose its high bits in the shift:
  // 0x10001 << 16 comes out the same as 1 << 16.
  if (d.busnum > 0xFFFF || d.devnum > 0xFFFF) {
    throw WireError(what + " (" + d.busid + "): busnum " + std::to_string(d.busnum) + " / devnum " +
                    std::to_string(d.devnum) + " do not fit 16 bits");
  }
  if (d.bNumInterfaces > kMaxInterfaces) {
    throw WireError(what + " (" + d.busid + "): " + std::to_string(d.bNumInterfaces) +
                    " interfaces, more than " + std::to_string(kMaxInterfaces));
  }
}

void PutU32(ByteSink& out, uint32_t value) {
  uint8_t bytes[4];
  StoreU32(bytes, value);
  PutBytes(out, bytes, 4);
}

void PutU16(ByteSink& out, uint16_t value) {
  uint8_t bytes[2];
  StoreU16(bytes, value);
  PutBytes(out, bytes, 2);
}

void PutBytes(ByteSink& out, const void* data, size_t count) {
  // The stream counts in 32 bits. The size is tested before the cast, which would turn a count of
  // 2^32 + 1 into 1.
  if (count > UINT32_MAX || !out.Write(data, static_cast<uint32_t>(count))) {
    throw WireError("sending " + std::to_string(count) + " bytes failed");
  }
}

void GetBytes(ByteSource& in, void* data, size_t count, const std::string& what) {
  if (count > UINT32_MAX || !in.Read(data, static_cast<uint32_t>(count))) {
    throw WireError(what + " ended early");
  }
}

uint32_t LoadU32(const uint8_t* p) {
  // The bytes are widened before the shift because p[0] would otherwise become a signed int, which
  // 0x80 << 24 does not fit. The bytes 00 01 00 02 give 65538.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void StoreU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void StoreU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

}  // namespace usbip
