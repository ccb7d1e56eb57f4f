// Live-allocation counters of the control daemon's records, one per kind.
#pragma once

namespace ostrel {

enum MEMSTAT_KIND {
  MS_GWU,
  MS_GWU_LIST,
  MS_GWU_TREE,
  MS_GWG,
  MS_GWG_LIST,
  MS_GWG_TREE,
  MS_GWTHR_LIST,
  MS_GWLOC,
  MS_GWDST,
  MS_GWLIM,
  MS_GWR,
  MS_GWR_LIST,
  MS_GWR_TREE,
  MS_GWR_TREE_LIST,
  MS_WORD_LIST,
  MS_GWEVENT,
  MS_COUNT
};

extern int memstat[MS_COUNT];
// Names in counter order ("gwu", "gwu_list", ...).
extern const char* const memstat_names[MS_COUNT];

}  // namespace ostrel
