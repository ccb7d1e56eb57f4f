// Serial ports: the DCB as a termios record, and ports over a pty.
#include "platform/files/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

TEST(Serial, DcbBecomesTermios) {
  DCB dcb{};
  dcb.BaudRate = 2400;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  termios t{};
  dcb_to_termios(dcb, &t);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_NE(t.c_cflag & PARENB, 0u);
  EXPECT_EQ(t.c_cflag & PARODD, 0u);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  DCB back;
  termios_to_dcb(t, &back);
  EXPECT_EQ(back.BaudRate, 2400u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_TRUE(back.fOutxCtsFlow);
  dcb.Parity = ODDPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.ByteSize = 8;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.BaudRate = 12345;  // no such speed: 9600
  dcb_to_termios(dcb, &t);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS),
            static_cast<tcflag_t>(CS8 | PARENB | PARODD | CSTOPB));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST(Serial, PortsOpenExclusivelyByNameAndTimeOut) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("serial"));
  std::filesystem::create_directories(root.path() + "/Velmor/Ostrel/devices");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ASSERT_EQ(symlink(ptsname(master), (root.path() + "/Velmor/Ostrel/devices/COM3").c_str()), 0);
  EXPECT_EQ(OpenCommA("COM4"), nullptr);
  EXPECT_EQ(OpenCommA("LPT1"), nullptr);
  HCOMM port = OpenCommA("\\\\.\\COM3");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(OpenCommA("COM3"), nullptr);  // held
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 50;
  SetCommTimeouts(port, &t);
  char c = 0;
  DWORD done = 7;
  EXPECT_TRUE(ReadComm(port, &c, 1, &done));
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(write(master, "K", 1), 1);
  EXPECT_TRUE(ReadComm(port, &c, 1, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(c, 'K');
  EXPECT_TRUE(WriteComm(port, "AT\r", 3, &done));
  char out[8] = {};
  EXPECT_EQ(read(master, out, sizeof out), 3);
  EXPECT_STREQ(out, "AT\r");
  EXPECT_TRUE(EscapeCommFunction(port, CLRDTR));  // a pty has no DTR: ignored
  EXPECT_TRUE(CloseComm(port));
  port = OpenCommA("COM3");
  EXPECT_NE(port, nullptr);
  CloseComm(port);
  close(master);
}

}  // namespace
}  // namespace ostrel
