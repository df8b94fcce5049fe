// Which rtnetlink notifications can have taken something of the node's device away: deletions
// and a link set down on that device, never additions or other devices' changes.
#include "hostnet/rtnl_watch.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace veltrane::hostnet {
namespace {

constexpr int kOurs = 7;

// One message of the given type: the family header, then an optional RTA_OIF for routes.
std::vector<std::uint8_t> Message(std::uint16_t type, int index, unsigned flags = 0) {
  std::vector<std::uint8_t> buf(NLMSG_SPACE(sizeof(rtmsg) + RTA_SPACE(sizeof(int))) + 64, 0);
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  h->nlmsg_type = type;
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      ifi->ifi_index = index;
      ifi->ifi_flags = flags;
      h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
      static_cast<ifaddrmsg*>(NLMSG_DATA(h))->ifa_index = static_cast<unsigned>(index);
      h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
      break;
    default: {  // routes
      auto* rtm = static_cast<rtmsg*>(NLMSG_DATA(h));
      rtm->rtm_family = AF_INET;
      auto* a = RTM_RTA(rtm);
      a->rta_type = RTA_OIF;
      a->rta_len = RTA_LENGTH(sizeof(int));
      std::memcpy(RTA_DATA(a), &index, sizeof index);
      h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof(int));
    }
  }
  buf.resize(NLMSG_ALIGN(h->nlmsg_len));
  return buf;
}

TEST(RtnlWatch, OnlyLossesOnTheWatchedDeviceCount) {
  struct Case {
    const char* name;
    std::uint16_t type;
    int index;
    unsigned flags;
    bool lost;
  };
  const Case cases[] = {
      {"route deleted through our device", RTM_DELROUTE, kOurs, 0, true},
      {"route deleted on another device", RTM_DELROUTE, 3, 0, false},
      {"route added (our own repair)", RTM_NEWROUTE, kOurs, 0, false},
      {"address deleted from our device", RTM_DELADDR, kOurs, 0, true},
      {"address deleted elsewhere", RTM_DELADDR, 3, 0, false},
      {"address added", RTM_NEWADDR, kOurs, 0, false},
      {"our link set down", RTM_NEWLINK, kOurs, 0, true},
      {"our link up", RTM_NEWLINK, kOurs, IFF_UP, false},
      {"another link down", RTM_NEWLINK, 3, 0, false},
      {"our link deleted", RTM_DELLINK, kOurs, 0, true},
  };
  for (const Case& c : cases) {
    const auto msg = Message(c.type, c.index, c.flags);
    EXPECT_EQ(ScanRtnlMessages(msg, kOurs).lost, c.lost) << c.name;
  }
}

TEST(RtnlWatch, ABatchCountsWhenAnyMessageIsALossAndAnUnknownDeviceTakesAll) {
  std::vector<std::uint8_t> batch = Message(RTM_NEWROUTE, kOurs);
  const auto del = Message(RTM_DELROUTE, kOurs);
  batch.insert(batch.end(), del.begin(), del.end());
  EXPECT_TRUE(ScanRtnlMessages(batch, kOurs).lost);
  EXPECT_TRUE(ScanRtnlMessages(Message(RTM_DELADDR, 3), 0).lost);
  // A truncated message is not read past its end.
  auto cut = Message(RTM_DELROUTE, kOurs);
  cut.resize(8);
  EXPECT_FALSE(ScanRtnlMessages(cut, kOurs).lost);
}

}  // namespace
}  // namespace veltrane::hostnet
