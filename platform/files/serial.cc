// Serial ports over terminal devices.
#include "platform/files/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ostrel {

struct COMM_PORT {
  int fd;
  COMMTIMEOUTS timeouts;
};

namespace {

struct Speed {
  DWORD baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},  {2400, B2400},
                             {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
                             {115200, B115200}};

}  // namespace

void dcb_to_termios(const DCB& dcb, termios* t) {
  cfmakeraw(t);
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t->c_cflag |= CREAD | CLOCAL;
  switch (dcb.ByteSize) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    default: t->c_cflag |= CS8; break;
  }
  if (dcb.Parity == EVENPARITY) t->c_cflag |= PARENB;
  if (dcb.Parity == ODDPARITY) t->c_cflag |= PARENB | PARODD;
  if (dcb.StopBits == TWOSTOPBITS) t->c_cflag |= CSTOPB;
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t->c_cflag |= CRTSCTS;
  if (dcb.fParity) t->c_iflag |= INPCK;
  if (dcb.fOutX) t->c_iflag |= IXON;
  if (dcb.fInX) t->c_iflag |= IXOFF;
  speed_t code = B9600;
  for (const Speed& s : kSpeeds)
    if (s.baud == dcb.BaudRate) code = s.code;
  cfsetispeed(t, code);
  cfsetospeed(t, code);
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
}

void termios_to_dcb(const termios& t, DCB* dcb) {
  memset(dcb, 0, sizeof *dcb);
  speed_t code = cfgetospeed(&t);
  dcb->BaudRate = 9600;
  for (const Speed& s : kSpeeds)
    if (s.code == code) dcb->BaudRate = s.baud;
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  dcb->Parity = (t.c_cflag & PARENB) == 0 ? NOPARITY : (t.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
  dcb->StopBits = (t.c_cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT;
  dcb->fParity = (t.c_iflag & INPCK) != 0;
  dcb->fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
  dcb->fRtsControl = dcb->fOutxCtsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fOutX = (t.c_iflag & IXON) != 0;
  dcb->fInX = (t.c_iflag & IXOFF) != 0;
}

HCOMM OpenCommA(const char* name) {
  if (platform_should_fail("OpenCommA")) return nullptr;
  if (strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  if (strncasecmp(name, "COM", 3) != 0 || name[3] == '\0' || strspn(name + 3, "0123456789") != strlen(name + 3)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::string path = map_path(std::string("/Velmor/Ostrel/devices/COM") + (name + 3));
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !isatty(fd)) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Exclusive: one holder at a time, as a COM port is.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    DCB dcb;
    termios_to_dcb(t, &dcb);
    dcb_to_termios(dcb, &t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return new COMM_PORT{fd, {}};
}

BOOL CloseComm(HCOMM port) {
  if (port == nullptr) return FALSE;
  close(port->fd);
  delete port;
  return TRUE;
}

BOOL GetCommState(HCOMM port, DCB* dcb) {
  termios t{};
  if (platform_should_fail("GetCommState") || tcgetattr(port->fd, &t) != 0) return FALSE;
  termios_to_dcb(t, dcb);
  return TRUE;
}

BOOL SetCommState(HCOMM port, const DCB* dcb) {
  if (platform_should_fail("SetCommState")) return FALSE;
  termios t{};
  if (tcgetattr(port->fd, &t) != 0) return FALSE;
  dcb_to_termios(*dcb, &t);
  return tcsetattr(port->fd, TCSANOW, &t) == 0 ? TRUE : FALSE;
}

BOOL SetCommTimeouts(HCOMM port, const COMMTIMEOUTS* timeouts) {
  port->timeouts = *timeouts;
  return TRUE;
}

BOOL PurgeComm(HCOMM port, DWORD flags) {
  int queue = (flags & (PURGE_RXCLEAR | PURGE_RXABORT)) && (flags & (PURGE_TXCLEAR | PURGE_TXABORT)) ? TCIOFLUSH
              : (flags & (PURGE_RXCLEAR | PURGE_RXABORT))                                            ? TCIFLUSH
                                                                                                     : TCOFLUSH;
  return tcflush(port->fd, queue) == 0 ? TRUE : FALSE;
}

BOOL EscapeCommFunction(HCOMM port, DWORD function) {
  int bits = TIOCM_DTR;
  if (function != SETDTR && function != CLRDTR) return FALSE;
  // A pseudo-terminal has no modem lines: the failure means nothing there.
  ioctl(port->fd, function == SETDTR ? TIOCMBIS : TIOCMBIC, &bits);
  return TRUE;
}

BOOL ReadComm(HCOMM port, void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  int wait = static_cast<int>(port->timeouts.ReadTotalTimeoutConstant);
  pollfd p{port->fd, POLLIN, 0};
  int rc = poll(&p, 1, wait);
  if (rc < 0 && errno != EINTR) return FALSE;
  if (rc <= 0) return TRUE;
  ssize_t n = read(port->fd, buffer, size);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? TRUE : FALSE;
  *done = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteComm(HCOMM port, const void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (*done < size) {
    ssize_t n = write(port->fd, p + *done, size - *done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        pollfd w{port->fd, POLLOUT, 0};
        poll(&w, 1, 1000);
        continue;
      }
      return FALSE;
    }
    *done += static_cast<DWORD>(n);
  }
  return TRUE;
}

}  // namespace ostrel
