#include "wardhub/memstat.h"

namespace ostrel {

int memstat[MS_COUNT];
const char* const memstat_names[MS_COUNT] = {
    "gwu",  "gwu_list", "gwu_tree", "gwg",     "gwg_list",     "gwg_tree",
    "gwthr_list", "gwloc", "gwdst", "gwlim", "gwr", "gwr_list", "gwr_tree",
    "gwr_tree_list", "word_list", "gwevent",
};

}  // namespace ostrel
