#include "service/host/usb_ids.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "service/host/text.h"

namespace varentad {
namespace {

// Names go into 256-byte record fields with a closing zero.
constexpr size_t kMaxNameBytes = 255;

// "vvvv  Name": four hex digits, two spaces, a name. Nothing else matches.
bool ParseIdLine(std::string_view line, uint16_t* id, std::string_view* name) {
  if (line.size() < 7 || line[4] != ' ' || line[5] != ' ') return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexDigitValue(line[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *id = static_cast<uint16_t>(v);
  *name = line.substr(6);
  while (!name->empty() && (name->back() == '\r' || name->back() == ' ')) name->remove_suffix(1);
  return !name->empty();
}

std::string Hex4(uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

// Cut to the field's size, never inside a UTF-8 sequence.
std::string Fit(std::string s) {
  CutUtf8(&s, kMaxNameBytes);
  return s;
}

}  // namespace

UsbIds UsbIds::Load(const std::string& path) {
  UsbIds ids;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ids;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  ids.vendors_.reserve(4096);
  ids.products_.reserve(32768);

  std::string_view rest(text);
  bool inVendor = false;  // a product line belongs to the vendor above it
  uint16_t vendor = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    uint16_t id;
    std::string_view name;
    if (line[0] == '\t') {
      // Two tabs: an interface of a product, not named in listings.
      if (line.size() > 1 && line[1] == '\t') continue;
      if (inVendor && ParseIdLine(line.substr(1), &id, &name))
        ids.products_.emplace((uint32_t{vendor} << 16) | id, std::string(name));
      continue;
    }
    // The vendor list ends where the other lists begin ("C 00  ..." for
    // classes, then languages, HID usages...); their numbers are not ids.
    if (!ParseIdLine(line, &id, &name)) break;
    vendor = id;
    inVendor = true;
    ids.vendors_.emplace(id, std::string(name));
  }
  return ids;
}

std::string UsbIds::Name(uint16_t vid, uint16_t pid) const {
  auto v = vendors_.find(vid);
  if (v == vendors_.end()) return "Device " + Hex4(vid) + ":" + Hex4(pid);
  auto p = products_.find((uint32_t{vid} << 16) | pid);
  if (p == products_.end()) return Fit(v->second + " Device " + Hex4(pid));
  return Fit(v->second + " " + p->second);
}

}  // namespace varentad
