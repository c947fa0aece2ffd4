/*
 * Builds the service's settings in layers: the defaults in Settings, then environment variables,
 * then the command line, each overwriting the one before. ParseSettings drives this in one
 * left-to-right pass, so a repeated flag keeps its last value. The first error ends the pass with
 * kBad, while --help and --version end it at once and leave later arguments unread. The path
 * settings are table-driven; the other flags are handled one by one, and some also record that
 * they were given, so that configuration files can yield to them.
 */
#include "service/host/settings.h"

#include <cerrno>
#include <cstdlib>

namespace varentad {
namespace {

// A longest poll interval that still reads as "seconds": a day.
constexpr unsigned long kLongestPoll = 86400;
// The first retry delay can be no longer than the longest one.
constexpr unsigned long kLongestRetryBase = 60000;

// The member pointer lets one loop fill any of the path fields, both from the environment and from
// the command line.
struct PathFlag {
  const char* flag;
  const char* env;
  std::string Settings::*field;
};

// A new row is enough to give a path setting both its variable and its flag; HelpText has to be
// extended by hand.
const PathFlag kPathFlags[] = {
    {"--pipe-dir", "VARENTA_PIPE_DIR", &Settings::pipeDir},
    {"--registry-dir", "VARENTA_REGISTRY_DIR", &Settings::registryDir},
    {"--state-dir", "VARENTA_STATE_DIR", &Settings::stateDir},
    {"--sysfs", "VARENTA_SYSFS", &Settings::sysfs},
    {"--config-dir", "VARENTA_CONFIG_DIR", &Settings::configDir},
};

// A decimal number from 1 to most, digits only.
bool ParseCount(const std::string& text, unsigned long most, uint32_t* out) {
  // strtoul would itself accept leading blanks and a sign, and would wrap "-1" to a huge number,
  // so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoul reports overflow only through errno and leaves it alone on success, so a stale value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // "30s" stops at the 's' and is refused, as are "0" and, with most at 86400, "86401"; "007"
  // passes as 7. *out is written only on success.
  if (errno != 0 || *end != '\0' || value == 0 || value > most) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// What --help, --version and --check-config ask for; kRun for any other flag.
ParsedSettings::Outcome ActionOf(const std::string& flag) {
  if (flag == "--help" || flag == "-h") return ParsedSettings::kHelp;
  if (flag == "--version") return ParsedSettings::kVersion;
  if (flag == "--check-config") return ParsedSettings::kCheckConfig;
  return ParsedSettings::kRun;
}

// The result carries default settings: whatever had been parsed before the error is dropped with
// the caller's own ParsedSettings.
ParsedSettings Bad(std::string error) {
  ParsedSettings p;
  p.outcome = ParsedSettings::kBad;
  p.error = std::move(error);
  return p;
}

}  // namespace

// Shares its limit with --poll, so a value accepted in one place is accepted in the other.
bool ParsePollSeconds(const std::string& text, uint32_t* out) {
  return ParseCount(text, kLongestPoll, out);
}

ParsedSettings ParseSettings(const std::vector<std::string>& args, const EnvLookup& env) {
  ParsedSettings parsed;
  Settings& s = parsed.settings;
  for (const PathFlag& f : kPathFlags) {
    const char* value = env(f.env);
    // A variable set to nothing counts as unset and leaves the default, whereas an empty path
    // given by flag is an error.
    if (value != nullptr && *value != '\0') s.*f.field = value;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool inlineValue = false;
    const size_t eq = flag.find('=');
    // Only the first '=' splits, so "--state-dir=/a=b" gives the path "/a=b". Short forms are not
    // split: "-h=1" stays whole and ends as an unknown option.
    if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    const ParsedSettings::Outcome action = ActionOf(flag);
    if (action != ParsedSettings::kRun) {
      if (inlineValue) return Bad(flag + " takes no value");
      // After --check-config this outcome stands unless a later --help or --version replaces it or
      // a later error returns kBad.
      parsed.outcome = action;
      // For --check-config the other flags still count (--config-dir above
      // all), so it only marks what to do once they are read.
      if (action == ParsedSettings::kCheckConfig) continue;
      return parsed;
    }
    // Uses the text after '=' if there was one, otherwise consumes the next argument by advancing
    // the outer loop's i. That argument is taken whatever it looks like: "--group --poll" names a
    // group "--poll". False means only that no argument was left; "--group=" succeeds with an
    // empty value, so callers check for emptiness themselves.
    auto takeValue = [&](std::string* out) -> bool {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
      }
      *out = value;
      return true;
    };
    bool known = false;
    for (const PathFlag& f : kPathFlags) {
      if (flag != f.flag) continue;
      known = true;
      // Writing straight into the field is harmless on failure, because Bad returns a fresh
      // result.
      if (!takeValue(&(s.*f.field))) return Bad(flag + " needs a value");
      if ((s.*f.field).empty()) return Bad(flag + " needs a non-empty path");
    }
    if (known) continue;
    if (flag == "--group") {
      if (!takeValue(&s.group)) return Bad("--group needs a value");
      if (s.group.empty()) return Bad("--group needs a group name");
      // Set only here, not for the built-in default, so a group from the configuration files loses
      // only to one really typed.
      s.groupGiven = true;
    } else if (flag == "--poll") {
      std::string text;
      if (!takeValue(&text)) return Bad("--poll needs a value");
      // The raw text is kept apart from the number so that the message can quote it. The range in
      // the message is written out and must follow kLongestPoll.
      if (!ParseCount(text, kLongestPoll, &s.pollSeconds)) {
        return Bad("--poll: '" + text + "' is not a number of seconds from 1 to 86400");
      }
      s.pollGiven = true;
    } else if (flag == "--log-level") {
      std::string text;
      if (!takeValue(&text)) return Bad("--log-level needs a value");
      if (!ParseLogLevel(text, &s.logLevel)) {
        return Bad("--log-level: '" + text + "' is not one of err, warning, notice, info, debug");
      }
      s.logLevelGiven = true;
    } else if (flag == "--retry-base-ms") {
      std::string text;
      if (!takeValue(&text)) return Bad("--retry-base-ms needs a value");
      if (!ParseCount(text, kLongestRetryBase, &s.retryBaseMs)) {
        return Bad("--retry-base-ms: '" + text +
                   "' is not a number of milliseconds from 1 to 60000");
      }
    } else if (flag == "--fake-backend") {
      // The order matters: the emptiness test looks at the field only after takeValue has filled
      // it.
      if (!takeValue(&s.fakeBackend) || s.fakeBackend.empty()) {
        return Bad("--fake-backend needs a file");
      }
    } else {
      // args[i] is still the argument as typed, since no value was taken: "--foo=1" is quoted
      // whole although flag now holds only "--foo".
      return Bad("unknown option '" + args[i] + "' (see --help)");
    }
  }
  return parsed;
}

// The defaults and ranges in this text are literals, so a change to Settings, kPathFlags or
// kLongestPoll has to be repeated here.
std::string HelpText() {
  return "Usage: varentad [OPTION]...\n"
         "The Varenta Client service: keeps the configuration of remote USB servers,\n"
         "their devices and the device policies, and serves the varentash shell over\n"
         "its pipe. Runs in the foreground and logs to standard error.\n"
         "\n"
         "Options (each defaults to the environment variable named, then the path):\n"
         "  --pipe-dir DIR      directory of the service's pipe socket\n"
         "                      (VARENTA_PIPE_DIR, /run/varenta)\n"
         "  --registry-dir DIR  where the Error0 and Error1 values are left when the\n"
         "                      service cannot serve (VARENTA_REGISTRY_DIR,\n"
         "                      /var/lib/varenta/registry)\n"
         "  --state-dir DIR     directory of the configuration file\n"
         "                      (VARENTA_STATE_DIR, /var/lib/varenta)\n"
         "  --sysfs DIR         root of the sysfs tree to read USB devices from\n"
         "                      (VARENTA_SYSFS, /sys)\n"
         "  --group NAME        group whose members may change the configuration;\n"
         "                      root always may (varenta)\n"
         "  --poll SECONDS      seconds between device-list polls of each server,\n"
         "                      1 to 86400 (2)\n"
         "  --log-level LEVEL   the least important lines logged: err, warning,\n"
         "                      notice, info or debug (info)\n"
         "  --config-dir DIR    the administrator's varentad.conf and varentad.conf.d/\n"
         "                      (VARENTA_CONFIG_DIR, /etc/varenta)\n"
         "  --check-config      check the configuration files and exit: nothing\n"
         "                      printed when they are good, FILE:LINE: reason if not\n"
         "  --version           print the version and exit\n"
         "  --help              show this text and exit\n"
         "\n"
         "The group, poll and log level may also be set in the configuration files;\n"
         "the command line wins. SIGHUP applies the configuration files again.\n"
         "\n"
         "Exit status: 0 after a clean stop (SIGTERM or SIGINT) or a good check,\n"
         "1 when the service cannot serve, 2 for a bad option or configuration\n"
         "(fix it before starting again).\n";
}

}  // namespace varentad
