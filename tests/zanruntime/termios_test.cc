// The runtime's terminal calls that need no terminal, from their source:
// the record sizes, the speed calls and their pointer checks, cfmakeraw's
// bits, and termio conversions both ways.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "emulation/runtime/include/termio.h"
#include "emulation/runtime/include/termios.h"

namespace {
int g_errno = 0;
}  // namespace

// Stand-in for the runtime's errno.
extern "C" void ZanSetErrno(int e) { g_errno = e; }

extern "C" {
speed_t zan_cfgetispeed(const struct termios* t);
speed_t zan_cfgetospeed(const struct termios* t);
int zan_cfsetispeed(struct termios* t, speed_t speed);
int zan_cfsetospeed(struct termios* t, speed_t speed);
struct termios* zan_cfmakeraw(struct termios* t);
}

namespace {

// The console server's defaults, as a program gets them.
struct termios defaults() {
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | 0x40000;
  t.c_cc[VEOF] = 4;
  t.c_cc[VERASE] = 8;
  t.c_cc[VKILL] = 0x1b;
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 0x7f;
  t.c_cc[VMIN] = 1;
  t.c_ispeed = t.c_ospeed = B38400;
  return t;
}

TEST(ZanTermiosTest, RecordsAndNumbersAreTheRuntimes) {
  EXPECT_EQ(sizeof(struct termios), 44u);
  EXPECT_EQ(offsetof(struct termios, c_cc), 16u);
  EXPECT_EQ(offsetof(struct termios, c_ispeed), 36u);
  EXPECT_EQ(sizeof(struct termio), 29u);
  EXPECT_EQ(offsetof(struct termio, c_cc), 9u);
  EXPECT_EQ(defaults().c_lflag, 0x4001Bu);
  EXPECT_EQ(VMIN, 16);
  EXPECT_EQ(VTIME, 17);
  EXPECT_EQ(TCSANOW, 0);
  EXPECT_EQ(B38400, 15);
}

TEST(ZanTermiosTest, SpeedsAreStoredUncheckedAndBadRecordsFault) {
  struct termios t = defaults();
  EXPECT_EQ(zan_cfgetispeed(&t), 15u);
  EXPECT_EQ(zan_cfsetispeed(&t, 99), 0);
  EXPECT_EQ(zan_cfsetospeed(&t, B9600), 0);
  EXPECT_EQ(zan_cfgetispeed(&t), 99u);
  EXPECT_EQ(zan_cfgetospeed(&t), static_cast<speed_t>(B9600));
  // A page without access stands for a record that cannot be had.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* bad = static_cast<struct termios*>(page);
  for (int i = 0; i < 5; ++i) {
    g_errno = 0;
    long r = i == 0 ? static_cast<long>(static_cast<int>(zan_cfgetispeed(bad)))
           : i == 1 ? static_cast<long>(static_cast<int>(zan_cfgetospeed(nullptr)))
           : i == 2 ? zan_cfsetispeed(bad, 1)
           : i == 3 ? zan_cfsetospeed(nullptr, 1)
                    : (zan_cfmakeraw(bad) == bad ? -1 : 0);
    EXPECT_EQ(r, -1) << i;
    EXPECT_EQ(g_errno, 14) << i;
  }
  munmap(page, 4096);
}

TEST(ZanTermiosTest, MakeRawClearsTheListedBits) {
  struct termios t;
  memset(&t, 0xFF, sizeof t);
  EXPECT_EQ(zan_cfmakeraw(&t), &t);
  EXPECT_EQ(t.c_iflag, ~0x5EBu);
  EXPECT_EQ(t.c_oflag, ~0x1u);
  EXPECT_EQ(t.c_lflag, ~0x804Bu);
  EXPECT_EQ(t.c_cflag, ~0x2000130u | 0x30u);
  // Control characters and speeds stay.
  EXPECT_EQ(t.c_cc[VMIN], 0xFF);
  EXPECT_EQ(t.c_ispeed, 0xFFFFFFFFu);
  struct termios d = defaults();
  zan_cfmakeraw(&d);
  EXPECT_EQ(d.c_lflag, 0x40010u);  // ECHOE and the kept bit are not listed
  EXPECT_EQ(d.c_iflag, 0u);
  EXPECT_EQ(d.c_cflag, static_cast<tcflag_t>(CS8));
}

TEST(ZanTermiosTest, TermioAndBackKeepsModesSpeedsAndCharacters) {
  struct termios t = defaults();
  t.c_lflag |= 0x12340000;  // bits above 16 are cut
  t.c_ispeed = B1200;
  struct termio o;
  ZanCopyTermiosToTermio(&t, &o);
  EXPECT_EQ(o.c_lflag, 0x001Bu);
  EXPECT_EQ(o.c_line, (B1200 << 4) | B38400);
  EXPECT_EQ(memcmp(o.c_cc, t.c_cc, NCCS), 0);
  struct termios back;
  memset(&back, 0xEE, sizeof back);
  ZanCopyTermioToTermios(&o, &back);
  EXPECT_EQ(back.c_iflag, t.c_iflag);
  EXPECT_EQ(back.c_oflag, t.c_oflag);
  EXPECT_EQ(back.c_cflag, t.c_cflag);
  EXPECT_EQ(back.c_lflag, 0x001Bu);
  EXPECT_EQ(back.c_ispeed, static_cast<speed_t>(B1200));
  EXPECT_EQ(back.c_ospeed, static_cast<speed_t>(B38400));
  EXPECT_EQ(memcmp(back.c_cc, t.c_cc, NCCS), 0);
  // Both speeds 15 survive the round trip.
  t = defaults();
  ZanCopyTermiosToTermio(&t, &o);
  ZanCopyTermioToTermios(&o, &back);
  EXPECT_EQ(back.c_ispeed, 15u);
  EXPECT_EQ(back.c_ospeed, 15u);
}

}  // namespace
