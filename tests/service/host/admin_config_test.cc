// The administrator's configuration files: how the files fold together,
// each key's values, the rule lines, and FILE:LINE: reason for each fault.
#include "service/host/admin_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace varentad {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes the servers in their stored order, each followed by a blank, so one comparison covers
// order, spelling, port and the auto-connect flag. Expected strings therefore end in a blank as
// well.
std::string ServerList(const AdminConfig& c) {
  std::string out;
  for (const ManagedServer& s : c.servers) {
    out += s.address + ":" + std::to_string(s.port) + (s.autoConnect ? "+auto" : "") + " ";
  }
  return out;
}

// Files apply in the order given. A single-valued key is replaced by a later file (poll 5 becomes
// 9) and otherwise kept (group stays staff, mode stays allow), while rules pile up in file order
// instead of replacing each other.
TEST(AdminConfigTest, LaterFilesAddAndReplace) {
  const AdminConfigRead r = ParseAdminConfig({
      {"/e/varentad.conf",
       "[service]\npoll = 5\ngroup = staff\n\n"
       "[server \"a.example:3240\"]\nauto-connect = yes\n"
       "[server \"192.0.2.7:3241\"]\n"
       "[policy]\nmode = allow\nrule = vid=046d\n"},
      {"/e/varentad.conf.d/10-site.conf",
       "[service]\npoll = 9\nlog-level = debug\n"
       // The same server: host names ignore case.
       "[server \"A.Example:3240\"]\nauto-connect = no\n"
       "[server \"b.example:3240\"]\nauto-connect = yes\n"
       "[policy]\nrule = class=08 name=\"USB sticks\"\n"},
  });
  ASSERT_TRUE(r.ok) << r.error;
  const AdminConfig& c = r.config;
  EXPECT_TRUE(c.hasPoll);
  EXPECT_EQ(c.pollSeconds, 9u);
  EXPECT_TRUE(c.hasGroup);
  EXPECT_EQ(c.group, "staff");
  EXPECT_TRUE(c.hasLogLevel);
  EXPECT_EQ(c.logLevel, LogLevel::kDebug);
  // The repeated server is merged into its first entry: it keeps its place and its first spelling,
  // and the later auto-connect = no takes away the flag. Only b.example is new, so it goes to the
  // end.
  EXPECT_EQ(ServerList(c), "a.example:3240 192.0.2.7:3241 b.example:3240+auto ");
  EXPECT_TRUE(c.policyManaged);
  EXPECT_EQ(c.policyMode, kPolicyAllow);
  ASSERT_EQ(c.rules.size(), 2u);
  // Without name= a rule is named after its criteria, with the hex digits in upper case whatever
  // the file used.
  EXPECT_STREQ(c.rules[0].name, "VendorID: 046D");
  EXPECT_STREQ(c.rules[1].name, "USB sticks");
  EXPECT_EQ(uint32_t{c.rules[1].criteria}, kCriterionClass);  // packed: copy out
  EXPECT_EQ(int{c.rules[1].usbClass}, 8);
}

// 44 characters, the last one padding. The other 43 carry 258 bits, two more than the 256 of a
// SHA-256 digest, and those two spare bits must be zero.
constexpr const char* kPin = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// Prints unset keys as empty values too, so a comparison also catches a key that was filled in
// when it should not have been.
std::string TlsOf(const ManagedServer& s) {
  const ServerTls& t = s.tls;
  return std::string(t.enabled ? "tls" : "plain") + " ca=" + t.caFile + " pin=" + t.pinSha256 +
         " cert=" + t.certFile + " key=" + t.keyFile;
}

// The keys of a server are judged after all files are folded, not file by file: a certificate in
// one file and its key in the next make a valid pair. The paths need not exist, because
// ParseAdminConfig does not look at the files they name.
TEST(AdminConfigTest, TlsEntriesThatAreGood) {
  const std::string pin = kPin;
  const struct {
    Files files;
    std::string want;  // the one server's TLS keys
  } cases[] = {
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls-ca = /etc/ca.pem\n"}},
       "tls ca=/etc/ca.pem pin= cert= key="},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls-pin-sha256 = " + pin + "\n"}},
       "tls ca= pin=" + pin + " cert= key="},
      // Both: the chain and the pin must hold.
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls-ca = /c\ntls-pin-sha256 = " + pin +
                          "\ntls-cert = /a.pem\ntls-key = /a.key\n"}},
       "tls ca=/c pin=" + pin + " cert=/a.pem key=/a.key"},
      // Written down but switched off: nothing is required of the rest.
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = no\ntls-cert = /a.pem\ntls-key = /a.key\n"}},
       "plain ca= pin= cert=/a.pem key=/a.key"},
      {{{"/e/a.conf", "[server \"h:1\"]\n"}}, "plain ca= pin= cert= key="},
      // A later file adds what the earlier one lacks, and replaces what
      // it gave; the same server by its host in other case.
      {{{"/e/a.conf", "[server \"H:1\"]\ntls = yes\ntls-cert = /a.pem\n"},
        {"/e/b.conf", "[server \"h:1\"]\ntls-key = /a.key\ntls-ca = /c\n"}},
       "tls ca=/c pin= cert=/a.pem key=/a.key"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls-ca = /c\n"},
        {"/e/b.conf", "[server \"h:1\"]\ntls = no\n"}},
       "plain ca=/c pin= cert= key="},
  };
  for (const auto& c : cases) {
    const AdminConfigRead r = ParseAdminConfig(c.files);
    ASSERT_TRUE(r.ok) << r.error;
    // Still one server where two files describe it, since the second section extends the first.
    ASSERT_EQ(r.config.servers.size(), 1u);
    // On failure this shows the text of the last file only, which for the two-file cases is not
    // the whole input.
    EXPECT_EQ(TlsOf(r.config.servers[0]), c.want) << c.files.back().second;
  }
}

// A fault in how keys fit together is reported at the key that makes the demand: the file and line
// of tls = yes, or of the tls-cert or tls-key that lacks its partner. The pairing and the form of
// each value are checked even in a section that has no tls line.
TEST(AdminConfigTest, TlsEntriesThatAreNot) {
  const std::string pin = kPin;
  const struct {
    Files files;
    // The whole message, compared exactly, so a change of wording in the parser has to be made
    // here as well.
    std::string error;
  } cases[] = {
      {{{"/e/a.conf", "[server \"h:1\"]\n\ntls = yes\n"}},
       "/e/a.conf:3: tls = yes needs tls-ca or tls-pin-sha256 to verify the server"},
      // A later file that switches TLS on needs what verifies it too.
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = no\n"},
        {"/e/b.conf", "[server \"h:1\"]\ntls = yes\n"}},
       "/e/b.conf:2: tls = yes needs tls-ca or tls-pin-sha256 to verify the server"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls-ca = /c\ntls-cert = /a.pem\n"}},
       "/e/a.conf:4: tls-cert needs tls-key in the same server"},
      {{{"/e/a.conf",
         "[server \"h:1\"]\ntls = yes\ntls-pin-sha256 = " + pin + "\ntls-key = /a.key\n"}},
       "/e/a.conf:4: tls-key needs tls-cert in the same server"},
      // Another server's key does not complete this one's.
      {{{"/e/a.conf", "[server \"h:1\"]\ntls-cert = /a.pem\n[server \"h:2\"]\ntls-key = /a.key\n"}},
       "/e/a.conf:2: tls-cert needs tls-key in the same server"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = on\n"}},
       "/e/a.conf:2: tls: 'on' is neither yes nor no"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls-ca = ca.pem\n"}},
       "/e/a.conf:2: tls-ca: 'ca.pem' is not an absolute path"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls-cert = ./a.pem\n"}},
       "/e/a.conf:2: tls-cert: './a.pem' is not an absolute path"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls-key =\n"}},
       "/e/a.conf:2: tls-key: '' is not an absolute path"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls-pin-sha256 = sha256//" + pin + "\n"}},
       "/e/a.conf:2: tls-pin-sha256: 'sha256//" + pin + "' is not the base64 of a SHA-256 digest"},
      // 31 bytes, 33 bytes, padding bits set, a character outside base64.
      {{{"/e/a.conf",
         "[server \"h:1\"]\ntls-pin-sha256 = 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuA==\n"}},
       "/e/a.conf:2: tls-pin-sha256: '47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuA==' is not the "
       "base64 "
       "of a SHA-256 digest"},
      {{{"/e/a.conf",
         "[server \"h:1\"]\ntls-pin-sha256 = 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFUA\n"}},
       "/e/a.conf:2: tls-pin-sha256: '47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFUA' is not the "
       "base64 "
       "of a SHA-256 digest"},
      {{{"/e/a.conf",
         "[server \"h:1\"]\ntls-pin-sha256 = 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=\n"}},
       "/e/a.conf:2: tls-pin-sha256: '47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=' is not the "
       "base64 "
       "of a SHA-256 digest"},
      {{{"/e/a.conf",
         "[server \"h:1\"]\ntls-pin-sha256 = 47DEQpj8HBSa-_TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n"}},
       "/e/a.conf:2: tls-pin-sha256: '47DEQpj8HBSa-_TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' is not the "
       "base64 "
       "of a SHA-256 digest"},
      {{{"/e/a.conf", "[server \"h:1\"]\ntls = yes\ntls = no\n"}},
       "/e/a.conf:3: key 'tls' is given twice in this section"},
  };
  for (const auto& c : cases) {
    const AdminConfigRead r = ParseAdminConfig(c.files);
    EXPECT_FALSE(r.ok) << c.files.back().second;
    EXPECT_EQ(r.error, c.error);
    // A failed read hands back no servers, not even those that were parsed before the fault.
    EXPECT_TRUE(r.config.servers.empty());
  }
}

// The has flags tell a key that was not given from one set to its default value, so a caller can
// leave alone what no file mentions.
TEST(AdminConfigTest, NoFileOrEmptyFilesManageNothing) {
  for (const Files& files : {Files{}, Files{{"/e/varentad.conf", "# nothing yet\n"}}}) {
    const AdminConfigRead r = ParseAdminConfig(files);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.config.hasPoll || r.config.hasGroup || r.config.hasLogLevel);
    EXPECT_TRUE(r.config.servers.empty());
    EXPECT_FALSE(r.config.policyManaged);
  }
  // An empty [policy] manages the policy: no rules, no mode.
  const AdminConfigRead r = ParseAdminConfig({{"/e/varentad.conf", "[policy]\n"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.config.policyManaged);
  // The section header alone takes over the policy, and the mode is then kPolicyDisable, unlike
  // the case above where policyManaged stays false.
  EXPECT_EQ(r.config.policyMode, kPolicyDisable);
  EXPECT_TRUE(r.config.rules.empty());
}

// Each pair is a file's text and the full message expected for it. Numbers are read strictly: a
// trailing letter (2s), a leading plus (+1) and values just outside the range (0, 65536) are
// refused. A section may be repeated across files, where it is merged, but not within one file.
TEST(AdminConfigTest, FaultsNameFileLineAndReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"[colour]\n", "/e/f.conf:1: unknown section [colour]"},
      {"[service]\ncolour = red\n", "/e/f.conf:2: unknown key 'colour' in [service]"},
      {"[service]\npoll = 2\npoll = 3\n", "/e/f.conf:3: key 'poll' is given twice in this section"},
      {"[service]\npoll = 0\n",
       "/e/f.conf:2: poll: '0' is not a number of seconds from 1 to 86400"},
      {"[service]\npoll = 2s\n",
       "/e/f.conf:2: poll: '2s' is not a number of seconds from 1 to 86400"},
      {"[service]\ngroup =\n", "/e/f.conf:2: group: '' is not a group name"},
      {"[service]\nlog-level = loud\n",
       "/e/f.conf:2: log-level: 'loud' is not one of err, warning, notice, info, debug"},
      {"[service \"x\"]\n", "/e/f.conf:1: section [service] takes no quoted name"},
      {"[server]\n", "/e/f.conf:1: a server section is written [server \"HOST:PORT\"]"},
      {"[server \"host\"]\n", "/e/f.conf:1: server \"host\" needs the form HOST:PORT"},
      {"[server \":3240\"]\n", "/e/f.conf:1: server \":3240\": the host must be 1 to 255 bytes"},
      {"[server \"h:0\"]\n",
       "/e/f.conf:1: server \"h:0\": the port must be a number from 1 to 65535"},
      {"[server \"h:65536\"]\n",
       "/e/f.conf:1: server \"h:65536\": the port must be a number from 1 to 65535"},
      {"[server \"h:+1\"]\n",
       "/e/f.conf:1: server \"h:+1\": the port must be a number from 1 to 65535"},
      // The address is split at its first colon, as -addserver splits it.
      {"[server \"::1:3240\"]\n",
       "/e/f.conf:1: server \"::1:3240\": the host must be 1 to 255 bytes"},
      {"[server \"a b:1\"]\n",
       "/e/f.conf:1: server \"a b:1\": the host may not hold blanks or control characters"},
      {"[server \"h:1\"]\nauto-connect = true\n",
       "/e/f.conf:2: auto-connect: 'true' is neither yes nor no"},
      {"[server \"h:1\"]\ntls-port = 1\n", "/e/f.conf:2: unknown key 'tls-port' in [server]"},
      {"[server \"h:1\"]\ntls = yes\n",
       "/e/f.conf:2: tls = yes needs tls-ca or tls-pin-sha256 to verify the server"},
      {"[server \"h:1\"]\n[server \"h:1\"]\n",
       "/e/f.conf:2: this section was already given at line 1 of this file"},
      {"[policy]\nmode = off\n", "/e/f.conf:2: mode: 'off' is not one of none, allow, deny"},
      {"[policy]\nrule =\n",
       "/e/f.conf:2: rule: a rule needs at least one of vid, pid, class, subclass, protocol, port, "
       "serial"},
      {"[policy]\nrule = vid=1\nrule = colour=red\n",
       "/e/f.conf:3: rule: unknown criterion 'colour'"},
      {"[service\n", "/e/f.conf:1: a section header must end with ']'"},
  };
  for (const auto& c : cases) {
    // The faulty file comes second, after a good one that sets poll. This shows that lines are
    // counted per file and that the message names the right one. It also gives the hasPoll check
    // below something to lose.
    const AdminConfigRead r =
        ParseAdminConfig({{"/e/good.conf", "[service]\npoll = 3\n"}, {"/e/f.conf", c.first}});
    EXPECT_FALSE(r.ok) << c.first;
    EXPECT_EQ(r.error, c.second);
    // Nothing of a configuration with a fault is taken, the good files' part included.
    EXPECT_FALSE(r.config.hasPoll) << c.first;
  }
}

// Covers the text after "rule =" on its own: blanks and tabs between criteria, quoted values with
// an escaped quote, and the name built from the criteria if none is given. Made names pad hex to
// full width, so class=3 becomes "Class: 03".
TEST(AdminConfigTest, RuleLinesMeanWhatAddruleMeans) {
  struct Case {
    std::string line;
    // The exact set of criterion bits. name= sets none of them, as it only labels the rule.
    uint32_t criteria;
    std::string name;
  };
  const Case cases[] = {
      {"vid=046d pid=C52B", kCriterionVid | kCriterionPid, "VendorID: 046D ProductID: C52B"},
      {"class=3 subclass=1 protocol=2", kCriterionClass | kCriterionSubclass | kCriterionProtocol,
       "Class: 03 SubClass: 01 Protocol: 02"},
      {"  port=1-1.2\tserial=\"A B\\\"C\" ", kCriterionUsbPort | kCriterionSerial,
       "USB Port: 1-1.2 Serial: A B\"C"},
      {"name=Keyboards vid=1", kCriterionVid, "Keyboards"},
      {"name=\"Two words\" serial=x", kCriterionSerial, "Two words"},
  };
  for (const Case& c : cases) {
    // A fresh rule for each line, so nothing left from the case before can make this one pass.
    PolicyRule rule;
    std::string why;
    ASSERT_TRUE(ParseRuleLine(c.line, &rule, &why)) << c.line << ": " << why;
    EXPECT_EQ(rule.criteria, c.criteria) << c.line;
    EXPECT_EQ(std::string(rule.name), c.name) << c.line;
  }
  PolicyRule rule;
  std::string why;
  // The digits are hexadecimal without a prefix, in either case: c52b gives 0xc52b and FF gives
  // 0xff.
  ASSERT_TRUE(ParseRuleLine("vid=046d pid=c52b class=FF", &rule, &why));
  EXPECT_EQ(rule.vid, 0x046d);
  EXPECT_EQ(rule.pid, 0xc52b);
  EXPECT_EQ(rule.usbClass, 0xff);

  // Criteria build on each other: pid needs vid, protocol needs subclass, and subclass needs
  // class. In the last case port and serial have 200 bytes each, and serial at least is within its
  // own limit, but the name made from both would pass 255 bytes.
  const std::pair<std::string, std::string> bad[] = {
      {"pid=1", "pid needs vid"},
      {"subclass=1", "subclass needs class"},
      {"class=1 protocol=1", "protocol needs subclass"},
      {"vid=12345", "vid=12345 is not 1 to 4 hex digits"},
      {"class=100", "class=100 is not 1 to 2 hex digits"},
      {"vid=0x12", "vid=0x12 is not 1 to 4 hex digits"},
      {"vid=", "vid= is not 1 to 4 hex digits"},
      {"vid=1 vid=2", "vid is given twice"},
      {"name=only",
       "a rule needs at least one of vid, pid, class, subclass, protocol, port, serial"},
      {"vid", "'vid' is not criterion=value"},
      {"serial=\"open", "the value of serial has no closing '\"'"},
      {"serial=\"a\"b", "a blank must follow the quoted value of serial"},
      {"serial=", "serial must be 1 to 255 bytes"},
      {"serial=" + std::string(256, 's'), "serial must be 1 to 255 bytes"},
      {"port=" + std::string(200, 'p') + " serial=" + std::string(200, 's'),
       "the name made from the criteria is longer than 255 bytes: give name="},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(ParseRuleLine(b.first, &rule, &why)) << b.first;
    EXPECT_EQ(why, b.second);
  }
}

// Gives each test an empty folder of its own under /tmp, for the functions that list and read real
// files. The tests pass dir_ as the configuration folder.
class AdminConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/varenta-conf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs even if SetUp failed; dir_ is then still empty and rm gets no path. The path goes to the
  // shell unquoted, which works because the pattern holds no blanks or special characters.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Replaces the file if it exists. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the next call reads it. It creates no folders:
  // varentad.conf.d must be made first.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

TEST_F(AdminConfigDirTest, TheMainFileThenDropInsInNameOrder) {
  ASSERT_EQ(::mkdir((dir_ + "/varentad.conf.d").c_str(), 0755), 0);
  Write("varentad.conf", "[service]\npoll = 1\n");
  // Written before 10-a.conf, so the order of creation differs from the order by name that is
  // expected below.
  Write("varentad.conf.d/20-b.conf", "[service]\npoll = 20\n");
  Write("varentad.conf.d/10-a.conf", "[service]\npoll = 10\ngroup = a\n");
  // Neither counts: an editor's backup and a hidden file.
  Write("varentad.conf.d/30-c.conf~", "[service]\npoll = 30\n");
  Write("varentad.conf.d/.40.conf", "[service]\npoll = 40\n");
  std::vector<std::string> paths;
  ASSERT_TRUE(ListAdminConfigFiles(dir_, &paths).ok);
  EXPECT_EQ(paths,
            (std::vector<std::string>{dir_ + "/varentad.conf", dir_ + "/varentad.conf.d/10-a.conf",
                                      dir_ + "/varentad.conf.d/20-b.conf"}));
  const AdminConfigRead r = ReadAdminConfig(dir_);
  ASSERT_TRUE(r.ok) << r.error;
  // poll goes from 1 to 10 to 20, the last file winning. A value of 30 or 40 would mean that one
  // of the ignored files was read.
  EXPECT_EQ(r.config.pollSeconds, 20u);
  EXPECT_EQ(r.config.group, "a");

  Write("varentad.conf.d/15-bad.conf", "[service]\n\npoll = never\n");
  EXPECT_EQ(ReadAdminConfig(dir_).error, dir_ +
                                             "/varentad.conf.d/15-bad.conf:3: poll: 'never' is not "
                                             "a number of seconds from 1 to 86400");
}

TEST_F(AdminConfigDirTest, AMissingFolderIsNoFileButAnUnreadableFileIsAFault) {
  const AdminConfigRead missing = ReadAdminConfig(dir_ + "/absent");
  ASSERT_TRUE(missing.ok) << missing.error;
  EXPECT_TRUE(missing.config.servers.empty());
  // The folder exists here but holds no file, which is just as acceptable as no folder at all.
  EXPECT_TRUE(ReadAdminConfig(dir_).ok);

  // A folder in the place of the main file: something with that name is there, so it is reported,
  // not treated as missing.
  ASSERT_EQ(::mkdir((dir_ + "/varentad.conf").c_str(), 0755), 0);
  EXPECT_EQ(ReadAdminConfig(dir_).error, dir_ + "/varentad.conf: is not a regular file");
}

// Reading from a folder adds checks that parsing alone does not make: the files named for TLS must
// exist, be regular files and, for the key, be closed to other readers. Their content is not
// examined at this stage, as the single letter written here passes.
TEST_F(AdminConfigDirTest, TlsFilesAreLookedAtWhenRead) {
  Write("ca.pem", "x");
  Write("c.pem", "x");
  Write("c.key", "x");
  ASSERT_EQ(::mkdir((dir_ + "/dir.pem").c_str(), 0755), 0);
  const std::string server = "[server \"h:1\"]\ntls = yes\ntls-ca = " + dir_ + "/ca.pem\n";
  const std::string client = "tls-cert = " + dir_ + "/c.pem\ntls-key = " + dir_ + "/c.key\n";
  const struct {
    // Mode given to c.key before the read. What counts are the read bits for group (040) and
    // others (004): 0640 and 0604 each have one of them, while 0602 has only a write bit for
    // others.
    unsigned keyMode;
    std::string text;
    std::string error;  // after the path of varentad.conf; empty: good
  } cases[] = {
      {0600, server + client, ""},
      {0400, server + client, ""},
      // Group or others may write but not read: no secret is out.
      {0602, server + client, ""},
      {0640, server + client,
       ":5: tls-key: " + dir_ +
           "/c.key is readable by group or others (mode 0640); make it "
           "readable by its owner only (chmod 0600)"},
      {0604, server + client,
       ":5: tls-key: " + dir_ +
           "/c.key is readable by group or others (mode 0604); make it "
           "readable by its owner only (chmod 0600)"},
      // TLS off: the files are not used, so not looked at.
      {0644, "[server \"h:1\"]\ntls = no\n" + client, ""},
      {0600, "[server \"h:1\"]\ntls = yes\ntls-ca = " + dir_ + "/none.pem\n",
       ":3: tls-ca: " + dir_ + "/none.pem cannot be read: No such file or directory"},
      {0600, "[server \"h:1\"]\ntls = yes\ntls-ca = " + dir_ + "/dir.pem\n",
       ":3: tls-ca: " + dir_ + "/dir.pem is not a regular file"},
      {0600, server + "tls-cert = " + dir_ + "/none.pem\ntls-key = " + dir_ + "/c.key\n",
       ":4: tls-cert: " + dir_ + "/none.pem cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Set anew for every case, since the file is shared and would keep the mode of the case
    // before. The loop rewrites only varentad.conf, so an owner without write permission (0400)
    // does no harm.
    ASSERT_EQ(::chmod((dir_ + "/c.key").c_str(), c.keyMode), 0);
    Write("varentad.conf", c.text);
    const AdminConfigRead r = ReadAdminConfig(dir_);
    EXPECT_EQ(r.ok, c.error.empty()) << c.text;
    // A good case must leave the error empty, and a bad one must begin with the path of the file
    // that names the TLS file, not with the TLS file itself.
    EXPECT_EQ(r.error, c.error.empty() ? "" : dir_ + "/varentad.conf" + c.error);
  }
}

}  // namespace
}  // namespace varentad
