// Where auto-connect's attempts run: a lane per server, one attempt after
// another in it, and several servers' lanes at once up to a limit. A server
// whose imports hang then delays its own devices only; servers that wait
// for a free lane get one in the order they were last served.
#ifndef VARENTA_SERVICE_STATE_CONNECT_LANES_H
#define VARENTA_SERVICE_STATE_CONNECT_LANES_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace varentad {

class ConnectLanes {
 public:
  // onLaneEnd runs on a lane's thread after its work, once the lane is
  // free again (the state re-plans then: what came due meanwhile, servers
  // that waited for a lane).
  ConnectLanes(unsigned limit, std::function<void()> onLaneEnd);
  ~ConnectLanes();  // Stop()
  ConnectLanes(const ConnectLanes&) = delete;
  ConnectLanes& operator=(const ConnectLanes&) = delete;

  // The servers given, longest unserved first.
  std::vector<uint32_t> Fair(std::vector<uint32_t> servers) const;
  // Runs work on a thread of its own for the server, unless a lane runs
  // for it already, every lane is taken or a stop came: false then.
  bool TryStart(uint32_t serverId, std::function<void()> work);
  // A stop came: work should end before its next attempt.
  bool Stopping() const;
  // No lane starts after this; waits for those under way.
  void Stop();

 private:
  const unsigned limit_;
  const std::function<void()> onLaneEnd_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::set<uint32_t> busy_;
  std::map<uint32_t, uint64_t> served_;  // server: the count when its lane last started
  uint64_t starts_ = 0;
  unsigned alive_ = 0;  // threads not yet ended
  bool stopping_ = false;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_CONNECT_LANES_H
