// Who is at the far end of an accepted Unix socket, as the kernel says.
#ifndef VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H
#define VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varentad {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups at connect time
  // False on kernels that cannot say the groups a peer held when it
  // connected (before 4.13).
  bool groupsKnown = false;
};

// False when the kernel gives no credentials for the socket.
bool ReadPeerCredentials(int fd, PeerCredentials* out);

// uid 0, or the group as primary or supplementary group. Where the groups
// at connect time are unknown, uid 0 alone: what a process holds later
// (its status file) can belong to another process by then.
bool MayChange(const PeerCredentials& peer, gid_t group);

// Whether the process and session ids a client told about itself are the
// peer's. A client in another pid namespace knows itself by that
// namespace's numbers, so those are compared too.
bool ClaimsItself(const PeerCredentials& peer, uint32_t processId, uint32_t sessionId);

// The numbers a process has in each pid namespace it is in, outermost (the
// one of /proc) first, from its status file's "NSpid:" or "NSsid:" line.
// Empty when there is no such line.
std::vector<long> NamespaceIds(const std::string& status, const char* key);

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H
