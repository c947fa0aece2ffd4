// The client-side cache of the service's state, as the snapshot fills it.
#ifndef VARENTA_PROTOCOL_CACHE_H
#define VARENTA_PROTOCOL_CACHE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CachedServer {
  uint32_t serverId = 0;
  uint32_t state = 0;
  uint32_t aux1 = 0;
  std::string address;
  uint32_t ipAddress = 0;  // the four bytes in network order, as received
  uint16_t tcpPort = 0;
  uint32_t aux2 = 0;
  uint32_t flags = 0;
  uint32_t aux3 = 0;
};

struct CachedDevice {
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
  std::string name;
  std::string nickname;
  std::string portText;
  std::string serial;
  std::string usbPort;
};

struct SnapshotExtra {
  uint32_t key1 = 0;
  uint32_t key2 = 0;
  uint32_t value = 0;
  std::string text;
};

// Identifiers 0 and 0x0FFFFFFF and above name the local machine.
inline bool IsLocalServerId(uint32_t id) { return id == 0 || id >= 0x0FFFFFFFu; }

struct ClientCache {
  std::map<uint32_t, CachedServer> servers;
  std::map<uint32_t, std::vector<CachedDevice>> devices;
  std::map<uint32_t, std::map<uint32_t, SnapshotExtra>> extras;

  void CacheServer(CachedServer entry);
  void CacheDevice(CachedDevice entry);
  void CacheExtra(SnapshotExtra entry);
  // Sizes the device lists for an even share of `count` devices about to
  // be cached, so that thousands of them do not grow each list by doubling
  // (and leave it up to twice the size it needs). The count is the
  // service's word: the share, and all of them together, stay bounded.
  void ExpectDevices(uint32_t count);
};

#endif  // VARENTA_PROTOCOL_CACHE_H
