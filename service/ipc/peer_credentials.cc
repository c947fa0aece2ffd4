#include "service/ipc/peer_credentials.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

namespace varentad {
namespace {

std::string ReadStatus(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return text;
}

}  // namespace

bool ReadPeerCredentials(int fd, PeerCredentials* out) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return false;
  }
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  // The groups as they were when the client connected, so that a process
  // that drops a group afterwards is judged by what it had then, and one
  // that ran under another identity cannot lend it.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno == ENOPROTOOPT) {
      out->groups.clear();
      out->groupsKnown = false;
      return true;
    }
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(bytes / sizeof(gid_t));
  }
  out->groups = std::move(groups);
  out->groupsKnown = true;
  return true;
}

bool MayChange(const PeerCredentials& peer, gid_t group) {
  if (peer.uid == 0) return true;
  if (!peer.groupsKnown) return false;
  return peer.gid == group ||
         std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

std::vector<long> NamespaceIds(const std::string& status, const char* key) {
  const std::string head = std::string("\n") + key + ":";
  const size_t at = ("\n" + status).find(head);
  std::vector<long> ids;
  if (at == std::string::npos) return ids;
  const size_t from = at + head.size() - 1;
  std::istringstream words(status.substr(from, status.find('\n', from) - from));
  long id;
  while (words >> id) ids.push_back(id);
  return ids;
}

bool ClaimsItself(const PeerCredentials& peer, uint32_t processId, uint32_t sessionId) {
  if (static_cast<pid_t>(processId) == peer.pid) {
    const pid_t session = ::getsid(peer.pid);
    return session >= 0 && static_cast<pid_t>(sessionId) == session;
  }
  // Not our number for it: maybe its own namespace's. The status file is
  // read only then, so a client of the service's own namespace costs no
  // more than the call above.
  const std::string status = ReadStatus(peer.pid);
  const std::vector<long> pids = NamespaceIds(status, "NSpid");
  const std::vector<long> sids = NamespaceIds(status, "NSsid");
  if (pids.size() < 2 || sids.size() != pids.size() || pids.front() != peer.pid) return false;
  return pids.back() == static_cast<long>(processId) && sids.back() == static_cast<long>(sessionId);
}

}  // namespace varentad
