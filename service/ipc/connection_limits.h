// How many connections each uid holds open at once. Any local user may
// connect; a cap per uid keeps one of them from taking every connection
// the service will hold, and root and the group's members have a share of
// their own that outsiders cannot use up.
#ifndef VARENTA_SERVICE_IPC_CONNECTION_LIMITS_H
#define VARENTA_SERVICE_IPC_CONNECTION_LIMITS_H

#include <sys/types.h>

#include <map>

namespace varentad {

class ConnectionLimits {
 public:
  struct Shares {
    unsigned perUid = 32;
    unsigned perPrivilegedUid = 256;  // uid 0 and the group's members
    unsigned total = 1024;
  };

  explicit ConnectionLimits(Shares shares) : shares_(shares) {}
  ConnectionLimits() : ConnectionLimits(Shares()) {}

  // Counts one more connection of the uid; false (counting nothing) when
  // the uid holds its share or the service all it holds.
  bool Admit(uid_t uid, bool privileged);
  void Release(uid_t uid);

  unsigned Held(uid_t uid) const;
  unsigned total() const { return total_; }

 private:
  Shares shares_;
  std::map<uid_t, unsigned> held_;
  unsigned total_ = 0;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_CONNECTION_LIMITS_H
