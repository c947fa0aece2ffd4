// Connections held per uid: an outsider's share, a member's larger one,
// the service's whole, and a share given back as connections close.
#include "service/ipc/connection_limits.h"

#include <gtest/gtest.h>

namespace varentad {
namespace {

// Makes the full number of tries even after a refusal and returns how many were let in, so a limit
// shows up as the returned count.
unsigned AdmitAll(ConnectionLimits& limits, uid_t uid, bool privileged, unsigned tries) {
  unsigned admitted = 0;
  for (unsigned i = 0; i < tries; ++i) admitted += limits.Admit(uid, privileged) ? 1 : 0;
  return admitted;
}

TEST(ConnectionLimitsTest, EachUidHasItsShareAndTheServiceItsWhole) {
  // The two outsiders take 4 each, which makes 8. Root's share is also 8, but the whole is 14, so
  // only 6 of its 10 tries succeed.
  ConnectionLimits limits({4, 8, 14});
  EXPECT_EQ(AdmitAll(limits, 1000, false, 10), 4u);
  EXPECT_EQ(AdmitAll(limits, 1001, false, 10), 4u) << "another outsider has a share of its own";
  EXPECT_EQ(AdmitAll(limits, 0, true, 10), 6u) << "root's share, up to what the service holds";
  EXPECT_EQ(limits.total(), 14u);
  // One release frees one place, which is taken at once and brings uid 1000 back to its share of
  // 4.
  limits.Release(1000);
  EXPECT_EQ(limits.Held(1000), 3u);
  EXPECT_TRUE(limits.Admit(1000, false));
  EXPECT_FALSE(limits.Admit(1000, false));
}

TEST(ConnectionLimitsTest, AClosedConnectionGivesItsPlaceBack) {
  // With the default limits root's 256 come on top of the 32 still held, so 288 connections are
  // open at the end.
  ConnectionLimits limits;
  EXPECT_EQ(AdmitAll(limits, 65534, false, 40), 32u);
  for (int i = 0; i < 32; ++i) limits.Release(65534);
  EXPECT_EQ(limits.Held(65534), 0u);
  EXPECT_EQ(limits.total(), 0u);
  EXPECT_EQ(AdmitAll(limits, 65534, false, 40), 32u);
  EXPECT_EQ(AdmitAll(limits, 0, true, 300), 256u);
}

}  // namespace
}  // namespace varentad
