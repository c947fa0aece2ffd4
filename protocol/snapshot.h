// The state snapshot (command 0x1002) and its decoding into the cache.
#ifndef VARENTA_PROTOCOL_SNAPSHOT_H
#define VARENTA_PROTOCOL_SNAPSHOT_H

#include "protocol/byte_stream.h"
#include "protocol/cache.h"

// Sends the snapshot request on conn and decodes the whole reply into out,
// which must start empty. Raises on the first field that cannot be read.
void ReadSnapshot(ByteChannel& conn, ClientCache& out);

#endif  // VARENTA_PROTOCOL_SNAPSHOT_H
