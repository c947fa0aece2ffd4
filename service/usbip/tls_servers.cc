/*
 * Keeps the TLS credentials of each server under a host and port key. Build loads a table from the
 * configuration without touching the one in use; Reload or Replace puts it in place, and Find
 * reads it for a connection. The mutex guards only the table in use and is held just for a copy,
 * swap or lookup.
 */
#include "service/usbip/tls_servers.h"

#include <cctype>

namespace varentad {
namespace {

// Lower case makes the lookup ignore the case of a host name: "Host.LAN" with port 3240 gives
// "host.lan:3240".
std::string KeyOf(const std::string& host, uint16_t port) {
  std::string key;
  // Room for the colon and at most five digits (65535).
  key.reserve(host.size() + 6);
  for (char c : host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + ":" + std::to_string(port);
}

}  // namespace

bool TlsServers::Build(const AdminConfig& files, Table* table, std::string* error) {
  table->clear();
  for (const ManagedServer& server : files.servers) {
    const ServerTls& t = server.tls;
    if (!t.enabled) continue;
    TlsCredentials::Files names{t.caFile, t.pinSha256, t.certFile, t.keyFile};
    TlsCredentials::Failed failed = TlsCredentials::Failed::kNone;
    std::string why;
    std::shared_ptr<const TlsCredentials> credentials = TlsCredentials::Load(names, &failed, &why);
    if (!credentials) {
      // When a file itself is at fault, the message names just that file, at the line that set it;
      // the other failures are placed further down.
      if (failed == TlsCredentials::Failed::kCertFile ||
          failed == TlsCredentials::Failed::kKeyFile) {
        const bool cert = failed == TlsCredentials::Failed::kCertFile;
        const ConfigLine& at = cert ? t.certAt : t.keyAt;
        *error = at.file + ":" + std::to_string(at.line) + ": " +
                 (cert ? "tls-cert: " : "tls-key: ") + (cert ? t.certFile : t.keyFile) + " " + why;
        return false;
      }
      const bool ca = failed == TlsCredentials::Failed::kCa;
      // A failure that is neither the CA's nor the certificate's is reported at the line that
      // turned TLS on.
      const ConfigLine& at = ca                                        ? t.caAt
                             : failed == TlsCredentials::Failed::kCert ? t.certAt
                                                                       : t.enabledAt;
      const std::string what = ca ? "tls-ca: " + t.caFile
                               : failed == TlsCredentials::Failed::kCert
                                   ? "tls-cert: " + t.certFile + " with tls-key " + t.keyFile
                                   : std::string("tls");
      *error = at.file + ":" + std::to_string(at.line) + ": " + what + ": " + why;
      return false;
    }
    (*table)[KeyOf(server.address, server.port)] = std::move(credentials);
  }
  return true;
}

TlsServers::Table TlsServers::Replace(Table table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.swap(table);
  // The old table goes back to the caller, so credentials it was the last to hold are freed after
  // the lock is released.
  return table;
}

bool TlsServers::Reload(Table next, const std::function<bool()>& apply) {
  // The running credentials first: a reload that does not take changes
  // no server's verification.
  Table both;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    both = table_;
  }
  // emplace leaves an existing key alone, so a server in both tables keeps its running credentials
  // until apply has succeeded.
  for (const auto& entry : next) both.emplace(entry.first, entry.second);
  Replace(std::move(both));
  // Runs without the lock, so it may cause calls to Find. Servers about to leave are still found
  // meanwhile, and those being added already are.
  if (!apply()) return false;
  Replace(std::move(next));
  return true;
}

std::shared_ptr<const TlsCredentials> TlsServers::Find(const std::string& host,
                                                       uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(KeyOf(host, port));
  // The caller shares ownership, so a connection keeps its credentials even if the table is
  // replaced while it runs. Null means the server has no entry.
  return it == table_.end() ? nullptr : it->second;
}

}  // namespace varentad
