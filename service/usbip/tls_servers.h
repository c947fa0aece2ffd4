// Which servers are reached through TLS, and with what: the managed
// servers whose section in the configuration files says tls = yes, by
// their HOST:PORT address. The table is built whole at start and at each
// reload and swapped in at once; each poll and each import looks its
// server up when it begins, so a reload applies from the next one on.
#ifndef VARENTA_SERVICE_USBIP_TLS_SERVERS_H
#define VARENTA_SERVICE_USBIP_TLS_SERVERS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/host/admin_config.h"
#include "service/usbip/tls_session.h"

namespace varentad {

class TlsServers {
 public:
  // Key: the host in lower case (host names ignore case, as everywhere
  // else), ":", the port.
  using Table = std::map<std::string, std::shared_ptr<const TlsCredentials>>;

  // The credentials of every server of `files` with tls = yes, each file
  // they name loaded now. False with "FILE:LINE: reason" of the key whose
  // file cannot be used.
  static bool Build(const AdminConfig& files, Table* table, std::string* error);

  // Takes `table` in at once; returns the one it replaces.
  Table Replace(Table table);
  // A reload: `next` replaces the table once `apply` (the files applied
  // to the servers) returns true. While it runs, and for good when it
  // returns false, every server of either table is reached through TLS
  // (by the running credentials where both name it): a server the files
  // drop is not polled in the clear before it is gone.
  bool Reload(Table next, const std::function<bool()>& apply);
  // Null: the server is reached in the clear.
  std::shared_ptr<const TlsCredentials> Find(const std::string& host, uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_TLS_SERVERS_H
