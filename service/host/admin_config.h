// The administrator's configuration: CONFIG_DIR/varentad.conf, then
// CONFIG_DIR/varentad.conf.d/*.conf in name order, read into the settings,
// servers and client-side policy they give. Later files add to earlier
// ones, and a later setting replaces an earlier one.
#ifndef VARENTA_SERVICE_HOST_ADMIN_CONFIG_H
#define VARENTA_SERVICE_HOST_ADMIN_CONFIG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/pipe/api_records.h"
#include "service/host/log.h"

namespace varentad {

// Where a key was given: faults that only show once every file is read
// (a key that needs another, a key file's mode) still name FILE:LINE.
struct ConfigLine {
  std::string file;
  int line = 0;
};

// The TLS keys of one [server "..."], each as the last file that gave it.
struct ServerTls {
  bool enabled = false;   // tls = yes
  std::string caFile;     // tls-ca: the chain must end in one of its certificates
  std::string pinSha256;  // tls-pin-sha256: base64 of the SPKI's SHA-256, as given
  std::string certFile;   // tls-cert and tls-key: a client certificate, both or neither
  std::string keyFile;
  ConfigLine enabledAt, caAt, pinAt, certAt, keyAt;
};

struct ManagedServer {
  ManagedServer() = default;
  ManagedServer(std::string address_, uint16_t port_, bool autoConnect_ = false)
      : address(std::move(address_)), port(port_), autoConnect(autoConnect_) {}

  std::string address;  // as -addserver takes it: a host name or a dotted address
  uint16_t port = 0;
  bool autoConnect = false;
  ServerTls tls;
};

struct AdminConfig {
  // [service]; each only when a file gives it.
  bool hasPoll = false;
  uint32_t pollSeconds = 0;
  bool hasGroup = false;
  std::string group;
  bool hasLogLevel = false;
  LogLevel logLevel = LogLevel::kInfo;

  // [server "HOST:PORT"], in the order first given.
  std::vector<ManagedServer> servers;

  // [policy]: without one in any file the policy is not managed.
  bool policyManaged = false;
  uint8_t policyMode = kPolicyDisable;
  std::vector<PolicyRule> rules;
};

struct AdminConfigRead {
  bool ok = true;
  AdminConfig config;
  std::string error;  // "FILE:LINE: reason" of the first error
};

// The files of CONFIG_DIR in the order they apply, each as its full path;
// a missing folder (or varentad.conf.d) is no file. Only names ending
// ".conf" in varentad.conf.d count, so an editor's backups are skipped.
AdminConfigRead ListAdminConfigFiles(const std::string& configDir, std::vector<std::string>* paths);

// Reads and checks them all: nothing is taken unless every file is good.
// Beside what ParseAdminConfig checks, each file a TLS key names must be a
// regular file, and a key file readable by group or others is refused.
AdminConfigRead ReadAdminConfig(const std::string& configDir);

// The same for texts already read: (path, text) in the order they apply.
// The files the TLS keys name are not looked at.
AdminConfigRead ParseAdminConfig(const std::vector<std::pair<std::string, std::string>>& files);

// Checks the files the TLS keys of `config` name, as ReadAdminConfig does:
// the first fault as "FILE:LINE: reason" of the key that names the file.
std::string CheckTlsFiles(const AdminConfig& config);

// Why a private key file of this mode (st_mode) may not be used: group or
// others able to read it would hold the key that proves this machine to
// the server. Empty when only its owner may read it.
std::string KeyModeProblem(unsigned mode);

// A rule as a [policy] rule line gives it: "name=TEXT vid=XXXX pid=XXXX
// class=CC subclass=SS protocol=PP port=TEXT serial=TEXT", any subset but
// at least one criterion, a TEXT in double quotes when it holds blanks.
// The reason in *why when it is not one.
bool ParseRuleLine(const std::string& text, PolicyRule* rule, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_ADMIN_CONFIG_H
