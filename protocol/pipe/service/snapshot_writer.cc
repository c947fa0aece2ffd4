/*
 * Writes the snapshot reply as three sections, each a count followed by that many records. Nothing
 * marks where a record or section ends, so the reader depends on exact field order and widths. A
 * field added, dropped or resized here shifts everything after it and needs the same change in the
 * client's decoder.
 */
#include "protocol/pipe/service/snapshot_writer.h"

#include "protocol/pipe/service/service_wire.h"

namespace snapshot {

void WriteServer(ByteSink& out, const ServerToSend& s) {
  reply::WriteU32(out, s.serverId);
  reply::WriteU32(out, s.state);
  reply::WriteU32(out, s.aux1);
  // Texts are sent at whatever length they have; the caller keeps them within the 1024 bytes that
  // ReadSnapshot accepts.
  reply::WriteText(out, s.address);
  reply::WriteU32(out, s.ipAddress);
  reply::WriteU16(out, s.tcpPort);
  reply::WriteU32(out, s.aux2);
  reply::WriteU32(out, s.flags);
  reply::WriteU32(out, s.aux3);
}

// A record is 37 bytes of numbers (six 32-bit words, four bytes, three 16-bit words, three bytes),
// then five texts, each led by its length.
void WriteDevice(ByteSink& out, const DeviceToSend& d) {
  reply::WriteU32(out, d.deviceId);
  reply::WriteU32(out, d.serverId);
  reply::WriteU32(out, d.state);
  reply::WriteU32(out, d.flags);
  reply::WriteU32(out, d.userAddress);
  reply::WriteU32(out, d.timeout);
  reply::WriteU8(out, d.aux8a);
  reply::WriteU8(out, d.aux8b);
  reply::WriteU8(out, d.aux8c);
  reply::WriteU8(out, d.aux8d);
  reply::WriteU16(out, d.vid);
  reply::WriteU16(out, d.pid);
  reply::WriteU16(out, d.aux16);
  reply::WriteU8(out, d.usbClass);
  reply::WriteU8(out, d.usbSubclass);
  reply::WriteU8(out, d.usbProtocol);
  reply::WriteText(out, d.name);
  reply::WriteText(out, d.nickname);
  reply::WriteText(out, d.portText);
  reply::WriteText(out, d.serial);
  reply::WriteText(out, d.usbPort);
}

void WriteExtra(ByteSink& out, const ExtraToSend& e) {
  reply::WriteU32(out, e.key1);
  reply::WriteU32(out, e.key2);
  reply::WriteU32(out, e.value);
  reply::WriteText(out, e.text);
}

void WriteSnapshot(ByteSink& out, const std::vector<ServerToSend>& servers,
                   const std::vector<DeviceToSend>& devices,
                   const std::vector<ExtraToSend>& extras) {
  // An empty section still sends its count, so a snapshot with no entries is three zero words, 12
  // bytes.
  reply::WriteU32(out, static_cast<uint32_t>(servers.size()));
  for (const ServerToSend& s : servers) WriteServer(out, s);
  reply::WriteU32(out, static_cast<uint32_t>(devices.size()));
  for (const DeviceToSend& d : devices) WriteDevice(out, d);
  reply::WriteU32(out, static_cast<uint32_t>(extras.size()));
  for (const ExtraToSend& e : extras) WriteExtra(out, e);
}

}  // namespace snapshot
