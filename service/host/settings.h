// varentad's settings: each a command-line flag with an environment default
// that matches what the shell and its tools read.
#ifndef VARENTA_SERVICE_HOST_SETTINGS_H
#define VARENTA_SERVICE_HOST_SETTINGS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/host/log.h"

namespace varentad {

struct Settings {
  std::string pipeDir = "/run/varenta";
  std::string registryDir = "/var/lib/varenta/registry";
  std::string stateDir = "/var/lib/varenta";
  std::string sysfs = "/sys";
  std::string group = "varenta";
  uint32_t pollSeconds = 2;
  LogLevel logLevel = LogLevel::kInfo;
  // The administrator's configuration files (varentad.conf and
  // varentad.conf.d/).
  std::string configDir = "/etc/varenta";
  // Which of the settings the configuration files may also give were
  // given on the command line: the command line wins.
  bool groupGiven = false;
  bool pollGiven = false;
  bool logLevelGiven = false;
  // Not listed by --help: a file of servers and devices that a stand-in
  // backend reports instead of polling the network, for benchmarks and
  // tests that need many devices without USB/IP servers.
  std::string fakeBackend;
  // Not listed by --help either: the first auto-connect retry delay in
  // milliseconds (still doubling up to 60 s), lowered by tests and
  // benchmarks that would otherwise wait whole seconds for every retry.
  uint32_t retryBaseMs = 1000;
};

// What the command line asked for.
struct ParsedSettings {
  enum Outcome { kRun, kHelp, kVersion, kCheckConfig, kBad } outcome = kRun;
  Settings settings;
  std::string error;  // for kBad: one line, without the program name
};

using EnvLookup = std::function<const char*(const char*)>;

// args without the program name.
ParsedSettings ParseSettings(const std::vector<std::string>& args, const EnvLookup& env);

// Seconds between polls, as --poll and the configuration's poll take them.
bool ParsePollSeconds(const std::string& text, uint32_t* out);

// The text of --help.
std::string HelpText();

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_SETTINGS_H
