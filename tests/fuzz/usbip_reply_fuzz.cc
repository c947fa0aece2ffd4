// What a remote USB/IP server sends the client: the device list reply,
// the import reply and the URB replies checked against what was submitted.
// A server may be hostile, so every reply the decoders accept must keep
// the bounds they promise; everything else must end in a WireError.
//
// Input: u8 reply (0 device list, 1 import of "1-1", 2 URB reply). A URB
// reply then takes u8 direction (bit 0 in, bit 1 isochronous), u32 buffer
// length (taken modulo 65537), u32 packets submitted (modulo 1025), and the
// server's bytes follow; the other two take the server's bytes at once.
#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/usbip/usbip_ops.h"
#include "protocol/usbip/usbip_urb.h"
#include "protocol/usbip/usbip_wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kSeqnum = 7;
const char kAskedBusid[] = "1-1";

// What a record the decoder let through must hold: a bus id that had its
// NUL within the field and only the bus id characters, a known speed, a
// devid that keeps both numbers, and an interface count in bounds.
void CheckAccepted(const usbip::Device& d) {
  FUZZ_CHECK(!d.busid.empty() && d.busid.size() < usbip::kBusidSize);
  FUZZ_CHECK(d.busid.find('\0') == std::string::npos);
  for (char c : d.busid) {
    FUZZ_CHECK((c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':');
  }
  FUZZ_CHECK(d.path.size() < usbip::kPathSize && d.path.find('\0') == std::string::npos);
  FUZZ_CHECK(d.speed <= usbip::kSpeedSuperPlus);
  FUZZ_CHECK(d.busnum <= 0xFFFF && d.devnum <= 0xFFFF);
  FUZZ_CHECK(d.bNumInterfaces <= usbip::kMaxInterfaces);
}

// The record as the server sent it: the bus id is what came before the
// field's first NUL, and that NUL is inside the field.
void CheckRecordBusid(const MemoryChannel& in, size_t at, const usbip::Device& d) {
  const uint8_t* field = in.input.data() + at + usbip::kPathSize;
  FUZZ_CHECK(std::string(reinterpret_cast<const char*>(field), d.busid.size()) == d.busid);
  FUZZ_CHECK(field[d.busid.size()] == 0);
}

void DeviceList(MemoryChannel& in) {
  std::vector<usbip::ListedDevice> devices;
  try {
    devices = usbip::ReadDeviceListReply(in);
  } catch (const usbip::WireError&) {
    return;
  }
  FUZZ_CHECK(devices.size() <= usbip::kMaxDevices);
  size_t expected = usbip::kOpHeaderSize + 4;
  for (const usbip::ListedDevice& d : devices) {
    CheckAccepted(d.device);
    CheckRecordBusid(in, expected, d.device);
    FUZZ_CHECK(d.interfaces.size() == d.device.bNumInterfaces);
    expected += usbip::kDeviceSize + usbip::kInterfaceSize * d.interfaces.size();
  }
  // Exactly the reply was read: what follows is not taken for a device.
  FUZZ_CHECK(in.readPos == expected);
}

void Import(MemoryChannel& in) {
  usbip::ImportReply reply;
  try {
    reply = usbip::ReadImportReply(in, kAskedBusid);
  } catch (const usbip::WireError&) {
    return;
  }
  FUZZ_CHECK(reply.status <= usbip::kStatusLast);
  if (reply.status != usbip::kStatusOk) {
    FUZZ_CHECK(in.readPos == usbip::kOpHeaderSize);
    return;
  }
  CheckAccepted(reply.device);
  CheckRecordBusid(in, usbip::kOpHeaderSize, reply.device);
  FUZZ_CHECK(reply.device.busid == kAskedBusid);
  FUZZ_CHECK(in.readPos == usbip::kOpHeaderSize + usbip::kDeviceSize);
}

void UrbReply(fuzz::InputReader& input) {
  const uint8_t shape = input.U8();
  usbip::Submitted sent;
  sent.direction = (shape & 1) != 0 ? usbip::kDirIn : usbip::kDirOut;
  sent.iso = (shape & 2) != 0;
  sent.transferBufferLength = static_cast<int32_t>(input.U32() % 65537);
  sent.numberOfPackets = static_cast<int32_t>(input.U32() % (usbip::kMaxIsoPackets + 1));
  MemoryChannel in(input.Rest());
  usbip::Urb urb;
  try {
    urb = usbip::ReadReply(in, [&](uint32_t seqnum) -> const usbip::Submitted* {
      return seqnum == kSeqnum ? &sent : nullptr;
    });
  } catch (const usbip::WireError&) {
    return;
  }
  FUZZ_CHECK(urb.seqnum == kSeqnum);
  FUZZ_CHECK(urb.command == usbip::kRetSubmit || urb.command == usbip::kRetUnlink);
  if (urb.command == usbip::kRetUnlink) {
    FUZZ_CHECK(urb.data.empty() && urb.iso.empty());
    FUZZ_CHECK(in.readPos == usbip::kUrbHeaderSize);
    return;
  }
  const usbip::RetSubmit& r = urb.ret;
  FUZZ_CHECK(r.actualLength >= 0 && r.actualLength <= sent.transferBufferLength);
  // IN data is exactly actual_length; an OUT reply carries none.
  FUZZ_CHECK(urb.data.size() ==
             (sent.direction == usbip::kDirIn ? static_cast<size_t>(r.actualLength) : 0u));
  if (!sent.iso) {
    FUZZ_CHECK(urb.iso.empty());
  } else {
    FUZZ_CHECK(r.numberOfPackets >= 0 && r.numberOfPackets <= sent.numberOfPackets);
    FUZZ_CHECK(urb.iso.size() == static_cast<size_t>(r.numberOfPackets));
    uint64_t total = 0;
    for (const usbip::IsoPacket& p : urb.iso) total += p.actualLength;
    FUZZ_CHECK(total == static_cast<uint64_t>(r.actualLength));
  }
  FUZZ_CHECK(in.readPos ==
             usbip::kUrbHeaderSize + urb.data.size() + usbip::kIsoDescriptorSize * urb.iso.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint8_t reply = input.U8() % 3;
  if (reply == 2) {
    UrbReply(input);
    return 0;
  }
  MemoryChannel in(input.Rest());
  if (reply == 0) {
    DeviceList(in);
  } else {
    Import(in);
  }
  FUZZ_CHECK(in.readPos <= in.input.size());
  return 0;
}
