// The store: what it writes reads back the same, a damaged file stops the
// load untouched, and a failure at any step of a save leaves a whole file.
#include "service/state/store.h"
#include "service/state/config_format.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/state/config_format.h"

namespace varentad {
namespace {

namespace fs = std::filesystem;

// A fresh state directory per test.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the name it picked over the six X's, so the template has to be a writable
  // array. If it fails, the fatal assertion ends SetUp and the test's body does not run.
  void SetUp() override {
    char tmpl[] = "/tmp/varenta-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Recursive, because one test puts a directory where the state file belongs.
  void TearDown() override { fs::remove_all(dir_); }

  // The store's file name inside its directory; the half-made file of a save sits beside it with
  // ".new" added.
  std::string FilePath() const { return dir_ + "/config.json"; }
  // Reads in binary, so bytes outside UTF-8 arrive unchanged. A file that cannot be opened reads
  // as an empty text, not as an error.
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole file in place, without the store's own steps. The stream is a temporary, so
  // it is flushed and closed before the next statement loads the file.
  void Write(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Lists everything in the state directory, so a forgotten ".new" file shows up beside
  // config.json. Sorted, because a directory is iterated in no particular order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// Builds a rule whose pid and class fields are the same throughout; the callers vary the criteria,
// the vid and the texts.
PolicyRule Rule(uint32_t criteria, uint16_t vid, const char* port, const char* serial,
                const std::string& name) {
  PolicyRule r;
  // Clears the bytes behind each text too: ExpectSame compares rules with memcmp, so leftovers
  // after a terminator would count as a difference.
  memset(&r, 0, sizeof r);
  r.criteria = criteria;
  r.vid = vid;
  r.pid = 0x1234;
  r.usbClass = 8;
  r.usbSubclass = 6;
  r.usbProtocol = 0x50;
  strcpy(r.usbPort, port);
  strcpy(r.serial, serial);
  // Copies no terminator; the zero left by the memset ends the name. The longest name used here,
  // 255 bytes, still leaves room for it.
  memcpy(r.name, name.data(), name.size());
  return r;
}

// The configuration most tests save. Both next identifiers stand just above the highest in use:
// servers go up to 4, so 5, and devices up to 8, so 9. The servers are listed as 1, 4, 3, 2, so a
// save that sorted them would be noticed by ExpectSame.
Config Sample() {
  Config c;
  c.nextServerId = 5;
  c.nextDeviceId = 9;
  c.servers.push_back({1, "usbhub.example.net", 32032, 1});
  // Both limits at once: the longest address, 255 bytes, and the highest port.
  c.servers.push_back({4, std::string(255, 'a'), 65535, 0});
  // A text in a code page, not UTF-8, kept byte for byte.
  c.servers.push_back({3, "caf\xe9-\xff", 1, 0});
  // Characters that JSON must escape, and ones it must not.
  c.servers.push_back({2, "q\"b\\s/\x01\x1f\t\n\r\x7f \xe2\x82\xac", 2, 0});
  c.devices.push_back({2, 1, "1-1.2", 0x046d, 0xc52b, "", 1, 0});
  // Server 0 is not in the list, yet this loads: a device with serverId 0 needs no configured
  // server, while any other number must name one.
  c.devices.push_back({8, 0, "3-4", 0x0781, 0x5583, std::string(255, 'S'), 6, 3600});
  c.policy[kPolicyServerSide].mode = kPolicyAllow;
  c.policy[kPolicyServerSide].rules.push_back(
      Rule(kCriterionVid | kCriterionPid, 0x046d, "", "", "Keyboard"));
  c.policy[kPolicyClientSide].mode = kPolicyDeny;
  c.policy[kPolicyClientSide].rules.push_back(
      Rule(kCriterionUsbPort | kCriterionSerial, 0, "1-1.4", "A1B2", std::string(255, 'n')));
  // A valid two-byte UTF-8 character, a space and then a lone 0x80, which makes the text as a
  // whole invalid UTF-8.
  c.policy[kPolicyClientSide].rules.push_back(Rule(kCriterionClass, 0, "", "", "\xc4\x80 \x80"));
  return c;
}

// Compares field by field, so a failure names the field. Sizes are asserted before indexing; a
// size mismatch leaves this helper, but the calling test goes on. The managed marks are not
// compared here.
void ExpectSame(const Config& a, const Config& b) {
  EXPECT_EQ(a.nextServerId, b.nextServerId);
  EXPECT_EQ(a.nextDeviceId, b.nextDeviceId);
  ASSERT_EQ(a.servers.size(), b.servers.size());
  for (size_t i = 0; i < a.servers.size(); ++i) {
    EXPECT_EQ(a.servers[i].id, b.servers[i].id);
    EXPECT_EQ(a.servers[i].address, b.servers[i].address);
    EXPECT_EQ(a.servers[i].port, b.servers[i].port);
    EXPECT_EQ(a.servers[i].flags, b.servers[i].flags);
  }
  ASSERT_EQ(a.devices.size(), b.devices.size());
  for (size_t i = 0; i < a.devices.size(); ++i) {
    const DeviceConfig &x = a.devices[i], &y = b.devices[i];
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.serverId, y.serverId);
    EXPECT_EQ(x.busid, y.busid);
    EXPECT_EQ(x.vid, y.vid);
    EXPECT_EQ(x.pid, y.pid);
    EXPECT_EQ(x.serial, y.serial);
    EXPECT_EQ(x.flags, y.flags);
    EXPECT_EQ(x.timeout, y.timeout);
  }
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(a.policy[side].mode, b.policy[side].mode);
    ASSERT_EQ(a.policy[side].rules.size(), b.policy[side].rules.size());
    for (size_t i = 0; i < a.policy[side].rules.size(); ++i)
      EXPECT_EQ(0, memcmp(&a.policy[side].rules[i], &b.policy[side].rules[i], sizeof(PolicyRule)))
          << "side " << side << " rule " << i;
  }
}

// A missing file is no error. Identifiers start at 1, as 0 is refused for a server in a file.
TEST_F(StoreTest, NoFileIsTheEmptyConfiguration) {
  Config c = Store(dir_).Load();
  EXPECT_EQ(c.nextServerId, 1u);
  EXPECT_EQ(c.nextDeviceId, 1u);
  EXPECT_TRUE(c.servers.empty());
  EXPECT_TRUE(c.devices.empty());
  for (const PolicyConfig& p : c.policy) {
    EXPECT_EQ(p.mode, kPolicyDisable);
    EXPECT_TRUE(p.rules.empty());
  }
  EXPECT_TRUE(Files().empty()) << "a load creates nothing";
}

// Saving and loading go through two separate stores, so what comes back can have come from the
// file alone and not from anything the first store held.
TEST_F(StoreTest, WhatIsSavedLoadsBackByteForByte) {
  Config saved = Sample();
  Store(dir_).Save(saved);
  ExpectSame(Store(dir_).Load(), saved);
  EXPECT_EQ(Files(), std::vector<std::string>{"config.json"});
}

TEST_F(StoreTest, TheFileCarriesItsFormatVersion) {
  Store(dir_).Save(Sample());
  EXPECT_NE(Read(FilePath()).find("\"version\": 1,"), std::string::npos) << Read(FilePath());
}

// A single mark is enough to raise the file to version 2; without marks the text stays version 1.
// One server and the last client rule are marked, and their neighbours must come back unmarked.
TEST_F(StoreTest, EntriesFromTheConfigurationFilesAreMarkedInVersion2) {
  Config c = Sample();
  ASSERT_GE(c.servers.size(), 2u);
  ASSERT_FALSE(c.policy[kPolicyClientSide].rules.empty());
  // Kept from before anything is marked, to be compared with the text once the marks are gone
  // again.
  const std::string unmarked = EncodeConfig(c);
  c.servers[1].managed = true;
  // The marks run parallel to the rules, one per rule, so the list is sized to the rules before
  // its last entry is set.
  c.policy[kPolicyClientSide].managed.assign(c.policy[kPolicyClientSide].rules.size(), false);
  c.policy[kPolicyClientSide].managed.back() = true;
  Store(dir_).Save(c);
  const std::string text = Read(FilePath());
  EXPECT_NE(text.find("\"version\": 2,"), std::string::npos) << text;
  const Config back = Store(dir_).Load();
  ExpectSame(back, c);
  // ExpectSame does not look at marks, so they are checked here one by one. The server side had
  // none, and its list comes back empty rather than filled with false.
  EXPECT_FALSE(back.servers[0].managed);
  EXPECT_TRUE(back.servers[1].managed);
  EXPECT_EQ(back.policy[kPolicyClientSide].managed, c.policy[kPolicyClientSide].managed);
  EXPECT_TRUE(back.policy[kPolicyServerSide].managed.empty());
  // Unmarked again, the file is what it was before marks existed.
  Config plain = back;
  plain.servers[1].managed = false;
  plain.policy[kPolicyClientSide].managed.clear();
  EXPECT_EQ(EncodeConfig(plain), unmarked);
  EXPECT_NE(unmarked.find("\"version\": 1,"), std::string::npos);
}

TEST_F(StoreTest, FileModeIs0644WhateverTheUmask) {
  // With this mask a plain create asking for 0644 would give 0600, as 0644 without the 077 bits is
  // 0600. The mask belongs to the whole process, so it is put back before the checks.
  mode_t old = umask(077);
  Store(dir_).Save(Sample());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StoreTest, ASaveReplacesThePreviousConfiguration) {
  Store store(dir_);
  store.Save(Sample());
  Config next = Sample();
  // Drops the server with the 255-byte address, so the second text is shorter than the first and
  // any rest of the older file would spoil the load.
  next.servers.erase(next.servers.begin() + 1);
  next.nextServerId = 6;
  store.Save(next);
  ExpectSame(store.Load(), next);
}

// A file of the expected shape with one part replaced.
std::string Valid(const std::string& servers = R"([{"id":1,"address":"h","port":1,"flags":0}])",
                  const std::string& devices = "[]", const std::string& serverRules = "[]",
                  const std::string& head = R"("version":1,"nextServerId":2,"nextDeviceId":3)") {
  // Splices the parts in as raw text without checking them, which lets a test damage exactly one.
  // By default server 1 exists, nextServerId is 2 and nextDeviceId is 3, so an added device can
  // have an identifier of at most 2.
  return "{" + head + R"(,"servers":)" + servers + R"(,"devices":)" + devices +
         R"(,"policies":{"server":{"mode":1,"rules":)" + serverRules +
         R"(},"client":{"mode":0,"rules":[]}}})";
}

// The name goes in as raw JSON, so the caller brings the quotes, or passes an object such as
// {"hex":"ff41"} for bytes that are not UTF-8.
std::string RuleJson(const std::string& name) {
  return R"({"criteria":1,"vid":1,"pid":2,"class":3,"subclass":4,"protocol":5,"usbPort":"","serial":"","name":)" +
         name + "}";
}

TEST_F(StoreTest, TheShapeBuilderMakesALoadableFile) {
  // The table below relies on Valid() being accepted as it is.
  Write(
      FilePath(),
      Valid(
          R"([{"id":1,"address":"h","port":1,"flags":0}])",
          R"([{"id":2,"serverId":1,"busid":"1-1","vid":1,"pid":2,"serial":"","flags":0,"timeout":0}])",
          "[" + RuleJson(R"({"hex":"ff41"})") + "]"));
  Config c = Store(dir_).Load();
  ASSERT_EQ(c.policy[0].rules.size(), 1u);
  // Two hex digits make one byte: ff41 is 0xff and then 'A'. The literal is split because in one
  // piece the A would be taken as a further digit of the \xff escape.
  EXPECT_STREQ(c.policy[0].rules[0].name,
               "\xff"
               "A");
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].busid, "1-1");
}

// The same server entry is loaded under both versions: version 1 ignores "managed", version 2
// obeys it. In version 2 the value must be a JSON boolean, so 1 is refused rather than read as
// true.
TEST_F(StoreTest, MarksAreReadOnlyFromVersion2Files) {
  const std::string server = R"([{"id":1,"address":"h","port":1,"flags":0,"managed":true}])";
  Write(FilePath(), Valid(server));
  EXPECT_FALSE(Store(dir_).Load().servers[0].managed);
  Write(FilePath(), Valid(server, "[]", "[]", R"("version":2,"nextServerId":2,"nextDeviceId":3)"));
  EXPECT_TRUE(Store(dir_).Load().servers[0].managed);
  Write(FilePath(), Valid(R"([{"id":1,"address":"h","port":1,"flags":0,"managed":1}])", "[]", "[]",
                          R"("version":2,"nextServerId":2,"nextDeviceId":3)"));
  try {
    Store(dir_).Load();
    // Reached only if the load did not throw; without it a load that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "loaded";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("server 1: \"managed\" is not true or false"),
              std::string::npos)
        << e.what();
  }
}

// One damaged file: a label for the failure trace, its full text, and the words the error must
// contain.
struct BadFile {
  const char* what;
  std::string text;
  const char* reason;  // a part of the sentence that says what is wrong
};

TEST_F(StoreTest, ADamagedFileStopsTheLoadAndIsLeftAsItIs) {
  // Indices 0 to 65535 make 65536 rules, one more than allowed. The first gets no comma in front.
  std::string manyRules = "[";
  for (int i = 0; i < 65536; ++i) manyRules += (i ? "," : "") + RuleJson("\"\"");
  manyRules += "]";
  // Sound in itself, so it can fail only by its surroundings: without server 1 it is an orphan,
  // and listed twice it is a duplicate.
  const std::string dev =
      R"({"id":2,"serverId":1,"busid":"1-1","vid":1,"pid":2,"serial":"","flags":0,"timeout":0})";
  // Each text goes wrong in one place, so the reason found must be that one. Many sit right at a
  // limit: 256 bytes where 255 are allowed, vid 65536, or server identifier 2 while nextServerId
  // is also 2. The number 1e400 is beyond what a double can hold and is refused by the JSON
  // parser, before any check of the field.
  const BadFile cases[] = {
      {"empty", "", "not valid JSON"},
      {"cut short", Valid().substr(0, 40), "not valid JSON"},
      {"not JSON", "servers = 1", "not valid JSON"},
      {"a list", "[1,2]", "does not hold a JSON object"},
      {"no version", R"({"nextServerId":1})", "\"version\" is missing"},
      {"unknown version",
       Valid("[]", "[]", "[]", R"("version":3,"nextServerId":2,"nextDeviceId":3)"),
       "format version 3 is not one this varentad knows (1 or 2)"},
      {"version 0", Valid("[]", "[]", "[]", R"("version":0,"nextServerId":2,"nextDeviceId":3)"),
       "format version 0 is not one"},
      {"version as text",
       Valid("[]", "[]", "[]", R"("version":"1","nextServerId":2,"nextDeviceId":3)"),
       "\"version\" is not a whole number"},
      {"port out of range", Valid(R"([{"id":1,"address":"h","port":70000,"flags":0}])"),
       "\"port\" is 70000, out of range (1 to 65535)"},
      {"port 0", Valid(R"([{"id":1,"address":"h","port":0,"flags":0}])"), "\"port\" is 0"},
      {"negative flags", Valid(R"([{"id":1,"address":"h","port":1,"flags":-1}])"),
       "\"flags\" is not a whole number"},
      {"number past a double", Valid(R"([{"id":1e400,"address":"h","port":1,"flags":0}])"),
       "number overflow"},
      {"fractional id", Valid(R"([{"id":1.5,"address":"h","port":1,"flags":0}])"),
       "\"id\" is not a whole number"},
      {"address too long",
       Valid(R"([{"id":1,"address":")" + std::string(256, 'a') + R"(","port":1,"flags":0}])"),
       "address is 256 bytes long, more than the 255 allowed"},
      {"address empty", Valid(R"([{"id":1,"address":"","port":1,"flags":0}])"), "address is empty"},
      {"address with a zero byte", Valid(R"([{"id":1,"address":"a\u0000b","port":1,"flags":0}])"),
       "address holds a zero byte"},
      {"address missing", Valid(R"([{"id":1,"port":1,"flags":0}])"), "\"address\" is missing"},
      {"bad hex text", Valid(R"([{"id":1,"address":{"hex":"4g"},"port":1,"flags":0}])"),
       "\"address\" is not a text"},
      {"odd hex text", Valid(R"([{"id":1,"address":{"hex":"414"},"port":1,"flags":0}])"),
       "\"address\" is not a text"},
      {"duplicate server ids",
       Valid(
           R"([{"id":1,"address":"h","port":1,"flags":0},{"id":1,"address":"i","port":2,"flags":0}])"),
       "server 1 is listed twice"},
      {"nextServerId not above", Valid(R"([{"id":2,"address":"h","port":1,"flags":0}])"),
       "nextServerId 2 is not above its identifier"},
      {"server id 0", Valid(R"([{"id":0,"address":"h","port":1,"flags":0}])"), "\"id\" is 0"},
      {"device of no server", Valid("[]", "[" + dev + "]"), "its server 1 is not configured"},
      {"duplicate device ids",
       Valid(R"([{"id":1,"address":"h","port":1,"flags":0}])", "[" + dev + "," + dev + "]"),
       "device 2 is listed twice"},
      {"nextDeviceId not above",
       Valid(
           R"([{"id":1,"address":"h","port":1,"flags":0}])",
           R"([{"id":3,"serverId":1,"busid":"1-1","vid":1,"pid":2,"serial":"","flags":0,"timeout":0}])"),
       "nextDeviceId 3 is not above"},
      {"vid too big",
       Valid(
           R"([{"id":1,"address":"h","port":1,"flags":0}])",
           R"([{"id":2,"serverId":1,"busid":"1-1","vid":65536,"pid":2,"serial":"","flags":0,"timeout":0}])"),
       "\"vid\" is 65536"},
      {"busid empty",
       Valid(
           R"([{"id":1,"address":"h","port":1,"flags":0}])",
           R"([{"id":2,"serverId":1,"busid":"","vid":1,"pid":2,"serial":"","flags":0,"timeout":0}])"),
       "busid is empty"},
      {"too many rules", Valid(R"([])", "[]", manyRules),
       "65536 rules, more than the 65535 allowed"},
      {"rule text too long",
       Valid("[]", "[]", "[" + RuleJson("\"" + std::string(256, 'x') + "\"") + "]"),
       "name is 256 bytes long"},
      {"rule not an object", Valid("[]", "[]", "[7]"), "server policy rule 1 is not an object"},
      {"policy mode 3",
       "{" +
           std::string(
               R"("version":1,"nextServerId":1,"nextDeviceId":1,"servers":[],"devices":[],)") +
           R"("policies":{"server":{"mode":3,"rules":[]},"client":{"mode":0,"rules":[]}}})",
       "\"mode\" is 3"},
      {"client policy missing",
       R"({"version":1,"nextServerId":1,"nextDeviceId":1,"servers":[],"devices":[],"policies":{"server":{"mode":0,"rules":[]}}})",
       "\"client\" is missing"},
      {"servers not a list", Valid("{}"), "\"servers\" is not a list"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    Write(FilePath(), c.text);
    // Taken after the write, as the reference for the modification time after the refused load.
    struct stat before;
    ASSERT_EQ(stat(FilePath().c_str(), &before), 0);
    try {
      Store(dir_).Load();
      ADD_FAILURE() << "loaded";
    } catch (const StoreError& e) {
      std::string msg = e.what();
      // The sentence must name the file as well as the reason, since it is what tells an
      // administrator which file to look at.
      EXPECT_NE(msg.find("The state file " + FilePath() + " cannot be used: "), std::string::npos)
          << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    struct stat after;
    ASSERT_EQ(stat(FilePath().c_str(), &after), 0);
    EXPECT_EQ(Read(FilePath()), c.text);
    // A rewrite with identical bytes would pass the comparison of the text, so the modification
    // time is compared too, down to the nanosecond.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST_F(StoreTest, NoPrefixOfAWrittenFileLoads) {
  // What a torn write would leave, had the file been written in place: every
  // cut short of the closing brace is refused, none loads half a configuration.
  Store(dir_).Save(Sample());
  const std::string whole = Read(FilePath());
  // The loop's bound rests on this ending: the last two bytes are the closing brace and a newline.
  ASSERT_EQ(whole.substr(whole.size() - 2), "}\n");
  // The longest cut leaves out both the brace and the newline. For a text of 100 bytes n runs from
  // 0 to 98, and the prefix of 98 bytes ends just before the brace.
  for (size_t n = 0; n + 1 < whole.size(); ++n) {
    Write(FilePath(), whole.substr(0, n));
    EXPECT_THROW(Store(dir_).Load(), StoreError) << "cut at " << n;
  }
  // Only the newline is missing now, so the JSON is complete and loads.
  Write(FilePath(), whole.substr(0, whole.size() - 1));
  ExpectSame(Store(dir_).Load(), Sample());
}

TEST_F(StoreTest, AFileThatCannotBeReadStopsTheLoad) {
  fs::create_directory(FilePath());  // opens, but reads fail
  try {
    Store(dir_).Load();
    ADD_FAILURE() << "loaded";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
  }
}

// The leftover is cut off in mid-word and could not be parsed. The load takes config.json and
// deletes the leftover, so the directory is clean before any new save.
TEST_F(StoreTest, AHalfWrittenNewFileFromACrashIsIgnoredAndRemoved) {
  Store(dir_).Save(Sample());
  Write(FilePath() + ".new", "{\"version\":1,\"serv");
  ExpectSame(Store(dir_).Load(), Sample());
  EXPECT_EQ(Files(), std::vector<std::string>{"config.json"});
}

// Save applies the same rules as Load and does so before touching the disk; otherwise the service
// could write a file that it refuses at its next start.
TEST_F(StoreTest, AConfigurationTheLoadWouldRefuseIsNotWritten) {
  Store store(dir_);
  store.Save(Sample());
  const std::string before = Read(FilePath());

  Config tooMany = Sample();
  // One rule over the limit of 65535, padded with blank rules.
  tooMany.policy[kPolicyClientSide].rules.resize(65536, Rule(0, 0, "", "", ""));
  Config unterminated = Sample();
  // Fills the whole field, so no zero ends the text; reading it as a C string would run on into
  // the next field.
  memset(unterminated.policy[0].rules[0].serial, 'x', 256);
  Config duplicate = Sample();
  duplicate.servers.push_back(duplicate.servers[0]);
  Config stale = Sample();
  // Device 8 is in the sample, so a next identifier of 8 would be given out twice.
  stale.nextDeviceId = 8;
  Config orphan = Sample();
  // The sample has servers 1 to 4 and no 7.
  orphan.devices[0].serverId = 7;
  Config badMode = Sample();
  badMode.policy[1].mode = 7;
  const std::pair<const char*, Config> cases[] = {
      {"65536 rules", tooMany},       {"has no end within 256 bytes", unterminated},
      {"is listed twice", duplicate}, {"nextDeviceId 8 is not above", stale},
      {"is not configured", orphan},  {"mode 7", badMode},
  };
  // One store serves all the cases, so each refusal must also leave it fit for the next save.
  for (const auto& [reason, config] : cases) {
    SCOPED_TRACE(reason);
    try {
      store.Save(config);
      ADD_FAILURE() << "saved";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(FilePath()), before);
    // No ".new" file either, though the refused saves got as far as the store.
    EXPECT_EQ(Files(), std::vector<std::string>{"config.json"});
  }
}

// The system's calls, but each step named fails once, in the order given,
// with EIO (ENOSPC for a write), the way a full or failing disk answers.
class FailingOps : public FileOps {
 public:
  explicit FailingOps(std::vector<std::string> steps) : steps_(std::move(steps)) {}
  explicit FailingOps(std::string step) : steps_{std::move(step)} {}

  // Tells the kind of open from its flags, and fails before the real call, so a failed open
  // creates nothing. The descriptors are kept because Fsync and Close get a bare number and must
  // know which file it means.
  int Open(const char* path, int flags, mode_t mode) override {
    bool dir = (flags & O_DIRECTORY) != 0;
    bool create = (flags & O_CREAT) != 0;
    if (Fails(dir ? "open directory" : create ? "open new file" : "open for reading")) return -1;
    int fd = FileOps::Open(path, flags, mode);
    if (dir) dirFd_ = fd;
    if (create) newFd_ = fd;
    return fd;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    return Fails("read") ? -1 : FileOps::Read(fd, buf, n);
  }
  // Fails in two calls. The first writes half of the first piece and reports that count, so for a
  // piece of 100 bytes 50 reach the file; the next call fails. The store must then clean up a file
  // that is really half written.
  ssize_t Writev(int fd, const iovec* pieces, int count) override {
    // The first call goes in part, so the failure comes mid-file.
    if (Next() == "write") {
      if (!wroteSome_) {
        wroteSome_ = true;
        return FileOps::Write(fd, pieces[0].iov_base, pieces[0].iov_len / 2);
      }
      Fails("write");
      // Has to come after Fails, which sets errno to EIO.
      errno = ENOSPC;
      return -1;
    }
    return FileOps::Writev(fd, pieces, count);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails("fchmod") ? -1 : FileOps::Fchmod(fd, mode);
  }
  int Fsync(int fd) override {
    if (Fails(fd == dirFd_ ? "fsync directory" : "fsync new file")) return -1;
    return FileOps::Fsync(fd);
  }
  // Closes for real before reporting the error, so the test leaks no descriptor. The descriptor is
  // compared first: Fails uses up its step, and must not do so for the close of another file.
  int Close(int fd) override {
    int r = FileOps::Close(fd);
    if (fd == newFd_ && Fails("close new file")) return -1;  // closed, but reports an error
    return r;
  }
  // Covers both the rename that installs a new file and one that puts the old file back; which of
  // them fails depends on the steps listed before "rename".
  int Rename(const char* from, const char* to) override {
    return Fails("rename") ? -1 : FileOps::Rename(from, to);
  }

  // True once each listed step has failed, which shows that the store really reached them.
  bool failedAll() const { return next_ == steps_.size(); }

 private:
  // Past the end this is an empty text, which matches none of the step names, so from then on
  // calls go through to the system.
  std::string Next() const { return next_ < steps_.size() ? steps_[next_] : std::string(); }
  // Only the step at the head of the list can fail, and failing moves on to the next. With "fsync
  // directory" before "rename", a rename passes untouched until the directory's flush has failed.
  bool Fails(const std::string& step) {
    if (step != Next()) return false;
    ++next_;
    errno = EIO;
    return true;
  }

  std::vector<std::string> steps_;
  size_t next_ = 0;
  bool wroteSome_ = false;
  // No descriptor is -1, so nothing matches until a file has been opened.
  int dirFd_ = -1;
  int newFd_ = -1;
};

// A configuration different from Sample(), large enough that a write takes
// several calls.
Config Changed() {
  Config next = Sample();
  // Takes identifier 5, the sample's next one, so nextServerId has to move on to 6 or the save
  // would be refused.
  next.servers.push_back({5, "added.example.org", 7575, 1});
  next.nextServerId = 6;
  // Keeps the sample's one rule and adds 1999 copies behind it.
  next.policy[kPolicyServerSide].rules.resize(2000, Rule(1, 2, "1-2", "s", "n"));
  return next;
}

TEST_F(StoreTest, AFailureAtEachStepOfASaveLeavesThePreviousFile) {
  struct Step {
    const char* step;
    const char* reason;
  };
  // In the order a save takes them. Up to the rename the old file is still in place and only the
  // new one has to go; after it the new file already has the name, so the old content must be
  // restored.
  const Step steps[] = {
      {"open new file", "creating the new file failed (Input/output error); the file keeps"},
      {"fchmod", "setting the new file's mode failed"},
      {"write", "writing the new file failed (No space left on device)"},
      {"fsync new file", "flushing the new file failed"},
      {"close new file", "closing the new file failed"},
      {"rename", "renaming the new file over the old failed"},
      // After the rename: the previous configuration is written back.
      {"open directory",
       "opening its directory to flush it failed (Input/output error); the previous "
       "configuration was put back"},
      {"fsync directory",
       "flushing its directory failed (Input/output error); the previous "
       "configuration was put back"},
  };
  // Putting the old file back must work whether the store has read it before or meets it for the
  // first time in this save.
  for (bool loadedFirst : {true, false}) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.step) + (loadedFirst ? ", after a load" : ", without a load"));
      // Each round ends with the changed configuration on disk, so the sample is written anew
      // through a store that does not fail.
      Store(dir_).Save(Sample());
      const std::string before = Read(FilePath());
      // A fresh one for each round, since a step is used up once it has failed.
      FailingOps ops(s.step);
      Store store(dir_, ops);
      if (loadedFirst) store.Load();
      try {
        store.Save(Changed());
        ADD_FAILURE() << "saved";
      } catch (const StoreError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("The configuration was not saved to " + FilePath() + ": "),
                  std::string::npos)
            << msg;
        EXPECT_NE(msg.find(s.reason), std::string::npos) << msg;
      }
      EXPECT_TRUE(ops.failedAll()) << "the step was reached";
      EXPECT_EQ(Files(), std::vector<std::string>{"config.json"}) << "no new file left behind";
      // Compared inside EXPECT_TRUE, so a failure prints the message and not two whole files.
      EXPECT_TRUE(Read(FilePath()) == before) << "the file changed";
      ExpectSame(Store(dir_).Load(), Sample());
      // The same store saves again once the disk answers.
      store.Save(Changed());
      ExpectSame(Store(dir_).Load(), Changed());
    }
  }
}

TEST_F(StoreTest, WhenPuttingThePreviousFileBackFailsTooTheErrorSaysSo) {
  Store(dir_).Save(Sample());
  // The save's own rename passes, because "fsync directory" is still first in the list. Once that
  // flush has failed "rename" is next, and it hits the attempt to put the old file back.
  FailingOps ops(std::vector<std::string>{"fsync directory", "rename"});
  Store store(dir_, ops);
  store.Load();
  try {
    store.Save(Changed());
    ADD_FAILURE() << "saved";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "The configuration may have been saved to " + FilePath() +
                  ": flushing its directory failed (Input/output error), and "
                  "the previous configuration could not be put back."),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(ops.failedAll());
  // Whole, though not the previous one.
  ExpectSame(Store(dir_).Load(), Changed());
  EXPECT_EQ(Files(), std::vector<std::string>{"config.json"});
}

// There is no earlier file to put back, so undoing the save means deleting the one just renamed
// into place. Otherwise a save reported as failed would be loaded at the next start.
TEST_F(StoreTest, AFailedDirectoryFlushOfTheFirstSaveRemovesTheFile) {
  FailingOps ops("fsync directory");
  Store store(dir_, ops);
  store.Load();
  EXPECT_THROW(store.Save(Sample()), StoreError);
  EXPECT_TRUE(Files().empty());
}

// Here the file never got its name; what must go is the ".new" file.
TEST_F(StoreTest, AFailedFirstSaveLeavesNoFile) {
  FailingOps ops("rename");
  EXPECT_THROW(Store(dir_, ops).Save(Sample()), StoreError);
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Store(dir_).Load().servers.empty());
}

TEST_F(StoreTest, ReadFailuresStopTheLoad) {
  Store(dir_).Save(Sample());
  // The two ways reading can fail: the file does not open, or it opens and the read fails. Neither
  // may pass for a missing file, which would load as an empty configuration.
  for (const char* step : {"open for reading", "read"}) {
    SCOPED_TRACE(step);
    FailingOps ops(step);
    try {
      Store(dir_, ops).Load();
      ADD_FAILURE() << "loaded";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
    }
    ExpectSame(Store(dir_).Load(), Sample());
  }
}

// Opening for reading is denied, as for a service without the right to
// the file.
class DeniedOps : public FileOps {
 public:
  // Opens that create a file or open a directory pass; only a plain open of an existing file is
  // denied.
  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_DIRECTORY)) == 0) {
      errno = EACCES;
      return -1;
    }
    return FileOps::Open(path, flags, mode);
  }
};

TEST_F(StoreTest, TheLoadTellsLackOfPermissionFromADamagedFile) {
  Store(dir_).Save(Sample());
  DeniedOps denied;
  try {
    Store(dir_, denied).Load();
    ADD_FAILURE() << "loaded";
  } catch (const StoreError& e) {
    // error() carries the errno of a failed system call and is 0 when the content is at fault, so
    // a caller can tell the two apart without reading the message.
    EXPECT_EQ(e.error(), EACCES);
    EXPECT_NE(std::string(e.what()).find("(Permission denied). It was left as it is."),
              std::string::npos)
        << e.what();
  }
  Write(FilePath(), "{ damaged");
  try {
    Store(dir_).Load();
    ADD_FAILURE() << "loaded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.error(), 0);
  }
}

// Writes that take a few bytes at a time, and are interrupted now and then,
// as a pipe or a busy disk may answer.
class TrickleOps : public FileOps {
 public:
  // Every fifth call is interrupted and writes nothing; the others take at most 7 bytes of the
  // first piece. The store has to advance by the count returned, even within a piece, and repeat
  // an interrupted call.
  ssize_t Writev(int fd, const iovec* pieces, int) override {
    if (++calls_ % 5 == 0) {
      errno = EINTR;
      return -1;
    }
    return FileOps::Write(fd, pieces[0].iov_base, std::min<size_t>(pieces[0].iov_len, 7));
  }
  int calls_ = 0;
};

TEST_F(StoreTest, ShortAndInterruptedWritesStillWriteTheWholeFile) {
  TrickleOps ops;
  Store(dir_, ops).Save(Sample());
  // The sample holds three texts of 255 bytes; those 765 bytes alone take at least 110 writes of
  // 7. Fewer calls would mean the store went round this override.
  EXPECT_GT(ops.calls_, 100);
  ExpectSame(Store(dir_).Load(), Sample());
}

// The system's calls, except that the folder's flush fails while told to.
class FolderFlushSwitch : public FileOps {
 public:
  // Asks the system what the descriptor is instead of remembering opens. Unlike FailingOps it
  // fails each folder flush for as long as the switch is on.
  int Fsync(int fd) override {
    struct stat info;
    if (failFolder && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      errno = EIO;
      return -1;
    }
    return FileOps::Fsync(fd);
  }
  bool failFolder = false;
};

// The store writes each text into the buffer of one before: a shorter text
// after a longer one is written, and put back after a failure, as itself.
TEST_F(StoreTest, EachSaveWritesItsOwnTextWhateverCameBefore) {
  Config big = Sample();
  // The added devices take identifiers 9 to 208, and nextDeviceId ends at 209, above them all as a
  // save requires.
  for (uint32_t i = 0; i < 200; ++i)
    big.devices.push_back({big.nextDeviceId++, 1, "9-9", 1, 2, "", 0, 0});
  const Config small = Sample();
  // The store works through this very object, so the switch can be turned between saves; it must
  // outlive the store.
  FolderFlushSwitch ops;
  Store store(dir_, ops);
  store.Save(big);
  EXPECT_EQ(Read(FilePath()), EncodeConfig(big));
  // Short after long: a rest of the longer text at the end would make the file differ.
  store.Save(small);
  EXPECT_EQ(Read(FilePath()), EncodeConfig(small));
  ops.failFolder = true;
  EXPECT_THROW(store.Save(big), StoreError);
  // The failed save had the long text in hand; what is put back must be the short one, in full and
  // with nothing after it.
  EXPECT_EQ(Read(FilePath()), EncodeConfig(small));
  ops.failFolder = false;
  // The same save in its two halves: Prepare takes the configuration and Write puts it on disk.
  // The order long, then short is repeated for this path.
  store.Prepare(big);
  store.Write();
  EXPECT_EQ(Read(FilePath()), EncodeConfig(big));
  store.Prepare(small);
  store.Write();
  EXPECT_EQ(Read(FilePath()), EncodeConfig(small));
  ExpectSame(Store(dir_).Load(), small);
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  // Reading this directory opens a descriptor that is listed too. It is there in each count, so it
  // cancels out when two counts are compared.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

// A save keeps the file it made open, and the one it replaced until
// Release: never more than those two, and none once the store is gone.
TEST_F(StoreTest, AStoreHoldsAtMostTheFileAndTheOneItReplaced) {
  const size_t before = OpenDescriptors();
  {
    Store store(dir_);
    store.Load();
    for (int i = 0; i < 6; ++i) {
      // Alternates so that each save replaces a different file; the last, i = 5, writes the
      // sample.
      store.Save(i % 2 == 0 ? Changed() : Sample());
      EXPECT_LE(OpenDescriptors(), before + 2) << i;
    }
    store.Release();
    // The replaced file is let go and the current one stays open.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    // A second Release finds nothing more to let go and must not close the current file.
    store.Release();
    EXPECT_EQ(OpenDescriptors(), before + 1);
    ExpectSame(Store(dir_).Load(), Sample());
    // A failure after the rename puts the previous file back; what is held
    // is then that one.
    FolderFlushSwitch ops;
    // A second store on the same directory while the first still holds its one file, so the counts
    // below include both stores.
    Store failing(dir_, ops);
    failing.Save(Changed());
    ops.failFolder = true;
    EXPECT_THROW(failing.Save(Sample()), StoreError);
    failing.Release();
    // One descriptor for each store: the failed save must not leave its own file open in addition.
    EXPECT_EQ(OpenDescriptors(), before + 2);
    ExpectSame(Store(dir_).Load(), Changed());
  }
  // Both stores are gone, and with them the files they held.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(StoreTest, SavesFromManyThreadsLeaveOneOfThemWhole) {
  Store store(dir_);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([&store, t] {
      for (uint32_t i = 0; i < 20; ++i) {
        Config c = Sample();
        // Marks each save with its thread and round: thread 3 in round 7 writes 307.
        c.servers[0].flags = t * 100 + i;
        store.Save(c);
      }
    });
  for (auto& th : threads) th.join();
  Config c = store.Load();
  // The save that came last of all was also the last of its own thread, so its round is 19, as in
  // 319 for thread 3. Another remainder would mean that an older save overwrote a newer one.
  EXPECT_EQ(c.servers[0].flags % 100, 19u) << "the last save of some thread";
  EXPECT_EQ(Files(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace varentad
