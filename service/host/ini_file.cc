/*
 * Turns the text of a configuration file into sections with their entries in a single pass, line
 * by line. ParseIni trims and classifies each line, hands headers to ParseHeader, and adds each
 * key to the section opened last. The first bad line ends the parse with its number and a reason.
 */
#include "service/host/ini_file.h"

#include <utility>

namespace varentad {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsName(const std::string& word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// `[name]` or `[name "sub"]`; the reason when it is neither.
std::string ParseHeader(const std::string& line, IniSection* section) {
  // The caller passes a trimmed line that starts with '['. A lone "[" fails here, so the size is
  // at least 2 below and the subtraction cannot wrap.
  if (line.back() != ']') return "a section header must end with ']'";
  const std::string inside = Trim(line.substr(1, line.size() - 2));
  const size_t quote = inside.find('"');
  section->name = Trim(inside.substr(0, quote));
  if (!IsName(section->name)) {
    return "'" + section->name + "' is not a section name (lower case letters, digits, dashes)";
  }
  if (quote == std::string::npos) return "";
  // The name was found not empty, so quote is at least 1 here.
  if (!IsBlank(inside[quote - 1]))
    return "a blank must come between the section name and its quoted name";
  section->hasSubname = true;
  size_t i = quote + 1;
  for (; i < inside.size() && inside[i] != '"'; ++i) {
    if (inside[i] == '\\') {
      if (i + 1 >= inside.size() || (inside[i + 1] != '"' && inside[i + 1] != '\\')) {
        return "only \\\" and \\\\ may be escaped in a section's quoted name";
      }
      // Skips the backslash, so the escaped character is added as it is and an escaped quote does
      // not end the loop.
      ++i;
    }
    section->subname += inside[i];
  }
  if (i >= inside.size()) return "the section's quoted name has no closing '\"'";
  if (i + 1 != inside.size()) return "nothing may follow the section's quoted name";
  return "";
}

}  // namespace

IniResult ParseIni(const std::string& text) {
  IniResult result;
  // Drops the sections read so far, so a failed result never carries half a file.
  auto fail = [&result](int line, std::string why) {
    result.ok = false;
    result.errorLine = line;
    result.error = std::move(why);
    result.sections.clear();
    return result;
  };
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Checked before comments are skipped, so a NUL in a comment is an error too.
    if (raw.find('\0') != std::string::npos) return fail(number, "a NUL byte in the line");
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      IniSection section;
      section.line = number;
      const std::string why = ParseHeader(line, &section);
      if (!why.empty()) return fail(number, why);
      result.sections.push_back(std::move(section));
      continue;
    }
    // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      return fail(number, "expected 'key = value' or a [section] header");
    IniEntry entry;
    entry.key = Trim(line.substr(0, eq));
    entry.value = Trim(line.substr(eq + 1));
    entry.line = number;
    if (!IsName(entry.key)) {
      return fail(number, "'" + entry.key + "' is not a key (lower case letters, digits, dashes)");
    }
    if (result.sections.empty())
      return fail(number, "key '" + entry.key + "' comes before any [section]");
    result.sections.back().entries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace varentad
