// What the service attached on each vhci port, kept in the state directory
// (one small file per port, like the Linux usbip tools keep), so that a
// restarted service knows which attached ports are its own and which
// device of which server each one carries.
#ifndef VARENTA_SERVICE_USBIP_VHCI_RECORDS_H
#define VARENTA_SERVICE_USBIP_VHCI_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "service/host/file_ops.h"

namespace varentad {

struct VhciRecord {
  uint32_t port = 0;  // vhci port
  uint32_t serverId = 0;
  std::string host;  // the server as configured
  uint16_t serverPort = 0;
  std::string busid;    // the device on the server
  uint32_t sockfd = 0;  // as written to attach; status shows it again
  uint32_t devid = 0;
};

// Bounds on what is read back: files, and bytes of one file.
constexpr size_t kMaxVhciRecords = 1024;
constexpr size_t kMaxVhciRecordBytes = 1024;

// "serverId host serverPort busid sockfd devid\n"; host and busid must be
// non-empty and free of blanks.
std::string FormatVhciRecord(const VhciRecord& record);
bool ParseVhciRecord(const std::string& text, VhciRecord* record);

// Files DIR/portN. A write goes to a new file, is flushed and renamed over
// the old one, and the folder flushed, so a crash leaves the old record or
// the new, never half; true only once the new one is durable.
bool WriteVhciRecord(const std::string& dir, const VhciRecord& record, std::string* error,
                     FileOps& ops = FileOps::System());
void RemoveVhciRecord(const std::string& dir, uint32_t port);
// The record of one port; false when there is none (or it is unreadable).
bool ReadVhciRecord(const std::string& dir, uint32_t port, VhciRecord* record);
// Every readable, well-formed record; the port comes from the file name.
std::vector<VhciRecord> ReadVhciRecords(const std::string& dir);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_VHCI_RECORDS_H
