#include "service/ipc/peer_credentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace varentad {
namespace {

// Kernels before 4.13 have no SO_PEERGROUPS: the groups the process holds
// now, from its status file, are the next best answer.
bool GroupsFromProc(pid_t pid, std::vector<gid_t>* out) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    out->clear();
    unsigned long gid;
    while (words >> gid) out->push_back(static_cast<gid_t>(gid));
    return true;
  }
  return false;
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
    if (errno == ENOPROTOOPT) return GroupsFromProc(cred.pid, &out->groups);
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(bytes / sizeof(gid_t));
  }
  out->groups = std::move(groups);
  return true;
}

bool MayChange(const PeerCredentials& peer, gid_t group) {
  return peer.uid == 0 || peer.gid == group ||
         std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

}  // namespace varentad
