// The emulation build reaches the interface list through its ioctl
// interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "lib/daemon/flavour.h"
#include "lib/daemon/interfaces.h"
#include "tests/support/netinfo_testutil.h"

namespace ostrel {
namespace {

TEST(UnixInterfaces, ListThroughIoctl) {
  testing_support::TempRoot root;
  ASSERT_FALSE(flavour_is_native());
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  ASSERT_EQ(getinterfacelist(&conf), 0);
  ASSERT_EQ(conf.length, static_cast<int>(sizeof(ifreq)));  // loopback only in a fresh namespace
  EXPECT_STREQ(conf.req[0].name, "lo0");
  EXPECT_EQ(conf.req[0].addr.sin_addr.s_addr, inet_addr("127.0.0.1"));

  ifreq req{};
  strcpy(req.name, "lo0");
  ASSERT_EQ(UnixNetworkIoctl(UNIX_SIOCGIFNETMASK, &req), 0);
  EXPECT_EQ(req.addr.sin_addr.s_addr, inet_addr("255.255.255.0"));
}

}  // namespace
}  // namespace ostrel
