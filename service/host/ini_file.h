// The administrator's configuration files read as INI the way systemd and
// git write it: "#" or ";" comment lines, "[section]" and
// "[section "name"]" headers, "key = value" lines. What the keys mean is
// for the reader of the sections; this only splits the text.
#ifndef VARENTA_SERVICE_HOST_INI_FILE_H
#define VARENTA_SERVICE_HOST_INI_FILE_H

#include <string>
#include <vector>

namespace varentad {

struct IniEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct IniSection {
  std::string name;     // "server" of [server "HOST:PORT"]
  std::string subname;  // "HOST:PORT"; empty for [service]
  bool hasSubname = false;
  int line = 0;
  std::vector<IniEntry> entries;
};

struct IniResult {
  bool ok = true;
  std::vector<IniSection> sections;
  int errorLine = 0;
  std::string error;  // the reason, without file or line
};

// Keys are lower case letters, digits and dashes, starting with a letter;
// so are section names. A value is the rest of its line without the
// blanks around it, and may be empty; a subsection name is a quoted
// string with \" and \\ escapes. A key outside any section, a NUL byte
// or a line of neither form is an error. Keys come in file order; which
// may repeat is for the reader to say.
IniResult ParseIni(const std::string& text);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_INI_FILE_H
