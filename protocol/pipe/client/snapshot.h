// The state snapshot (command 0x1002) and its decoding into the cache.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H

#include <cstdint>

#include "protocol/byte_stream.h"
#include "protocol/pipe/client/cache.h"
#include "protocol/pipe/snapshot_fields.h"

// Sends the snapshot request on conn and decodes the whole reply into out,
// which must start empty. Raises on the first field that cannot be read; a
// text longer than 1024 bytes fails with code 13 three lines after its
// length's site.
void ReadSnapshot(ByteChannel& conn, ClientCache& out);

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_SNAPSHOT_H
