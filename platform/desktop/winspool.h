// Raw printing. A printer is a key of the registry store below
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Control\Print\Printers"
// (the key's name is the printer's) with the REG_SZ value "Port" (for
// example "LPT1:"); `ostrelreg` sets them. A printer connection is a key
// ",,HOST,NAME" below "...\Control\Print\Connections" for the printer
// "\\HOST\NAME". A document is spooled to a private file
// "spool/KEY/.job-..." of the drive root (KEY the printer's key name)
// while it is written (held locked: an unfinished job) and renamed to a
// name without the dot when it ends, so a finished job appears whole as one
// 0600 file. The spool folders are made private to their owner and used
// only when they are. Every call honours platform_fail_next under its own name.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD PRINTER_ENUM_LOCAL = 0x2u;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x4u;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x40u;

constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
constexpr DWORD ERROR_SPL_NO_STARTDOC = 3003;

struct PRINTER_INFO_2A {
  char* pServerName;
  char* pPrinterName;
  char* pShareName;
  char* pPortName;
  char* pDriverName;
  char* pComment;
  char* pLocation;
  void* pDevMode;
  char* pSepFile;
  char* pPrintProcessor;
  char* pDatatype;
  char* pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;  // minutes after midnight; 0 here
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;      // jobs started and not yet ended
  DWORD AveragePPM;
};

struct DOC_INFO_1A {
  char* pDocName;
  char* pOutputFile;
  char* pDatatype;  // null or "RAW"
};

// Level 2 only (ERROR_INVALID_LEVEL). The local printers (with
// PRINTER_ENUM_LOCAL) and connections (PRINTER_ENUM_CONNECTIONS) as
// PRINTER_INFO_2A records in
// name order regardless of case, followed by their strings, all in buffer.
// A buffer too small gives FALSE, ERROR_INSUFFICIENT_BUFFER and the size in
// *needed; no printers give TRUE with nothing returned.
BOOL EnumPrintersA(DWORD flags, const char* name, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                   DWORD* returned);
// A printer by name regardless of case (ERROR_INVALID_PRINTER_NAME).
BOOL OpenPrinterA(const char* name, HANDLE* printer, void* defaults);
// Level 1; one document at a time per handle. The job's id, or 0.
DWORD StartDocPrinterA(HANDLE printer, DWORD level, BYTE* doc_info);
BOOL WritePrinter(HANDLE printer, const void* data, DWORD size, DWORD* written);
// The job is finished: its file appears under its final name.
BOOL EndDocPrinter(HANDLE printer);
// A document still open is dropped.
BOOL ClosePrinter(HANDLE printer);

}  // namespace ostrel
