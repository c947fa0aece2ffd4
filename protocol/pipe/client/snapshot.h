// The state snapshot (command 0x1002) and its decoding into the cache.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H

#include <cstdint>

#include "protocol/byte_stream.h"
#include "protocol/pipe/client/cache.h"

// Bounds on one reply, far above any real configuration. A count above its
// bound, or a reply longer than kSnapshotMaxBytes, fails with code 13 at the
// site of the count concerned. The device bound also keeps a listing small:
// it hands out 1,325 bytes a device, so 131,072 devices list in 174 MB.
constexpr uint32_t kSnapshotMaxServers = 65536;
constexpr uint32_t kSnapshotMaxDevices = 131072;
constexpr uint32_t kSnapshotMaxExtras = 65536;
constexpr uint64_t kSnapshotMaxBytes = 256u * 1024 * 1024;

// Sends the snapshot request on conn and decodes the whole reply into out,
// which must start empty. Raises on the first field that cannot be read; a
// text longer than 1024 bytes fails with code 13 three lines after its
// length's site.
void ReadSnapshot(ByteChannel& conn, ClientCache& out);

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H
