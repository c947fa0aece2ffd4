/*
 * Tests how the front end lists, loads, adds, removes and switches the mode of device policy
 * rules, with the ApiDouble standing in for the service. A change is a cycle: the whole list is
 * read, altered in memory and written back with its mode in one ApiSetClientPolicy call. The tests
 * therefore look at the double's rules and mode, at its recorded calls and at the last error code.
 * Many of them also require that no write happens when input is refused, a read fails or nothing
 * matches, since a write replaces the complete list. The double is shared, so the fixture resets
 * it before each test.
 */
#include "frontend/policy_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/console.h"
#include "frontend/record_text.h"
#include "tests/frontend/api_double.h"

namespace {

// Ends with an empty line, so what follows starts on a fresh line. An empty list adds just one
// newline between this and kTail.
const std::string kHead =
    "\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
    "List of Device Policy\n\n";
const std::string kTail = "===================== ======================= ===================\n";

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Reset(); }
  // Captures one listing and checks on the way that nothing went to standard error, so the callers
  // need to compare only the returned text.
  std::string PrintList() {
    ConsoleCapture capture;
    PrintPolicyList();
    EXPECT_EQ(capture.err, "");
    return capture.out;
  }
  int Writes() const {
    int writes = 0;
    // The double records a call as its name followed by its arguments. rfind with position 0 is a
    // prefix test, so the mode and size behind the name do not matter, and each match adds 1. A
    // write that the double answers with failure is counted as well.
    for (const std::string& call : api.calls) writes += call.rfind("ApiSetClientPolicy", 0) == 0;
    return writes;
  }
  // A reference to the one shared double, not a copy: rules set here are what the functions under
  // test will read.
  ApiDouble& api = ApiDouble::Get();
};

// Builds criteria in which -1 or an empty text means "not given"; 0 is an ordinary number. Mind
// the order of the texts: the serial comes before the port here, while MakeRule takes the port
// before the serial.
RuleCriteria Criteria(int32_t vid, int32_t pid, int32_t usbClass = -1, int32_t usbSubclass = -1,
                      int32_t usbProtocol = -1, const std::string& serial = "",
                      const std::string& usbPort = "") {
  RuleCriteria c;
  c.vid = vid;
  c.pid = pid;
  c.usbClass = usbClass;
  c.usbSubclass = usbSubclass;
  c.usbProtocol = usbProtocol;
  c.serial = serial;
  c.usbPort = usbPort;
  return c;
}

RuleCriteria SerialOnly(const std::string& serial) { return Criteria(-1, -1, -1, -1, -1, serial); }

// ---- Listing ---------------------------------------------------------------

TEST_F(PolicyTest, EmptyListShowsNoMode) {
  // The mode is set to allow on purpose: with no rules, the listing must leave out the allow/deny
  // sentence altogether.
  api.policyMode = kPolicyAllow;
  EXPECT_EQ(PrintList(), kHead + "\n" + kTail);
}

TEST_F(PolicyTest, UnreadableListPrintsAsEmpty) {
  api.clientRules = {MakeRule(0x01, 0x441, 0, 0, 0, 0, "", "", "r")};
  // The double does hold a rule, so the empty listing can come only from the failed read.
  // PrintList also confirms that no error text is printed.
  api.policyReadFails = true;
  EXPECT_EQ(PrintList(), kHead + "\n" + kTail);
}

// Mode 1 is the one value shown as "allow"; 0, 2 and even the undefined 7 give "deny". The rule
// has no numeric criteria, which leaves an empty line between its name and the port.
TEST_F(PolicyTest, ListingSaysAllowOnlyInModeOne) {
  api.clientRules = {MakeRule(0x40, 0, 0, 0, 0, 0, "2-1", "", "port rule")};
  const std::string rules = "   0: port rule\n\n      Usb-port: 2-1\n\n";
  const struct {
    uint8_t mode;
    const char* word;
  } rows[] = {{0, "deny"}, {1, "allow"}, {2, "deny"}, {7, "deny"}};
  for (const auto& row : rows) {
    api.policyMode = row.mode;
    EXPECT_EQ(PrintList(), kHead + "on USB Client " + row.word +
                               " connecting USB device that meet the rules of the list below "
                               "only:\n\n" +
                               rules + "\n" + kTail)
        << int(row.mode);
  }
}

// The criteria byte decides what is printed, not the contents of the fields: the last row fills
// every field but has no bit set, so only its number and empty name appear. The bits are 0x01 vid,
// 0x02 pid, 0x08 class, 0x10 subclass, 0x20 protocol, 0x40 port and 0x80 serial. Thus 0x81 prints
// vid and serial. Numbers are lower-case hex, padded to four digits for vid and pid and to two for
// the others.
TEST_F(PolicyTest, RuleLinesByCriteria) {
  const struct {
    PolicyRule rule;
    const char* expected;
  } rows[] = {
      {MakeRule(0x03, 0x441, 0x12, 0, 0, 0, "", "", "pair"),
       "   0: pair\n      Vid: 0441      Pid: 0012\t\n\n"},
      {MakeRule(0x38, 0, 0, 8, 6, 0x50, "", "", "class"),
       "   0: class\n      Class: 08\t      SubClass: 06\t      Protocol: 50\t\n\n"},
      {MakeRule(0xC0, 0, 0, 0, 0, 0, "1-4", "ABC", "texts"),
       "   0: texts\n\n      Serial: ABC      Usb-port: 1-4\n\n"},
      {MakeRule(0x81, 0xabcd, 0, 0, 0, 0, "", "S", "mixed"),
       "   0: mixed\n      Vid: abcd\n      Serial: S\n\n"},
      {MakeRule(0x00, 1, 2, 3, 4, 5, "p", "s", ""), "   0: \n\n\n"},
  };
  for (const auto& row : rows) {
    ConsoleCapture capture;
    PrintPolicyRules(&row.rule, 1);
    EXPECT_EQ(capture.out, row.expected);
  }
}

TEST_F(PolicyTest, RulesAreNumberedFromZero) {
  const PolicyRule rules[] = {MakeRule(0x01, 1, 0, 0, 0, 0, "", "", "a"),
                              MakeRule(0x01, 2, 0, 0, 0, 0, "", "", "b")};
  ConsoleCapture capture;
  PrintPolicyRules(rules, 2);
  EXPECT_EQ(capture.out, "   0: a\n      Vid: 0001\n\n   1: b\n      Vid: 0002\n\n");
}

// ---- Loading ---------------------------------------------------------------

TEST_F(PolicyTest, LoadWithSpareAddsOneZeroRecord) {
  api.policyMode = kPolicyDeny;
  api.clientRules = {MakeRule(0x01, 1, 0, 0, 0, 0, "", "", "a")};
  // Starts at 0, which differs from kPolicyDeny, so the check below proves that the load filled in
  // the mode.
  uint8_t mode = 0;
  const std::vector<PolicyRule> rules = LoadPolicyRules(&mode, true);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(mode, kPolicyDeny);
  EXPECT_EQ(RecordText(rules[0].name), "a");
  const PolicyRule zero = MakeRule(0, 0, 0, 0, 0, 0, "", "", "");
  // Compares the whole record and not just its criteria, so leftover bytes in any field of the
  // spare record would fail.
  EXPECT_EQ(std::memcmp(&rules[1], &zero, sizeof(zero)), 0);
}

TEST_F(PolicyTest, LoadOfEmptyListWithoutSpareGivesNothing) {
  uint8_t mode = 0;
  EXPECT_TRUE(LoadPolicyRules(&mode, false).empty());
  // The spare record is added even to an empty list, which gives the first rule added a place to
  // go.
  EXPECT_EQ(LoadPolicyRules(&mode, true).size(), 1u);
}

TEST_F(PolicyTest, ListThatGrewIsReadAgain) {
  api.clientRules = {MakeRule(0x01, 1, 0, 0, 0, 0, "", "", "a")};
  // Each growth makes one full read fail and adds a rule to the list. Two failed reads take the
  // list from one rule to three, and the third read succeeds.
  api.policyGrowths = 2;
  uint8_t mode = 0;
  const std::vector<PolicyRule> rules = LoadPolicyRules(&mode, false);
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_EQ(api.policyGrowths, 0);
}

// A list that grows on every read is given up after five full reads; the
// last read's failure (code 299) is what the caller then reports.
TEST_F(PolicyTest, ListThatNeverSettlesIsGivenUpAfterFiveReads) {
  api.clientRules = {MakeRule(0x01, 1, 0, 0, 0, 0, "", "", "a")};
  api.policyGrowths = 1000;
  uint8_t mode = 0;
  EXPECT_TRUE(LoadPolicyRules(&mode, false).empty());
  // Each attempt uses up one growth, so the drop from 1000 to 995 counts the reads.
  EXPECT_EQ(api.policyGrowths, 1000 - 5);
  EXPECT_EQ(api.lastCode, 299u);
  // Adding goes through the same limited loading: five more attempts, then failure without a
  // write.
  EXPECT_EQ(AddPolicyRule(Criteria(1, 2), ""), 0);
  EXPECT_EQ(api.policyGrowths, 1000 - 10);
  EXPECT_EQ(Writes(), 0);
  // Five reads are still enough for a list that settles on the last one.
  api.policyGrowths = 4;
  // Four growths spoil four reads and the fifth succeeds. The size is compared with the double's
  // list because the earlier attempts have already enlarged it.
  const std::vector<PolicyRule> rules = LoadPolicyRules(&mode, false);
  EXPECT_EQ(api.policyGrowths, 0);
  EXPECT_EQ(rules.size(), api.clientRules.size());
}

// Sizes near 4 GiB must not wrap to a buffer of one record.
TEST(RuleRecordsFor, CountsInSixtyFourBits) {
  // Sizes are rounded up to whole records of 779 bytes, so 780 bytes need two.
  EXPECT_EQ(RuleRecordsFor(0), 0u);
  EXPECT_EQ(RuleRecordsFor(1), 1u);
  EXPECT_EQ(RuleRecordsFor(779), 1u);
  EXPECT_EQ(RuleRecordsFor(780), 2u);
  // The product is 4294966644, which still fits in 32 bits. Rounding up by adding 778 in 32 bits
  // would wrap to 126 and give 0 records instead of 5513436.
  EXPECT_EQ(RuleRecordsFor(0x005420DCu * 779u), 0x005420DCu);
  EXPECT_EQ(RuleRecordsFor(UINT32_MAX), UINT32_MAX / 779u + 1);
}

// ---- Adding ----------------------------------------------------------------

TEST_F(PolicyTest, AddStoresCriteriaAndGeneratedName) {
  // The generated name lists the given criteria in a fixed order, with the port before the serial,
  // in upper-case hex. It uses the numbers as entered: 0x12345 appears in full although the vid
  // field cannot hold it. The full row has the bits 0xFB, which leaves just 0x04 unused.
  const struct {
    RuleCriteria criteria;
    uint32_t bits;
    const char* name;
  } rows[] = {
      {Criteria(0x441, 0x12), 0x03, "VendorID: 0441 ProductID: 0012"},
      {Criteria(-1, -1, 8), 0x08, "Class: 08"},
      {Criteria(0x12345, -1), 0x01, "VendorID: 12345"},
      {Criteria(1, 2, 3, 4, 5, "SN", "3-1"), 0xFB,
       "VendorID: 0001 ProductID: 0002 Class: 03 SubClass: 04 Protocol: 05 USB Port: 3-1 "
       "Serial: SN"},
      {Criteria(-1, -1, 0x1FF), 0x08, "Class: 1FF"},
  };
  for (const auto& row : rows) {
    api.Reset();
    ASSERT_NE(AddPolicyRule(row.criteria, ""), 0) << row.name;
    ASSERT_EQ(api.clientRules.size(), 1u);
    // EXPECT_EQ takes its arguments by reference; the unary plus hands it a promoted copy of the
    // value instead of the record's own field.
    EXPECT_EQ(+api.clientRules[0].criteria, row.bits);
    EXPECT_EQ(RecordText(api.clientRules[0].name), row.name);
  }
}

// Excess high bits are dropped without refusing the rule: vid and pid keep 16 bits, so 0x12345
// becomes 0x2345, and the class numbers keep 8, so 0x108 becomes 0x08.
TEST_F(PolicyTest, AddCutsNumbersToTheirFields) {
  ASSERT_NE(AddPolicyRule(Criteria(0x12345, 0x10012, 0x108, 0x206, 0x350), ""), 0);
  const PolicyRule& r = api.clientRules.at(0);
  EXPECT_EQ(+r.vid, 0x2345);
  EXPECT_EQ(+r.pid, 0x0012);
  EXPECT_EQ(+r.usbClass, 0x08);
  EXPECT_EQ(+r.usbSubclass, 0x06);
  EXPECT_EQ(+r.usbProtocol, 0x50);
  EXPECT_EQ(RecordText(r.usbPort), "");
  EXPECT_EQ(RecordText(r.serial), "");
}

TEST_F(PolicyTest, AddKeepsGivenNameModeAndEarlierRules) {
  api.policyMode = kPolicyAllow;
  const PolicyRule old = MakeRule(0x80, 0, 0, 0, 0, 0, "", "OLD", "old");
  api.clientRules = {old, old};  // duplicates are allowed
  ASSERT_NE(AddPolicyRule(Criteria(-1, -1, -1, -1, -1, "", "5-5"), "mine"), 0);
  ASSERT_EQ(api.clientRules.size(), 3u);
  EXPECT_EQ(RecordText(api.clientRules[0].name), "old");
  EXPECT_EQ(RecordText(api.clientRules[2].name), "mine");
  EXPECT_EQ(RecordText(api.clientRules[2].usbPort), "5-5");
  EXPECT_EQ(+api.clientRules[2].criteria, 0x40u);
  EXPECT_EQ(api.policyMode, kPolicyAllow);
  // The last call must be the write, carrying the unchanged mode 1 and all three records, 2337
  // bytes in total, because the two old rules have to be sent again.
  EXPECT_EQ(api.calls.back(), "ApiSetClientPolicy 1 " + std::to_string(3 * 779));
}

TEST_F(PolicyTest, AddRefusesIncompleteCriteriaWithoutWriting) {
  // Each row lacks the criterion that another depends on: pid without vid, subclass without class,
  // and protocol without subclass.
  const RuleCriteria rows[] = {Criteria(-1, 0x12), Criteria(-1, -1, -1, 6),
                               Criteria(-1, -1, 8, -1, 0x50)};
  for (const RuleCriteria& c : rows) {
    api.Reset();
    // A non-zero code is planted so that the 0 checked below must have been set during the call.
    api.lastCode = 55;
    EXPECT_EQ(AddPolicyRule(c, "n"), 0);
    EXPECT_EQ(Writes(), 0);
    EXPECT_TRUE(api.clientRules.empty());
    EXPECT_EQ(api.lastCode, 0u);  // left so by the successful read
  }
}

// 255 characters is the longest accepted text for serial, port and name alike. With no name given,
// the limit applies to the generated one, which its labels make longer than the serial itself.
TEST_F(PolicyTest, TextsMustFitTheirFields) {
  const std::string fits(255, 'a');
  const std::string tooLong(256, 'a');
  EXPECT_TRUE(PolicyRuleFits(Criteria(-1, -1, -1, -1, -1, fits, fits), fits));
  EXPECT_FALSE(PolicyRuleFits(Criteria(-1, -1, -1, -1, -1, tooLong), "n"));
  EXPECT_FALSE(PolicyRuleFits(Criteria(-1, -1, -1, -1, -1, "", tooLong), "n"));
  EXPECT_FALSE(PolicyRuleFits(Criteria(1, -1), tooLong));
  // "Serial: " and 247 characters make 255.
  EXPECT_TRUE(PolicyRuleFits(SerialOnly(std::string(247, 's')), ""));
  EXPECT_FALSE(PolicyRuleFits(SerialOnly(std::string(248, 's')), ""));
  // A long generated name does not matter when a name is given.
  EXPECT_TRUE(PolicyRuleFits(SerialOnly(std::string(248, 's')), "short"));
}

TEST_F(PolicyTest, AddRefusesTooLongTextsBeforeAnythingIsSent) {
  EXPECT_EQ(AddPolicyRule(SerialOnly(std::string(256, 's')), "n"), 0);
  // The serial of 248 characters would fit its own field; it is the generated name, at 256
  // characters, that is refused.
  EXPECT_EQ(AddPolicyRule(SerialOnly(std::string(248, 's')), ""), 0);
  // Not even a read is recorded, so the length check comes before any contact with the service.
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(PolicyTest, AddStoresTextsOfFullLength) {
  ASSERT_NE(AddPolicyRule(Criteria(-1, -1, -1, -1, -1, std::string(255, 's'),
                                   std::string(255, 'p')),
                          std::string(255, 'n')),
            0);
  const PolicyRule& r = api.clientRules.at(0);
  EXPECT_EQ(RecordText(r.serial), std::string(255, 's'));
  EXPECT_EQ(RecordText(r.usbPort), std::string(255, 'p'));
  EXPECT_EQ(RecordText(r.name), std::string(255, 'n'));
}

TEST_F(PolicyTest, AddFailsWhenTheReadOrWriteFails) {
  api.policyReadFails = true;
  api.failCode = 1061;
  EXPECT_EQ(AddPolicyRule(Criteria(1, 2), ""), 0);
  EXPECT_EQ(Writes(), 0);
  api.policyReadFails = false;
  // With reading restored, a result of 0 makes the write itself fail. The attempt is still
  // recorded, hence one write, and the double's failure code stays readable afterwards.
  api.result = 0;
  EXPECT_EQ(AddPolicyRule(Criteria(1, 2), ""), 0);
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(api.lastCode, 1061u);
}

TEST_F(PolicyTest, AddToAListThatGrewKeepsTheNewcomer) {
  // The list grows during the first read. The rule that appeared then must be in the list written
  // back, or adding would delete it.
  api.policyGrowths = 1;
  ASSERT_NE(AddPolicyRule(Criteria(-1, -1, 3), ""), 0);
  ASSERT_EQ(api.clientRules.size(), 2u);
  EXPECT_EQ(RecordText(api.clientRules[0].name), "added meanwhile");
  EXPECT_EQ(RecordText(api.clientRules[1].name), "Class: 03");
}

// ---- Removing --------------------------------------------------------------

TEST_F(PolicyTest, RemoveNeedsExactlyTheGivenCriteria) {
  // The rule has both vid and pid. Giving the vid alone does not match, because the set of
  // criteria has to be equal, not just the values that were given.
  api.clientRules = {MakeRule(0x03, 0x441, 0x12, 0, 0, 0, "", "", "pair")};
  EXPECT_EQ(RemovePolicyRule(Criteria(0x441, -1)), 0);
  // Nothing found leaves the code at 0, which tells this case apart from a failed read, where the
  // same return value comes with a non-zero code.
  EXPECT_EQ(api.lastCode, 0u);
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(RemovePolicyRule(Criteria(0x441, 0x13)), 0);
  EXPECT_EQ(Writes(), 0);
  EXPECT_NE(RemovePolicyRule(Criteria(0x441, 0x12)), 0);
  EXPECT_TRUE(api.clientRules.empty());
}

TEST_F(PolicyTest, RemoveComparesNumbersByTheirFieldWidths) {
  api.clientRules = {MakeRule(0x38, 0, 0, 0x08, 0x06, 0x50, "", "", "c")};
  // The given numbers are cut to 8 bits before comparing, just as adding cuts them: 0x108, 0x306
  // and 0x150 match the stored 0x08, 0x06 and 0x50.
  EXPECT_NE(RemovePolicyRule(Criteria(-1, -1, 0x108, 0x306, 0x150)), 0);
  EXPECT_TRUE(api.clientRules.empty());
}

TEST_F(PolicyTest, RemoveTakesEveryRuleWithThePrefixInOneWrite) {
  api.policyMode = kPolicyDeny;
  // Texts match if the stored one begins with the given one, case-sensitively. "AB12" and "ABC"
  // go; "XAB" has it in the wrong place, "ab" differs in case, and the 0xC0 rule also has a port
  // criterion that was not given.
  api.clientRules = {MakeRule(0x80, 0, 0, 0, 0, 0, "", "AB12", "one"),
                     MakeRule(0x80, 0, 0, 0, 0, 0, "", "XAB", "keep"),
                     MakeRule(0x80, 0, 0, 0, 0, 0, "", "ABC", "two"),
                     MakeRule(0xC0, 0, 0, 0, 0, 0, "1", "AB", "more criteria"),
                     MakeRule(0x80, 0, 0, 0, 0, 0, "", "ab", "other case")};
  ASSERT_NE(RemovePolicyRule(SerialOnly("AB")), 0);
  // Both rules must go in a single write, and the remaining ones keep their order.
  EXPECT_EQ(Writes(), 1);
  ASSERT_EQ(api.clientRules.size(), 3u);
  EXPECT_EQ(RecordText(api.clientRules[0].name), "keep");
  EXPECT_EQ(RecordText(api.clientRules[1].name), "more criteria");
  EXPECT_EQ(RecordText(api.clientRules[2].name), "other case");
  EXPECT_EQ(api.policyMode, kPolicyDeny);
}

TEST_F(PolicyTest, RemoveByPortPrefix) {
  // The match works in one direction: "3-1.2" begins with the given "3-1", while the stored "3" is
  // shorter than the given text and stays.
  api.clientRules = {MakeRule(0x40, 0, 0, 0, 0, 0, "3-1.2", "", "a"),
                     MakeRule(0x40, 0, 0, 0, 0, 0, "3", "", "b")};
  ASSERT_NE(RemovePolicyRule(Criteria(-1, -1, -1, -1, -1, "", "3-1")), 0);
  ASSERT_EQ(api.clientRules.size(), 1u);
  EXPECT_EQ(RecordText(api.clientRules[0].name), "b");
}

TEST_F(PolicyTest, RemovingTheLastRuleWritesAnEmptyListAndKeepsTheMode) {
  api.policyMode = kPolicyAllow;
  api.clientRules = {MakeRule(0x08, 0, 0, 7, 0, 0, "", "", "printer")};
  ASSERT_NE(RemovePolicyRule(Criteria(-1, -1, 7)), 0);
  // An empty list is written as zero bytes, still with mode 1, so removing the last rule does not
  // reset the mode.
  EXPECT_EQ(api.calls.back(), "ApiSetClientPolicy 1 0");
  EXPECT_TRUE(api.clientRules.empty());
}

TEST_F(PolicyTest, RemoveFromEmptyOrUnreadableList) {
  EXPECT_EQ(RemovePolicyRule(SerialOnly("A")), 0);
  EXPECT_EQ(api.lastCode, 0u);
  api.policyReadFails = true;
  api.failCode = 1460;
  EXPECT_EQ(RemovePolicyRule(SerialOnly("A")), 0);
  EXPECT_EQ(api.lastCode, 1460u);
  EXPECT_EQ(Writes(), 0);
}

TEST_F(PolicyTest, RemoveWithAPrefixLongerThanAnyFieldMatchesNothing) {
  PolicyRule full = MakeRule(0x80, 0, 0, 0, 0, 0, "", "", "full");
  // Overwrites the terminator that MakeRule would leave, so the comparison has to stop at the end
  // of the field by itself.
  std::memset(full.serial, 'S', sizeof(full.serial));  // no NUL: never read past it
  api.clientRules = {full};
  EXPECT_EQ(RemovePolicyRule(SerialOnly(std::string(257, 'S'))), 0);
  EXPECT_EQ(Writes(), 0);
}

// ---- Mode ------------------------------------------------------------------

TEST_F(PolicyTest, SetModeWritesTheSameRulesWithTheNewMode) {
  api.clientRules = {MakeRule(0x01, 1, 0, 0, 0, 0, "", "", "a"),
                     MakeRule(0x01, 2, 0, 0, 0, 0, "", "", "b")};
  ASSERT_NE(SetPolicyMode(kPolicyDeny), 0);
  // The new mode goes out together with both records, 1558 bytes, because the mode cannot be
  // written without the list.
  EXPECT_EQ(api.calls.back(), "ApiSetClientPolicy 2 " + std::to_string(2 * 779));
  ASSERT_EQ(api.clientRules.size(), 2u);
  EXPECT_EQ(RecordText(api.clientRules[1].name), "b");
}

TEST_F(PolicyTest, SetModeOfAnEmptyList) {
  api.policyMode = kPolicyAllow;
  ASSERT_NE(SetPolicyMode(kPolicyDisable), 0);
  // With no rules there is still a write: mode 0 and zero bytes.
  EXPECT_EQ(api.calls.back(), "ApiSetClientPolicy 0 0");
  EXPECT_EQ(api.policyMode, kPolicyDisable);
}

TEST_F(PolicyTest, SetModeDoesNotRetryAListThatGrew) {
  // One growth is enough to fail here, whereas loading and adding would read again. The mode stays
  // unwritten and code 299 is left for the caller.
  api.policyGrowths = 1;
  EXPECT_EQ(SetPolicyMode(kPolicyAllow), 0);
  EXPECT_EQ(api.lastCode, 299u);
  EXPECT_EQ(Writes(), 0);
}

TEST_F(PolicyTest, SetModeFailsWithTheWrite) {
  // The read still succeeds with this setting, so the failure and its code 5 come from the write.
  api.result = 0;
  api.failCode = 5;
  EXPECT_EQ(SetPolicyMode(kPolicyAllow), 0);
  EXPECT_EQ(api.lastCode, 5u);
}

}  // namespace
