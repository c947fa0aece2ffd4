// varentad's settings: flags over environment defaults over built-in
// paths, and a clear error for every bad value.
#include "service/host/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace varentad {
namespace {

// Runs ParseSettings with a lookup over the given map in place of the real environment, so a test
// sees only the variables it passes and none set on the machine. The lambda holds the map by
// reference and hands out pointers into its strings. They stay valid during the call because even
// a temporary map lives until the end of the caller's full expression.
ParsedSettings Parse(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  return ParseSettings(args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    // A missing name gives a null pointer, as getenv does, while a name mapped to "" gives a
    // pointer to an empty string. That difference lets a test tell an unset variable from an empty
    // one.
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(SettingsTest, DefaultsWithoutFlagsOrEnvironment) {
  const ParsedSettings p = Parse({});
  ASSERT_EQ(p.outcome, ParsedSettings::kRun);
  EXPECT_EQ(p.settings.pipeDir, "/run/varenta");
  EXPECT_EQ(p.settings.registryDir, "/var/lib/varenta/registry");
  EXPECT_EQ(p.settings.stateDir, "/var/lib/varenta");
  EXPECT_EQ(p.settings.sysfs, "/sys");
  EXPECT_EQ(p.settings.group, "varenta");
  EXPECT_EQ(p.settings.pollSeconds, 2u);
  EXPECT_EQ(p.settings.retryBaseMs, 1000u);
}

TEST(SettingsTest, RetryBaseLowersTheFirstAutoConnectDelay) {
  // Covers both spellings, the value as its own argument and after an equals sign, and both ends
  // of the range that BadValuesAreClearErrors gives, 1 and 60000. The value 20 shows that going
  // below the default of 1000 is allowed.
  const std::vector<std::pair<std::vector<std::string>, uint32_t>> cases = {
      {{"--retry-base-ms", "20"}, 20},
      {{"--retry-base-ms=1"}, 1},
      {{"--retry-base-ms", "60000"}, 60000},
  };
  for (const auto& c : cases) {
    const ParsedSettings p = Parse(c.first);
    ASSERT_EQ(p.outcome, ParsedSettings::kRun) << c.first[0];
    EXPECT_EQ(p.settings.retryBaseMs, c.second);
  }
}

TEST(SettingsTest, EnvironmentThenFlagsWin) {
  // The directories show the three layers: the pipe directory comes from the environment alone,
  // the state directory is given twice and the flag's /s beats the variable's /e, and sysfs falls
  // back to its built-in path.
  const ParsedSettings p =
      Parse({"--state-dir", "/s", "--poll=5", "--group", "wheel"},
            {{"VARENTA_PIPE_DIR", "/p"}, {"VARENTA_STATE_DIR", "/e"}, {"VARENTA_SYSFS", ""}});
  ASSERT_EQ(p.outcome, ParsedSettings::kRun);
  EXPECT_EQ(p.settings.pipeDir, "/p");
  EXPECT_EQ(p.settings.stateDir, "/s");
  EXPECT_EQ(p.settings.sysfs, "/sys");  // an empty variable is not set
  EXPECT_EQ(p.settings.group, "wheel");
  EXPECT_EQ(p.settings.pollSeconds, 5u);
}

TEST(SettingsTest, WhatTheCommandLineGaveIsMarkedSoTheFilesCannotOverrideIt) {
  const ParsedSettings none = Parse({}, {{"VARENTA_CONFIG_DIR", "/c"}});
  ASSERT_EQ(none.outcome, ParsedSettings::kRun);
  EXPECT_EQ(none.settings.configDir, "/c");
  // No flag was passed, so no mark may be set. The variable for the configuration directory counts
  // towards none of them.
  EXPECT_FALSE(none.settings.groupGiven || none.settings.pollGiven || none.settings.logLevelGiven);
  EXPECT_EQ(none.settings.logLevel, LogLevel::kInfo);
  EXPECT_EQ(Parse({}).settings.configDir, "/etc/varenta");

  const ParsedSettings all =
      Parse({"--group=g", "--poll", "3", "--log-level", "debug", "--config-dir", "/d"});
  ASSERT_EQ(all.outcome, ParsedSettings::kRun);
  // A value counts as given in either spelling: the group comes with an equals sign, the poll
  // interval and log level as separate arguments.
  EXPECT_TRUE(all.settings.groupGiven && all.settings.pollGiven && all.settings.logLevelGiven);
  EXPECT_EQ(all.settings.logLevel, LogLevel::kDebug);
  EXPECT_EQ(all.settings.configDir, "/d");
}

TEST(SettingsTest, CheckConfigReadsTheOtherFlagsAndVersionStopsAtOnce) {
  // --check-config does not end the parse: the directory after it is still read, and a bad poll
  // value further on turns the outcome into kBad.
  const ParsedSettings check = Parse({"--check-config", "--config-dir", "/d"});
  EXPECT_EQ(check.outcome, ParsedSettings::kCheckConfig);
  EXPECT_EQ(check.settings.configDir, "/d");
  EXPECT_EQ(Parse({"--config-dir", "/d", "--check-config"}).outcome, ParsedSettings::kCheckConfig);
  EXPECT_EQ(Parse({"--check-config", "--poll", "0"}).outcome, ParsedSettings::kBad);
  // The same bad poll value goes unnoticed here, because --version settles the outcome before the
  // parser gets to it.
  EXPECT_EQ(Parse({"--version", "--poll", "0"}).outcome, ParsedSettings::kVersion);
}

TEST(SettingsTest, HelpListsEverySetting) {
  EXPECT_EQ(Parse({"--help"}).outcome, ParsedSettings::kHelp);
  const std::string help = HelpText();
  for (const char* word :
       {"--pipe-dir", "VARENTA_PIPE_DIR", "--registry-dir", "VARENTA_REGISTRY_DIR", "--state-dir",
        "VARENTA_STATE_DIR", "--sysfs", "VARENTA_SYSFS", "--group", "--poll", "--log-level",
        "--config-dir", "VARENTA_CONFIG_DIR", "--check-config", "--version"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // For tests and benchmarks only.
  EXPECT_EQ(help.find("--fake-backend"), std::string::npos);
  EXPECT_EQ(help.find("--retry-base-ms"), std::string::npos);
}

TEST(SettingsTest, BadValuesAreClearErrors) {
  // Pairs of arguments and the exact message expected. The numbers sit just outside the limits (0
  // and 86401, 0 and 60001) or are not plain digits ("-3", "2x", "+5"). A flag with no value at
  // all and one with an empty value get different messages.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--poll", "0"}, "--poll: '0' is not a number of seconds from 1 to 86400"},
      {{"--poll", "-3"}, "--poll: '-3' is not a number of seconds from 1 to 86400"},
      {{"--poll=2x"}, "--poll: '2x' is not a number of seconds from 1 to 86400"},
      {{"--poll", "86401"}, "--poll: '86401' is not a number of seconds from 1 to 86400"},
      {{"--retry-base-ms", "0"},
       "--retry-base-ms: '0' is not a number of milliseconds from 1 to 60000"},
      {{"--retry-base-ms=60001"},
       "--retry-base-ms: '60001' is not a number of milliseconds from 1 to 60000"},
      {{"--retry-base-ms", "+5"},
       "--retry-base-ms: '+5' is not a number of milliseconds from 1 to 60000"},
      {{"--retry-base-ms"}, "--retry-base-ms needs a value"},
      {{"--state-dir"}, "--state-dir needs a value"},
      {{"--pipe-dir="}, "--pipe-dir needs a non-empty path"},
      {{"--group", ""}, "--group needs a group name"},
      {{"--colour"}, "unknown option '--colour' (see --help)"},
      {{"--log-level", "error"},
       "--log-level: 'error' is not one of err, warning, notice, info, debug"},
      {{"--log-level"}, "--log-level needs a value"},
      {{"--config-dir="}, "--config-dir needs a non-empty path"},
      {{"--version=1"}, "--version takes no value"},
      {{"--check-config=yes"}, "--check-config takes no value"},
  };
  for (const auto& c : cases) {
    const ParsedSettings p = Parse(c.first);
    EXPECT_EQ(p.outcome, ParsedSettings::kBad) << c.second;
    EXPECT_EQ(p.error, c.second);
  }
}

}  // namespace
}  // namespace varentad
