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

struct ManagedServer {
  std::string address;  // as -addserver takes it: a host name or a dotted address
  uint16_t port = 0;
  bool autoConnect = false;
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
AdminConfigRead ReadAdminConfig(const std::string& configDir);

// The same for texts already read: (path, text) in the order they apply.
AdminConfigRead ParseAdminConfig(const std::vector<std::pair<std::string, std::string>>& files);

// A rule as a [policy] rule line gives it: "name=TEXT vid=XXXX pid=XXXX
// class=CC subclass=SS protocol=PP port=TEXT serial=TEXT", any subset but
// at least one criterion, a TEXT in double quotes when it holds blanks.
// The reason in *why when it is not one.
bool ParseRuleLine(const std::string& text, PolicyRule* rule, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_ADMIN_CONFIG_H
