// The configuration files' INI: what splits into sections and keys, and
// the line and reason of every form it refuses.
#include "service/host/ini_file.h"

#include <gtest/gtest.h>

#include <string>

namespace varentad {
namespace {

// Sections and entries written back as one text: "[name|sub]@line" then
// "key=value@line" each on a line.
std::string Shape(const IniResult& r) {
  std::string out;
  for (const IniSection& s : r.sections) {
    out +=
        "[" + s.name + (s.hasSubname ? "|" + s.subname : "") + "]@" + std::to_string(s.line) + "\n";
    for (const IniEntry& e : s.entries)
      out += e.key + "=" + e.value + "@" + std::to_string(e.line) + "\n";
  }
  return out;
}

TEST(IniFileTest, WhatItReads) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"# only\n; comments\n\n   \n", ""},
      {"[service]\npoll = 5\n", "[service]@1\npoll=5@2\n"},
      // Blanks and a CR around keys and values go; a value may be empty
      // and may hold "=" and "#".
      {"[a]\n\t key-2\t=  x = y # z \r\nempty=\n", "[a]@1\nkey-2=x = y # z@2\nempty=@3\n"},
      {"[server \"host:3240\"]\nauto-connect=yes", "[server|host:3240]@1\nauto-connect=yes@2\n"},
      {"[ server   \"a\\\"b\\\\c\" ]\n", "[server|a\"b\\c]@1\n"},
      {"[server \"\"]\n", "[server|]@1\n"},
      // A repeated key is kept: which may repeat is the reader's to say.
      {"[policy]\nrule = vid=1\nrule = vid=2\n", "[policy]@1\nrule=vid=1@2\nrule=vid=2@3\n"},
      {"[a]\n[b]\nk=v\n", "[a]@1\n[b]@2\nk=v@3\n"},
  };
  for (const auto& c : cases) {
    const IniResult r = ParseIni(c.first);
    ASSERT_TRUE(r.ok) << c.first << ": " << r.error;
    EXPECT_EQ(Shape(r), c.second) << c.first;
  }
}

TEST(IniFileTest, WhatItRefusesWithLineAndReason) {
  struct Case {
    std::string text;
    int line;
    std::string error;
  };
  const Case cases[] = {
      {"poll = 2\n", 1, "key 'poll' comes before any [section]"},
      {"[service]\npoll 2\n", 2, "expected 'key = value' or a [section] header"},
      {"[service]\n\n= 2\n", 3, "'' is not a key (lower case letters, digits, dashes)"},
      {"[service]\nPoll = 2\n", 2, "'Poll' is not a key (lower case letters, digits, dashes)"},
      {"[service]\nlog_level = info\n", 2,
       "'log_level' is not a key (lower case letters, digits, dashes)"},
      {"[service\n", 1, "a section header must end with ']'"},
      {"[Service]\n", 1, "'Service' is not a section name (lower case letters, digits, dashes)"},
      {"[]\n", 1, "'' is not a section name (lower case letters, digits, dashes)"},
      {"[server\"a\"]\n", 1, "a blank must come between the section name and its quoted name"},
      {"[server \"a]\n", 1, "the section's quoted name has no closing '\"'"},
      {"[server \"a\" x]\n", 1, "nothing may follow the section's quoted name"},
      {"[server \"a\\n\"]\n", 1, "only \\\" and \\\\ may be escaped in a section's quoted name"},
      {std::string("[a]\nk=v\nk=\0\n", 12), 3, "a NUL byte in the line"},
  };
  for (const Case& c : cases) {
    const IniResult r = ParseIni(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.errorLine, c.line) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_TRUE(r.sections.empty()) << c.text;
  }
}

}  // namespace
}  // namespace varentad
