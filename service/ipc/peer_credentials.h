// Who is at the far end of an accepted Unix socket, as the kernel says.
#ifndef VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H
#define VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H

#include <sys/types.h>

#include <vector>

namespace varentad {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups at connect time
};

// False when the kernel gives no credentials for the socket.
bool ReadPeerCredentials(int fd, PeerCredentials* out);

// uid 0, or the group as primary or supplementary group.
bool MayChange(const PeerCredentials& peer, gid_t group);

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_PEER_CREDENTIALS_H
