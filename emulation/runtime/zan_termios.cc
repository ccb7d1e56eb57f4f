// The terminal attribute calls that need no terminal: the speed fields of
// a termios record, cfmakeraw, and the conversions between termios and the
// older termio record, by the runtime's numbers (include/termios.h and
// include/termio.h).
#include <cstring>

#include "emulation/runtime/include/termio.h"
#include "emulation/runtime/include/termios.h"
#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_errnum.h"
#include "platform/process/exception.h"


static_assert(sizeof(struct termios) == 44, "termios is 44 bytes");
static_assert(sizeof(struct termio) == 29, "termio is 29 bytes");

namespace {

bool readable(const struct termios* t) { return t && !ostrel::IsBadReadPtr(t, sizeof *t); }
bool writable(struct termios* t) { return t && !ostrel::IsBadWritePtr(t, sizeof *t); }

speed_t fault() {
  ZanSetErrno(ostrel::zan::ZAN_EFAULT);
  return static_cast<speed_t>(-1);
}

}  // namespace

extern "C" {

speed_t zan_cfgetispeed(const struct termios* t) { return readable(t) ? t->c_ispeed : fault(); }

speed_t zan_cfgetospeed(const struct termios* t) { return readable(t) ? t->c_ospeed : fault(); }

// The speed is stored as given: the console server acts on no speed.
int zan_cfsetispeed(struct termios* t, speed_t speed) {
  if (!writable(t)) return static_cast<int>(fault());
  t->c_ispeed = speed;
  return 0;
}

int zan_cfsetospeed(struct termios* t, speed_t speed) {
  if (!writable(t)) return static_cast<int>(fault());
  t->c_ospeed = speed;
  return 0;
}

// No break, parity, stripping or CR/NL handling and no flow control on
// input; no output processing; no signals, canonical editing, echo or
// extensions; eight bits without parity.
struct termios* zan_cfmakeraw(struct termios* t) {
  if (!writable(t)) {
    fault();
    return t;
  }
  t->c_iflag &= ~0x5EBu;
  t->c_oflag &= ~0x1u;
  t->c_lflag &= ~0x804Bu;
  t->c_cflag &= ~0x2000130u;
  t->c_cflag |= 0x30u;
  return t;
}

void ZanCopyTermiosToTermio(const struct termios* from, struct termio* to) {
  to->c_iflag = static_cast<unsigned short>(from->c_iflag);
  to->c_oflag = static_cast<unsigned short>(from->c_oflag);
  to->c_cflag = static_cast<unsigned short>(from->c_cflag);
  to->c_lflag = static_cast<unsigned short>(from->c_lflag);
  to->c_line = static_cast<unsigned char>((from->c_ispeed * 16) | (from->c_ospeed & 0xFF));
  memcpy(to->c_cc, from->c_cc, NCCS);
}

void ZanCopyTermioToTermios(const struct termio* from, struct termios* to) {
  to->c_iflag = from->c_iflag;
  to->c_oflag = from->c_oflag;
  to->c_cflag = from->c_cflag;
  to->c_lflag = from->c_lflag;
  to->c_ispeed = (from->c_line >> 4) & 0x0F;
  to->c_ospeed = from->c_line & 0x0F;
  memcpy(to->c_cc, from->c_cc, NCCS);
}

}  // extern "C"
