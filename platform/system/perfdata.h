// Performance data through the registry: the counter names under
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Perflib"
// ("Last Counter") and its key "009" ("Counters": number and name, in
// turns), and the data itself, asked of HKEY_PERFORMANCE_DATA with the
// decimal numbers of the objects wanted ("Global": all of them). One object
// is served, "Process", with one instance per process of the caller's pid
// namespace (from /proc), named after its command, and the counters
// "Creating Process ID" and "ID Process"; the instances "Idle" and "_Total"
// carry process id 0.
//
// The answer has the documented layout: a data block, then per object its
// type record, its counter definitions and its instances, each instance
// followed by its counter block. Texts are UTF-16.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace ostrel {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct PERF_DATA_BLOCK {
  char16_t Signature[4];  // "PERF"
  DWORD LittleEndian;
  DWORD Version;
  DWORD Revision;
  DWORD TotalByteLength;
  DWORD HeaderLength;
  DWORD NumObjectTypes;
  LONG DefaultObject;
  SYSTEMTIME SystemTime;
  int64_t PerfTime;
  int64_t PerfFreq;
  int64_t PerfTime100nSec;
  DWORD SystemNameLength;
  DWORD SystemNameOffset;
};

struct PERF_OBJECT_TYPE {
  DWORD TotalByteLength;   // the object with its definitions and instances
  DWORD DefinitionLength;  // this record and the counter definitions
  DWORD HeaderLength;      // this record
  DWORD ObjectNameTitleIndex;
  DWORD ObjectNameTitle;
  DWORD ObjectHelpTitleIndex;
  DWORD ObjectHelpTitle;
  DWORD DetailLevel;
  DWORD NumCounters;
  LONG DefaultCounter;
  LONG NumInstances;
  DWORD CodePage;
  int64_t PerfTime;
  int64_t PerfFreq;
};

struct PERF_COUNTER_DEFINITION {
  DWORD ByteLength;
  DWORD CounterNameTitleIndex;
  DWORD CounterNameTitle;
  DWORD CounterHelpTitleIndex;
  DWORD CounterHelpTitle;
  LONG DefaultScale;
  DWORD DetailLevel;
  DWORD CounterType;
  DWORD CounterSize;
  DWORD CounterOffset;  // from the start of the instance's counter block
};

struct PERF_INSTANCE_DEFINITION {
  DWORD ByteLength;  // this record and its name; the counter block follows
  DWORD ParentObjectTitleIndex;
  DWORD ParentObjectInstance;
  LONG UniqueID;
  DWORD NameOffset;  // from the start of this record
  DWORD NameLength;  // in bytes, the terminating NUL included
};

struct PERF_COUNTER_BLOCK {
  DWORD ByteLength;
};

constexpr DWORD PERF_NO_INSTANCES = 0xFFFFFFFFu;  // NumInstances of an object without instances
constexpr DWORD PERF_DETAIL_NOVICE = 100;
constexpr DWORD PERF_COUNTER_RAWCOUNT = 0x00010000u;
constexpr LONG PERF_NO_UNIQUE_ID = -1;

// The counter numbers served.
constexpr DWORD PERF_TITLE_PROCESS = 230;
constexpr DWORD PERF_TITLE_ID_PROCESS = 784;
constexpr DWORD PERF_TITLE_CREATING_PROCESS_ID = 1410;
constexpr DWORD PERF_LAST_COUNTER = 1847;

// The "Counters" multi-string (number, name, number, name, ..., and the
// closing NUL).
std::string perfdata_counter_names();
// The answer to a query of HKEY_PERFORMANCE_DATA, as RegQueryValueExA gives
// it: ERROR_MORE_DATA while *size is too small for data.
LONG perfdata_query(const char* name, DWORD* type, BYTE* data, DWORD* size);

}  // namespace ostrel
