// Who a peer is: its ids in each pid namespace read from its status file,
// its own claim checked against them, and change access that fails closed
// where the kernel cannot say the peer's groups.
#include "service/ipc/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace varentad {
namespace {

TEST(PeerCredentialsTest, NamespaceIdsAreReadOutermostFirst) {
  const std::string status =
      "Name:\tsh\nPid:\t4711\nNSpid:\t4711\t12\t1\nNSpgid:\t4711\t12\t1\nNSsid:\t4000\t0\t0\n";
  EXPECT_EQ(NamespaceIds(status, "NSpid"), (std::vector<long>{4711, 12, 1}));
  EXPECT_EQ(NamespaceIds(status, "NSsid"), (std::vector<long>{4000, 0, 0}));
  EXPECT_TRUE(NamespaceIds("Name:\tsh\nPid:\t1\n", "NSpid").empty());
  EXPECT_TRUE(NamespaceIds("XNSpid:\t5\n", "NSpid").empty()) << "a key is matched whole";
}

TEST(PeerCredentialsTest, ChangeAccessFailsClosedWithoutTheGroupsAtConnect) {
  PeerCredentials member;
  member.uid = 1000;
  member.gid = 100;
  member.groups = {27, 500};
  member.groupsKnown = true;
  EXPECT_TRUE(MayChange(member, 500));
  EXPECT_TRUE(MayChange(member, 100));
  EXPECT_FALSE(MayChange(member, 501));
  member.groupsKnown = false;
  EXPECT_FALSE(MayChange(member, 500));
  EXPECT_FALSE(MayChange(member, 100));
  PeerCredentials root;
  EXPECT_TRUE(MayChange(root, 500));
}

TEST(PeerCredentialsTest, AProcessClaimsItselfByItsOwnIdsAndNoOthers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PeerCredentials peer;
  ASSERT_TRUE(ReadPeerCredentials(pair[0], &peer));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_TRUE(peer.groupsKnown);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint32_t sid = static_cast<uint32_t>(::getsid(0));
  EXPECT_TRUE(ClaimsItself(peer, pid, sid));
  EXPECT_FALSE(ClaimsItself(peer, pid + 1, sid));
  EXPECT_FALSE(ClaimsItself(peer, pid, sid + 1));
  EXPECT_FALSE(ClaimsItself(peer, 1, 0)) << "not in a namespace of its own";
}

}  // namespace
}  // namespace varentad
