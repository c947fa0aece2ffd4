// The entries of the state snapshot (command 0x1002) as both ends hold
// them, and the bounds of one reply: the service's end writes them, the
// client's cache reads them back.
#ifndef VARENTA_PROTOCOL_PIPE_SNAPSHOT_FIELDS_H
#define VARENTA_PROTOCOL_PIPE_SNAPSHOT_FIELDS_H

#include <cstdint>

// The entries of the snapshot, with their texts held as `Text`: the cache
// views texts that it keeps itself (see TextStore), the service's end owns
// the texts it is about to send.
template <typename Text>
struct ServerFields {
  uint32_t serverId = 0;
  uint32_t state = 0;
  uint32_t aux1 = 0;
  Text address;
  uint32_t ipAddress = 0;  // the four bytes in network order, as received
  uint16_t tcpPort = 0;
  uint32_t aux2 = 0;
  uint32_t flags = 0;
  uint32_t aux3 = 0;
};

template <typename Text>
struct DeviceFields {
  uint32_t deviceId = 0;
  uint32_t serverId = 0;
  uint32_t state = 0;
  uint32_t flags = 0;
  uint32_t userAddress = 0;
  uint32_t timeout = 0;
  uint8_t aux8a = 0, aux8b = 0, aux8c = 0, aux8d = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t aux16 = 0;
  uint8_t usbClass = 0, usbSubclass = 0, usbProtocol = 0;
  Text name;
  Text nickname;
  Text portText;
  Text serial;
  Text usbPort;
};

template <typename Text>
struct ExtraFields {
  uint32_t key1 = 0;
  uint32_t key2 = 0;
  uint32_t value = 0;
  Text text;
};

// Bounds on one reply, far above any real configuration. The client refuses
// a count above its bound, or a reply longer than kSnapshotMaxBytes, with
// code 13 at the site of the count concerned; the service sends no more.
// The device bound also keeps a listing small: it hands out 1,325 bytes a
// device, so 131,072 devices list in 174 MB.
constexpr uint32_t kSnapshotMaxServers = 65536;
constexpr uint32_t kSnapshotMaxDevices = 131072;
constexpr uint32_t kSnapshotMaxExtras = 65536;
constexpr uint64_t kSnapshotMaxBytes = 256u * 1024 * 1024;

#endif  // VARENTA_PROTOCOL_PIPE_SNAPSHOT_FIELDS_H
