// Performance data of the process object, built afresh at each query from
// the processes /proc shows.
#include "platform/system/perfdata.h"

#include <strings.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/procstat.h"
#include "platform/system/registry.h"

namespace ostrel {

namespace {

struct CounterName {
  DWORD number;
  const char* name;
};
constexpr CounterName kNames[] = {
    {1, "1847"},
    {2, "System"},
    {4, "Memory"},
    {PERF_TITLE_PROCESS, "Process"},
    {232, "Thread"},
    {PERF_TITLE_ID_PROCESS, "ID Process"},
    {PERF_TITLE_CREATING_PROCESS_ID, "Creating Process ID"},
};

// Offsets in an instance's counter block.
constexpr DWORD kCreatorOffset = 4;
constexpr DWORD kIdOffset = 8;
constexpr DWORD kCounterBlockSize = 16;

size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

void put(std::string* out, size_t at, const void* record, size_t size) { memcpy(out->data() + at, record, size); }

std::u16string wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

struct Instance {
  std::string name;
  DWORD pid;
  DWORD creator;
};

// The process object: its type record, two counter definitions and the
// instances.
std::string process_object(const std::vector<Instance>& instances) {
  std::string out(sizeof(PERF_OBJECT_TYPE) + 2 * sizeof(PERF_COUNTER_DEFINITION), '\0');
  PERF_COUNTER_DEFINITION creator{};
  creator.ByteLength = sizeof creator;
  creator.CounterNameTitleIndex = PERF_TITLE_CREATING_PROCESS_ID;
  creator.CounterHelpTitleIndex = PERF_TITLE_CREATING_PROCESS_ID + 1;
  creator.DetailLevel = PERF_DETAIL_NOVICE;
  creator.CounterType = PERF_COUNTER_RAWCOUNT;
  creator.CounterSize = 4;
  creator.CounterOffset = kCreatorOffset;
  PERF_COUNTER_DEFINITION id = creator;
  id.CounterNameTitleIndex = PERF_TITLE_ID_PROCESS;
  id.CounterHelpTitleIndex = PERF_TITLE_ID_PROCESS + 1;
  id.CounterOffset = kIdOffset;
  put(&out, sizeof(PERF_OBJECT_TYPE), &creator, sizeof creator);
  put(&out, sizeof(PERF_OBJECT_TYPE) + sizeof creator, &id, sizeof id);
  for (const Instance& i : instances) {
    std::u16string name = wide(i.name);
    size_t name_bytes = (name.size() + 1) * 2;
    size_t at = out.size();
    size_t length = align8(sizeof(PERF_INSTANCE_DEFINITION) + name_bytes);
    out.resize(at + length + kCounterBlockSize, '\0');
    PERF_INSTANCE_DEFINITION def{};
    def.ByteLength = static_cast<DWORD>(length);
    def.UniqueID = PERF_NO_UNIQUE_ID;
    def.NameOffset = sizeof def;
    def.NameLength = static_cast<DWORD>(name_bytes);
    put(&out, at, &def, sizeof def);
    put(&out, at + sizeof def, name.c_str(), name_bytes);
    PERF_COUNTER_BLOCK block{kCounterBlockSize};
    put(&out, at + length, &block, sizeof block);
    put(&out, at + length + kCreatorOffset, &i.creator, 4);
    put(&out, at + length + kIdOffset, &i.pid, 4);
  }
  PERF_OBJECT_TYPE type{};
  type.TotalByteLength = static_cast<DWORD>(out.size());
  type.DefinitionLength = sizeof(PERF_OBJECT_TYPE) + 2 * sizeof(PERF_COUNTER_DEFINITION);
  type.HeaderLength = sizeof(PERF_OBJECT_TYPE);
  type.ObjectNameTitleIndex = PERF_TITLE_PROCESS;
  type.ObjectHelpTitleIndex = PERF_TITLE_PROCESS + 1;
  type.DetailLevel = PERF_DETAIL_NOVICE;
  type.NumCounters = 2;
  type.DefaultCounter = 0;
  type.NumInstances = static_cast<LONG>(instances.size());
  put(&out, 0, &type, sizeof type);
  return out;
}

// True when the value name asks for the process object: "Global", or a list
// of decimal numbers that holds its number.
bool wants_process(const char* name) {
  if (strcasecmp(name, "Global") == 0) return true;
  const char* p = name;
  while (*p) {
    char* end = nullptr;
    unsigned long n = strtoul(p, &end, 10);
    if (end == p) return false;
    if (n == PERF_TITLE_PROCESS) return true;
    p = end;
    while (*p == ' ') ++p;
  }
  return false;
}

}  // namespace

std::string perfdata_counter_names() {
  std::string out;
  for (const CounterName& c : kNames) {
    out += std::to_string(c.number);
    out.push_back('\0');
    out += c.name;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

LONG perfdata_query(const char* name, DWORD* type, BYTE* data, DWORD* size) {
  if (name == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  std::string answer;
  if (strcasecmp(name, "Counter 009") == 0) {
    answer = perfdata_counter_names();
    if (type != nullptr) *type = REG_MULTI_SZ;
  } else {
    std::string objects;
    DWORD count = 0;
    if (wants_process(name)) {
      std::vector<Instance> instances{{"Idle", 0, 0}};
      for (const ProcessEntry& p : process_list())
        instances.push_back({p.name, static_cast<DWORD>(p.pid), static_cast<DWORD>(process_parent_pid(p.pid))});
      instances.push_back({"_Total", 0, 0});
      objects = process_object(instances);
      count = 1;
    }
    std::u16string system = wide("OSTREL");
    size_t system_bytes = (system.size() + 1) * 2;
    size_t header = align8(sizeof(PERF_DATA_BLOCK) + system_bytes);
    PERF_DATA_BLOCK block{};
    memcpy(block.Signature, u"PERF", sizeof block.Signature);
    block.LittleEndian = 1;
    block.Version = 1;
    block.Revision = 1;
    block.TotalByteLength = static_cast<DWORD>(header + objects.size());
    block.HeaderLength = static_cast<DWORD>(header);
    block.NumObjectTypes = count;
    block.DefaultObject = static_cast<LONG>(PERF_TITLE_PROCESS);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    block.SystemTime = {static_cast<WORD>(utc.tm_year + 1900), static_cast<WORD>(utc.tm_mon + 1),
                        static_cast<WORD>(utc.tm_wday),         static_cast<WORD>(utc.tm_mday),
                        static_cast<WORD>(utc.tm_hour),         static_cast<WORD>(utc.tm_min),
                        static_cast<WORD>(utc.tm_sec),          static_cast<WORD>(now.tv_nsec / 1000000)};
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    block.PerfFreq = 1000000000;
    block.PerfTime = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    block.PerfTime100nSec = static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
    block.SystemNameLength = static_cast<DWORD>(system_bytes);
    block.SystemNameOffset = sizeof block;
    answer.assign(header, '\0');
    put(&answer, 0, &block, sizeof block);
    put(&answer, sizeof block, system.c_str(), system_bytes);
    answer += objects;
    if (type != nullptr) *type = REG_BINARY;
  }
  DWORD room = *size;
  *size = static_cast<DWORD>(answer.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < answer.size()) return ERROR_MORE_DATA;
  memcpy(data, answer.data(), answer.size());
  return ERROR_SUCCESS;
}

}  // namespace ostrel
