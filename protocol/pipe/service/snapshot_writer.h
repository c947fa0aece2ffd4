// The service's end of the state snapshot (command 0x1002): the three
// counted sections, written from snapshot entries that own their texts.
#ifndef VARENTA_PROTOCOL_PIPE_SERVICE_SNAPSHOT_WRITER_H
#define VARENTA_PROTOCOL_PIPE_SERVICE_SNAPSHOT_WRITER_H

#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/snapshot_fields.h"

namespace snapshot {

using ServerToSend = ServerFields<std::string>;
using DeviceToSend = DeviceFields<std::string>;
using ExtraToSend = ExtraFields<std::string>;

void WriteServer(ByteSink& out, const ServerToSend& s);
void WriteDevice(ByteSink& out, const DeviceToSend& d);
void WriteExtra(ByteSink& out, const ExtraToSend& e);

// The whole reply; it has no status word.
void WriteSnapshot(ByteSink& out, const std::vector<ServerToSend>& servers,
                   const std::vector<DeviceToSend>& devices,
                   const std::vector<ExtraToSend>& extras);

}  // namespace snapshot

#endif  // VARENTA_PROTOCOL_PIPE_SERVICE_SNAPSHOT_WRITER_H
