// The service control manager stand-in, driven by a fake systemctl placed
// first on PATH.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace {

// Checks how plat's service calls turn the text printed by systemctl into numeric states, start
// types and error codes. The fixture puts a private directory at the head of PATH, and tests write
// a shell script called systemctl there, usually one that saves its arguments and prints fixed
// property lines. A script has to be in place before OpenSCManager, which already runs it; the
// service is then opened through the manager and queried. PATH is shared by the whole process, so
// TearDown puts the saved value back.
constexpr uint32_t kErrorInsufficientBuffer = plat::kErrorInsufficientBuffer;

class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("varenta-systemctl-" + std::to_string(plat::GetCurrentProcessId()) + "-" +
            std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. That pointer can also be
    // null, from which no std::string may be built.
    savedPath_ = path == nullptr ? "" : path;
    ::setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A systemctl that records its arguments and prints output.
  void Install(const std::string& output, int status = 0) {
    std::filesystem::path script = dir_ / "systemctl";
    // The output becomes printf's format inside single quotes: a backslash and n in it turn into a
    // newline, while a quote or percent sign would be interpreted. The stream closes with the
    // statement, before the mode is changed.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                          << "printf '" << output << "'\n"
                          << "exit " << status << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // Returns one argument per line, since the script's printf repeats its format for each. Every
  // run overwrites the file, so only the latest call is seen; with no call the result is empty.
  std::string RecordedArgs() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  std::string savedPath_;
};

// Three property values as systemctl would print them, then the two numbers expected from them.
struct Row {
  const char* active;
  const char* unitFile;
  const char* freezer;
  uint32_t state;
  uint32_t startType;
};

TEST_F(FakeSystemctl, StatesAndStartTypesMapAsWin32Numbers) {
  // The freezer state can override the active state: "deactivating" gives 3 while running but 7
  // when frozen, whereas "thawing" leaves an active unit at 4. The last row covers the fallbacks:
  // an unlisted active state gives 1 and an empty unit file state gives 2.
  const Row rows[] = {
      {"active", "enabled", "running", 4, 2},
      {"reloading", "static", "running", 4, 2},
      {"activating", "enabled-runtime", "running", 2, 2},
      {"deactivating", "enabled", "running", 3, 2},
      {"inactive", "disabled", "running", 1, 3},
      {"failed", "masked", "running", 1, 4},
      {"inactive", "masked-runtime", "running", 1, 4},
      {"active", "enabled", "freezing", 6, 2},
      {"deactivating", "enabled", "frozen", 7, 2},
      {"active", "disabled", "thawing", 4, 3},
      {"maintenance", "", "", 1, 2},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as all rows fail at the same source lines.
    SCOPED_TRACE(std::string(row.active) + " " + row.unitFile + " " + row.freezer);
    Install(std::string("LoadState=loaded\\nActiveState=") + row.active +
            "\\nUnitFileState=" + row.unitFile + "\\nFreezerState=" + row.freezer + "\\n");
    plat::Handle scm = plat::OpenSCManager();
    ASSERT_NE(scm, nullptr);
    plat::Handle service = plat::OpenService(scm, "varentasvc");
    ASSERT_NE(service, nullptr) << plat::GetLastError();

    uint32_t state = 0;
    ASSERT_TRUE(plat::QueryServiceState(service, &state));
    EXPECT_EQ(state, row.state);

    uint32_t needed = 0;
    // Two-step query: with no buffer the call fails but reports the size, and the second call
    // fills a buffer of exactly that size, from which the start type is read.
    EXPECT_FALSE(plat::QueryServiceConfig(service, nullptr, 0, &needed));
    EXPECT_EQ(plat::GetLastError(), kErrorInsufficientBuffer);
    ASSERT_GT(needed, 0u);
    std::string buffer(needed, '\0');
    ASSERT_TRUE(plat::QueryServiceConfig(service, &buffer[0], needed, &needed));
    EXPECT_EQ(plat::ServiceStartType(buffer.data()), row.startType);

    EXPECT_TRUE(plat::CloseServiceHandle(service));
    EXPECT_TRUE(plat::CloseServiceHandle(scm));
  }
}

TEST_F(FakeSystemctl, AsksSystemdForTheFourPropertiesOfTheUnit) {
  Install("LoadState=loaded\\n");
  plat::Handle scm = plat::OpenSCManager();
  ASSERT_NE(scm, nullptr);
  // Opening the manager alone caused this run, so the unit's properties are asked for before
  // OpenService is called. The three lines are three separate arguments.
  EXPECT_EQ(
      RecordedArgs(),
      "show\nvarentasvc.service\n--property=LoadState,ActiveState,UnitFileState,FreezerState\n");
  plat::CloseServiceHandle(scm);
}

TEST_F(FakeSystemctl, UnitNotFoundIsServiceDoesNotExist) {
  // The script exits with 0 and prints a LoadState line, so the manager still opens; the missing
  // unit shows up only in OpenService.
  Install("LoadState=not-found\\nActiveState=inactive\\nUnitFileState=\\nFreezerState=running\\n");
  plat::Handle scm = plat::OpenSCManager();
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(plat::OpenService(scm, "varentasvc"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorServiceDoesNotExist);
  plat::CloseServiceHandle(scm);
}

TEST_F(FakeSystemctl, ManagerCannotBeOpenedWithoutAnAnswer) {
  // The same output with status 0 opens the manager in other tests, so the exit status alone
  // causes this refusal.
  Install("LoadState=loaded\\n", 1);
  EXPECT_EQ(plat::OpenSCManager(), nullptr) << "non-zero exit";
  Install("ActiveState=active\\nUnitFileState=enabled\\n");
  EXPECT_EQ(plat::OpenSCManager(), nullptr) << "no LoadState line";
  Install("");
  EXPECT_EQ(plat::OpenSCManager(), nullptr) << "no output";
}

TEST_F(FakeSystemctl, ManagerCannotBeOpenedWithoutSystemctl) {
  ::setenv("PATH", dir_.c_str(), 1);  // nothing in it
  // PATH now holds only the empty directory, so a systemctl installed on the machine cannot answer
  // instead.
  EXPECT_EQ(plat::OpenSCManager(), nullptr);
}

// Thread entry that stores the result through arg, so the caller's handle variable must outlive
// the thread.
uint32_t OpenManager(void* arg) {
  *static_cast<plat::Handle*>(arg) = plat::OpenSCManager();
  return 0;
}

// A systemctl that never answers must not keep the thread that asked
// from being terminated.
TEST_F(FakeSystemctl, HangingSystemctlGivesWayToTermination) {
  // exec turns the shell itself into sleep, leaving one process to deal with instead of a shell
  // and its child.
  std::ofstream(dir_ / "systemctl") << "#!/bin/sh\nexec /bin/sleep 30\n";
  ::chmod((dir_ / "systemctl").c_str(), 0755);
  // Starts non-null so that the null checked at the end proves that OpenSCManager returned and its
  // result was stored before the thread ended.
  plat::Handle scm = reinterpret_cast<plat::Handle>(1);
  plat::Handle thread = plat::CreateThread(OpenManager, &scm, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 100), plat::kWaitTimeout);
  EXPECT_TRUE(plat::TerminateThread(thread, 0xFFFFFFFF));
  // A zero wait succeeds only if the thread has already ended when TerminateThread returns.
  EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitObject0);
  EXPECT_EQ(scm, nullptr);
  plat::CloseHandle(thread);
}

TEST_F(FakeSystemctl, ConfigBufferTooSmallTellsTheSize) {
  Install("LoadState=loaded\\nUnitFileState=disabled\\n");
  plat::Handle scm = plat::OpenSCManager();
  ASSERT_NE(scm, nullptr);
  plat::Handle service = plat::OpenService(scm, "varentasvc");
  ASSERT_NE(service, nullptr);
  uint32_t needed = 0;
  ASSERT_FALSE(plat::QueryServiceConfig(service, nullptr, 0, &needed));
  char small[1];
  uint32_t neededAgain = 0;
  // One byte short of the need. The call must refuse before writing, as small has room for a
  // single byte, and must report the full size again.
  EXPECT_FALSE(plat::QueryServiceConfig(service, small, needed - 1, &neededAgain));
  EXPECT_EQ(plat::GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(neededAgain, needed);
  plat::CloseServiceHandle(service);
  plat::CloseServiceHandle(scm);
}

TEST_F(FakeSystemctl, ServiceNamesThatAreNotUnitNamesAreRefused) {
  Install("LoadState=loaded\\n");
  plat::Handle scm = plat::OpenSCManager();
  ASSERT_NE(scm, nullptr);
  // The script would answer "loaded" for any name, so the refusal comes from the name itself:
  // empty, shaped like an option, containing a space, or a pattern that systemctl could match
  // against several units.
  for (const char* name : {"", "--all", "a b", "x*"}) {
    EXPECT_EQ(plat::OpenService(scm, name), nullptr) << name;
  }
  plat::CloseServiceHandle(scm);
}

}  // namespace

#endif  // !_WIN32
