// evtlog: prints the records of the event log under the drive root.
//   evtlog [-n COUNT] [-s SOURCE]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/system/eventlog.h"
#include "platform/base/usage.h"

namespace {

constexpr const char* kUsage = "usage: evtlog [-n COUNT] [-s SOURCE]\n";
void usage() { fputs(kUsage, stderr); }

}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  size_t count = 0;
  std::string source;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = strtoul(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *argv[i] == '-' || *end != '\0' || v == 0 || v > 1000000) {
        fprintf(stderr, "evtlog: bad count '%s'\n", argv[i]);
        return 2;
      }
      count = v;
    } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      source = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  std::vector<ostrel::EventRecord> records;
  if (!ostrel::eventlog_read(source, count, &records)) {
    fprintf(stderr, "evtlog: cannot read %s: %s\n", ostrel::eventlog_path(), strerror(errno));
    return 1;
  }
  // The texts are printed escaped, so a record is one line on the terminal.
  for (const ostrel::EventRecord& r : records) {
    printf("%s %s %s (category %u, event %u)", r.time.c_str(), r.type.c_str(),
           ostrel::eventlog_escape(r.source).c_str(), r.category, r.event_id);
    const char* sep = ": ";
    for (const std::string& s : r.strings) {
      printf("%s%s", sep, ostrel::eventlog_escape(s).c_str());
      sep = " | ";
    }
    printf("\n");
  }
  return 0;
}
