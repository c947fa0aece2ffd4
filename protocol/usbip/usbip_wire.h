// USB/IP on the wire: the constants, the reason a message was refused, the
// big-endian primitives over a byte source and sink, and the device record
// that both the device list and the import reply carry.
//
// Encoders write fields exactly as given (a test server needs to send
// broken records too); decoders check everything a server could get wrong
// and throw usbip::WireError with a sentence for the log.
#ifndef VARENTA_PROTOCOL_USBIP_USBIP_WIRE_H
#define VARENTA_PROTOCOL_USBIP_USBIP_WIRE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/byte_stream.h"

namespace usbip {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kDefaultPort = 3240;

enum OpCode : uint16_t {
  kReqDevlist = 0x8005,
  kRepDevlist = 0x0005,
  kReqImport = 0x8003,
  kRepImport = 0x0003,
};

enum OpStatus : uint32_t {
  kStatusOk = 0,
  kStatusFailed = 1,
  kStatusBusy = 2,
  kStatusDeviceError = 3,
  kStatusNoDevice = 4,
  kStatusError = 5,
};
constexpr uint32_t kStatusLast = kStatusError;

enum Speed : uint32_t {
  kSpeedUnknown = 0,
  kSpeedLow = 1,
  kSpeedFull = 2,
  kSpeedHigh = 3,
  kSpeedWireless = 4,
  kSpeedSuper = 5,
  kSpeedSuperPlus = 6,
};

constexpr size_t kOpHeaderSize = 8;
constexpr size_t kPathSize = 256;
constexpr size_t kBusidSize = 32;
constexpr size_t kDeviceSize = 312;
constexpr size_t kInterfaceSize = 4;

// Bounds on what a server may claim. A list longer than this is refused
// before anything is allocated for it; a device has at most as many
// interfaces as a USB configuration can describe.
constexpr uint32_t kMaxDevices = 4096;
constexpr uint8_t kMaxInterfaces = 32;

// A message that breaks the protocol, or a stream that ended inside one.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "ok", "device busy", ... or "status N" for a value outside the range.
std::string StatusName(uint32_t status);

struct Device {
  std::string path;   // sysfs path at the server; written cut to 255 bytes
  std::string busid;  // written cut to 32 bytes: 32 leave no NUL
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = kSpeedUnknown;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bConfigurationValue = 0;
  uint8_t bNumConfigurations = 0;
  uint8_t bNumInterfaces = 0;
};

bool operator==(const Device& a, const Device& b);

// The id that the URB headers carry for the device.
inline uint32_t DevId(const Device& d) { return (d.busnum << 16) | (d.devnum & 0xFFFF); }

// A bus id is made only of digits, '-', '.' and ':', and is not empty.
bool IsValidBusid(const std::string& busid);

void WriteDevice(ByteSink& out, const Device& device);
// Reads one 312-byte record and checks it (see CheckDevice).
Device ReadDevice(ByteSource& in, const std::string& what);
// The same from memory: `record` holds kDeviceSize bytes.
Device ParseDevice(const uint8_t* record, const std::string& what);
// Throws unless the bus id is valid, the speed a known code (0, unknown,
// is passed on: only an attach needs a speed), busnum and devnum fit the
// 16 bits of a devid, and the interface count is within kMaxInterfaces.
void CheckDevice(const Device& device, const std::string& what);

// Big-endian primitives. A read that fails throws WireError("<what> ended
// early"), so the caller's text names the field the stream broke in.
void PutU32(ByteSink& out, uint32_t value);
void PutU16(ByteSink& out, uint16_t value);
void PutBytes(ByteSink& out, const void* data, size_t count);
void GetBytes(ByteSource& in, void* data, size_t count, const std::string& what);
uint32_t LoadU32(const uint8_t* p);
uint16_t LoadU16(const uint8_t* p);
void StoreU32(uint8_t* p, uint32_t value);
void StoreU16(uint8_t* p, uint16_t value);

}  // namespace usbip

#endif  // VARENTA_PROTOCOL_USBIP_USBIP_WIRE_H
