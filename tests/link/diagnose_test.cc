// Why a missing pipe is missing: the registry values the service side left,
// else the service manager's view of the service. The POSIX stand-ins are
// staged here: a registry directory and a fake systemctl on PATH.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/api_iface.h"
#include "tests/link/link_test_support.h"

namespace {

namespace fs = std::filesystem;
using linktest::Catch;
using linktest::Raised;
using linktest::ScopedEnv;
using linktest::TempDir;

std::string Word(uint32_t x) {
  return std::string{static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
                     static_cast<char>(x >> 24)};
}

// What `systemctl show` prints for a unit.
std::string Unit(const char* load, const char* active, const char* unitFile,
                 const char* freezer = "running") {
  return std::string("LoadState=") + load + "\nActiveState=" + active +
         "\nUnitFileState=" + unitFile + "\nFreezerState=" + freezer + "\n";
}

const char kNoSystemctl[] = "";  // PATH leads to no systemctl at all

// Values of the service's key under a registry root; "-" leaves a value
// out.
void StageRegistry(const TempDir& root, const std::vector<std::string>& values) {
  const fs::path key =
      root.path() / "HKEY_LOCAL_MACHINE" / "Software" / "Kestrane LLC" / "Varenta Client" / "6.0";
  fs::create_directories(key);
  const char* names[] = {"Error0", "Error1"};
  for (size_t i = 0; i < values.size() && i < 2; ++i) {
    if (values[i] != "-") std::ofstream(key / names[i], std::ios::binary) << values[i];
  }
}

// A systemctl that prints `output` and exits with `status`; none at all
// for kNoSystemctl.
void StageSystemctl(const TempDir& bin, const std::string& output, int status) {
  if (output.empty()) return;
  const fs::path script = bin.path() / "systemctl";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' '" << output << "'\nexit " << status << "\n";
  fs::permissions(script, fs::perms::owner_all);
}

class DiagnoseTest : public ::testing::Test {
 protected:
  TempDir pipeDir;  // stays empty: nobody serves the pipe
  ScopedEnv pipeEnv{"VARENTA_PIPE_DIR", pipeDir.str()};
};

struct Case {
  const char* what;
  bool withKey;
  std::vector<std::string> values;  // Error0, Error1; "-" for absent
  std::string systemctl;
  int status;
  uint16_t module;
  uint16_t line;
  uint32_t code;
};

TEST_F(DiagnoseTest, EachSituationGivesItsRecord) {
  const std::string stoppedAuto = Unit("loaded", "inactive", "enabled");
  const std::string paused = Unit("loaded", "active", "enabled", "frozen");
  const std::vector<Case> cases = {
      {"no key, not installed", false, {}, Unit("not-found", "inactive", ""), 0, 0, 0, 1063},
      {"error left, service paused", true, {Word(5), Word(0x000E0123)}, paused, 0, 14, 0x0123, 5},
      {"error left, no service manager",
       true,
       {Word(5), Word(0x000E0123)},
       kNoSystemctl,
       0,
       14,
       0x0123,
       5},
      {"162 left, paused", true, {Word(162), Word(0x00020010)}, paused, 0, 0, 0, 1062},
      {"162 left, stopped with automatic start",
       true,
       {Word(162), Word(0x00020010)},
       stoppedAuto,
       0,
       2,
       0x0010,
       162},
      {"162 left, no service manager",
       true,
       {Word(162), Word(0x00020010)},
       kNoSystemctl,
       0,
       2,
       0x0010,
       162},
      {"Error1 missing", true, {Word(5), "-"}, stoppedAuto, 0, 0, 0, 162},
      {"Error0 missing", true, {"-", Word(0x000E0123)}, stoppedAuto, 0, 0, 0, 162},
      {"Error0 of 8 bytes, not installed",
       true,
       {Word(5) + Word(0), Word(0x000E0123)},
       Unit("not-found", "inactive", ""),
       0,
       0,
       0,
       1063},
      {"Error1 of 2 bytes", true, {Word(5), "ab"}, stoppedAuto, 0, 0, 0, 162},
      {"manual start, stopped", false, {}, Unit("loaded", "inactive", "disabled"), 0, 0, 0, 1062},
      {"disabled", false, {}, Unit("loaded", "inactive", "masked"), 0, 0, 0, 1062},
      {"stop pending", false, {}, Unit("loaded", "deactivating", "enabled"), 0, 0, 0, 1062},
      {"pause pending", false, {}, Unit("loaded", "active", "enabled", "freezing"), 0, 0, 0, 1062},
      {"running, pipe missing", false, {}, Unit("loaded", "active", "enabled"), 0, 0, 0, 162},
      {"starting", false, {}, Unit("loaded", "activating", "enabled"), 0, 0, 0, 162},
      {"stopped, automatic start", false, {}, stoppedAuto, 0, 0, 0, 162},
      {"no service manager", false, {}, kNoSystemctl, 0, 0, 0, 162},
      {"service manager fails", false, {}, Unit("not-found", "inactive", ""), 1, 0, 0, 162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir registry;
    TempDir bin;
    if (c.withKey) StageRegistry(registry, c.values);
    StageSystemctl(bin, c.systemctl, c.status);
    ScopedEnv registryEnv("VARENTA_REGISTRY_DIR", registry.str());
    ScopedEnv pathEnv("PATH", bin.str());
    // The first request of the construction finds no pipe.
    Raised r = Catch([] { CApiIface api(0); });
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.module, c.module);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.code, c.code);
  }
}

}  // namespace

#endif  // _WIN32
