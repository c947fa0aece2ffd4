// The flat records that the listings hand to the front end, filled from the
// client-side cache.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_RECORDS_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_RECORDS_H

#include "protocol/pipe/api_records.h"
#include "protocol/pipe/client/cache.h"

// Every byte of the record is set: the fields from the cache, the reserved
// words and the unused text bytes zero. A text goes into its field with its
// NUL when it has 1 to 255 characters; an empty or longer text leaves the
// field all zero, so that no listing shows a name cut short.
void FillDeviceEntry(const CachedDevice& from, DeviceEntry& to);

// As FillDeviceEntry, except that an address of 256 characters or more is
// cut to its first 255: an address cut at the end still tells the user
// which server it is, where an empty one would tell nothing.
void FillServerEntry(const CachedServer& from, ServerEntry& to);

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_RECORDS_H
