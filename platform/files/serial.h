// Serial ports: "COMn" and "\\.\COMn" are the terminal device
// "/Velmor/Ostrel/devices/COMn" under the drive root (a tty or a pty),
// opened exclusively in raw mode. The line settings (DCB) become termios,
// the time-outs poll deadlines.
#pragma once

#include <termios.h>

#include "platform/base/types.h"

namespace ostrel {

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;

// The line settings that the callers use.
struct DCB {
  DWORD BaudRate;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  BOOL fParity;
  BOOL fOutxCtsFlow;
  BOOL fOutxDsrFlow;
  DWORD fDtrControl;
  DWORD fRtsControl;
  BOOL fOutX;
  BOOL fInX;
};

// Milliseconds; a read waits at most the constant (0 and an interval of
// MAXDWORD: returns what is there at once).
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

constexpr DWORD PURGE_TXABORT = 0x1;
constexpr DWORD PURGE_RXABORT = 0x2;
constexpr DWORD PURGE_TXCLEAR = 0x4;
constexpr DWORD PURGE_RXCLEAR = 0x8;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;

struct COMM_PORT;
using HCOMM = COMM_PORT*;

// Opens the port by name; null with the last error set (2: no such port,
// 5: in use).
HCOMM OpenCommA(const char* name);
BOOL CloseComm(HCOMM port);
BOOL GetCommState(HCOMM port, DCB* dcb);
BOOL SetCommState(HCOMM port, const DCB* dcb);
BOOL SetCommTimeouts(HCOMM port, const COMMTIMEOUTS* timeouts);
BOOL PurgeComm(HCOMM port, DWORD flags);
BOOL EscapeCommFunction(HCOMM port, DWORD function);
// Reads up to size bytes, waiting as the time-outs say; TRUE with *done 0
// on a time-out.
BOOL ReadComm(HCOMM port, void* buffer, DWORD size, DWORD* done);
BOOL WriteComm(HCOMM port, const void* buffer, DWORD size, DWORD* done);

// The termios record for a DCB (raw mode), and the DCB of a record.
void dcb_to_termios(const DCB& dcb, termios* t);
void termios_to_dcb(const termios& t, DCB* dcb);

}  // namespace ostrel
