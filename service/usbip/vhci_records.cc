/*
 * Keeps one line of text per vhci port, in a file whose name alone holds the port number. Writing
 * checks that host and busid are single words, formats the six fields and replaces the port's file
 * through the given FileOps; reading goes through the same size bound and strict parser whether
 * one port or the whole folder is asked for. A file that fails either is passed over, not deleted.
 * Nothing here locks, so callers that write and remove the same port must serialize themselves.
 */
#include "service/usbip/vhci_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "service/host/files.h"

namespace varentad {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// With both words at 255 bytes and every number at its longest, a formatted record is 551 bytes,
// within kMaxVhciRecordBytes.
bool Word(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (Blank(c) || c == '\0') return false;
  }
  return true;
}

// Ten digits stay far below the 64-bit limit, so the sum cannot wrap before it is compared:
// 4294967296 is refused for a max of 0xFFFFFFFF, not read as 0.
bool Number(const std::string& s, uint32_t max, uint32_t* value) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string PathOf(const std::string& dir, uint32_t port) {
  return dir + "/port" + std::to_string(port);
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  return ReadFileBounded(path, kMaxVhciRecordBytes, Longer::kRefuse, text, O_NOFOLLOW);
}

}  // namespace

std::string FormatVhciRecord(const VhciRecord& r) {
  return std::to_string(r.serverId) + " " + r.host + " " + std::to_string(r.serverPort) + " " +
         r.busid + " " + std::to_string(r.sockfd) + " " + std::to_string(r.devid) + "\n";
}

bool ParseVhciRecord(const std::string& text, VhciRecord* r) {
  std::istringstream in(text);
  std::string f[7];
  int n = 0;
  while (n < 7 && in >> f[n]) ++n;
  // The seventh slot exists only to catch trailing text: an extra word makes n 7.
  if (n != 6) return false;
  uint32_t serverPort = 0;
  // Numbers go straight into *r, so after a false return it may be partly filled.
  if (!Number(f[0], 0xFFFFFFFFu, &r->serverId) || !Word(f[1]) ||
      !Number(f[2], 0xFFFF, &serverPort) || serverPort == 0 || !Word(f[3]) ||
      !Number(f[4], 0x7FFFFFFF, &r->sockfd) || !Number(f[5], 0xFFFFFFFFu, &r->devid)) {
    return false;
  }
  r->host = f[1];
  r->serverPort = static_cast<uint16_t>(serverPort);
  r->busid = f[3];
  return true;
}

bool WriteVhciRecord(const std::string& dir, const VhciRecord& record, std::string* error,
                     FileOps& ops) {
  if (!Word(record.host) || !Word(record.busid)) {
    *error = "host or busid not fit for a record";
    return false;
  }
  if (!MakeDirectories(dir, 0755)) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = PathOf(dir, record.port);
  const WriteStep failed =
      ReplaceFile(dir, path, path + ".new", FormatVhciRecord(record), 0644, ops);
  if (failed == WriteStep::kDone) return true;
  // Saved first, as building the message may change errno.
  const int err = errno;
  *error = path + ": " + WriteStepText(failed) + " failed (" + std::strerror(err) + ")";
  return false;
}

void RemoveVhciRecord(const std::string& dir, uint32_t port) {
  ::unlink(PathOf(dir, port).c_str());
}

bool ReadVhciRecord(const std::string& dir, uint32_t port, VhciRecord* record) {
  std::string text;
  if (!ReadSmallFile(PathOf(dir, port), &text) || !ParseVhciRecord(text, record)) return false;
  record->port = port;
  return true;
}

std::vector<VhciRecord> ReadVhciRecords(const std::string& dir) {
  std::vector<VhciRecord> records;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return records;
  size_t seen = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Counts every entry, "." and ".." included, so a folder full of other files ends the scan
    // too.
    if (++seen > kMaxVhciRecords * 2) break;
    const std::string name = e->d_name;
    uint32_t port = 0;
    // A leftover "port3.new" is skipped here, because "3.new" is not all digits.
    if (name.compare(0, 4, "port") != 0 || !Number(name.substr(4), 0xFFFF, &port)) continue;
    std::string text;
    VhciRecord record;
    if (!ReadSmallFile(dir + "/" + name, &text) || !ParseVhciRecord(text, &record)) continue;
    record.port = port;
    records.push_back(record);
    if (records.size() >= kMaxVhciRecords) break;
  }
  ::closedir(d);
  return records;
}

}  // namespace varentad
