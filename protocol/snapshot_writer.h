// The service's end of the state snapshot (command 0x1002): the three
// counted sections, written from the same records the client's cache holds.
#ifndef VARENTA_PROTOCOL_SNAPSHOT_WRITER_H
#define VARENTA_PROTOCOL_SNAPSHOT_WRITER_H

#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/cache.h"

namespace snapshot {

constexpr uint32_t kCommandSnapshot = 0x1002;

void WriteServer(ByteSink& out, const CachedServer& s);
void WriteDevice(ByteSink& out, const CachedDevice& d);
void WriteExtra(ByteSink& out, const SnapshotExtra& e);

// The whole reply; it has no status word.
void WriteSnapshot(ByteSink& out, const std::vector<CachedServer>& servers,
                   const std::vector<CachedDevice>& devices,
                   const std::vector<SnapshotExtra>& extras);

}  // namespace snapshot

#endif  // VARENTA_PROTOCOL_SNAPSHOT_WRITER_H
