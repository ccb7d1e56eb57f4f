// Serving one request in-process over a loopback connection: the wait for
// the request line and the bound on its length.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/daemon/log.h"
#include "proxies/gopher/gopher.h"
#include "proxies/gopher/tcpobject.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/net.h"

namespace ostrel {
namespace {

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("gopher-serve"));
    openlog("burrowd", 13, LOG_LOCAL0);
    listener_ = testing::listen_loopback(7070, 4);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    gopher_set_request_wait(0);
    close(listener_);
    closelog();
  }
  // Serves one connection whose client sends `request` (then stays
  // silent); the time it took.
  std::chrono::milliseconds serve(const std::string& request) {
    int c = testing::connect_loopback(7070);
    EXPECT_GE(c, 0);
    std::thread sender([&] {
      for (size_t off = 0; off < request.size();) {
        ssize_t n = send(c, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    TCPObject* object = TCPObjectAccept(listener_, GOPHER_CLIENT_CAPACITY);
    EXPECT_NE(object, nullptr);
    auto start = std::chrono::steady_clock::now();
    gopher_serve(object, nullptr);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    sender.join();
    TCPObjectFree(object);
    close(c);
    return took;
  }
  std::string log() { return testing::read_file(root_.path() + "/Velmor/Ostrel/sg/logfile"); }

  testing::DriveRoot root_;
  int listener_ = -1;
};

TEST_F(Serve, SilentClientIsGivenUpAfterTheRequestWait) {
  gopher_set_request_wait(300);
  EXPECT_LT(serve(""), std::chrono::milliseconds(5000));
  EXPECT_EQ(testing::lines_with(log(), "343 burrowd Warning: aborted client 127.0.0.1 - bad selector").size(), 1u)
      << log();
  // A client that sent part of a line and no line feed is given up too.
  EXPECT_LT(serve("abc"), std::chrono::milliseconds(5000));
}

TEST_F(Serve, RequestLinesUpToTheCapacityAreTaken) {
  gopher_set_request_wait(2000);
  // The longest line the object holds is read whole (and refused as not
  // made by this proxy); one byte more is a bad selector.
  serve(std::string(GOPHER_CLIENT_CAPACITY - 1, 'a') + "\n");
  EXPECT_EQ(testing::lines_with(log(), "343 burrowd Warning: Unauthorized selector string from 127.0.0.1").size(), 1u)
      << log();
  EXPECT_TRUE(testing::lines_with(log(), "bad selector").empty()) << log();
  serve(std::string(GOPHER_CLIENT_CAPACITY, 'a') + "\n");
  EXPECT_EQ(testing::lines_with(log(), "343 burrowd Warning: aborted client 127.0.0.1 - bad selector").size(), 1u)
      << log();
}

}  // namespace
}  // namespace ostrel
