#include "wardhub/describe.h"

#include <cstdio>

namespace ostrel {

std::string describe_location(const gwloc* l) {
  std::string text;
  switch (l->type) {
    case AD_ALL:
      text = "any";
      break;
    case AD_NET:
      text = l->address || l->name.empty() ? "net " + dotted(l->address) + "/" + dotted(l->netmask)
                                           : "net ." + l->name;
      break;
    default:
      text = "host";
      if (l->address) text += " " + dotted(l->address);
      if (!l->name.empty()) text += " " + l->name;
      break;
  }
  if (l->interface) text += "@" + dotted(l->interface);
  if (l->flags & AD_MACADDR) {
    char ether[32];
    snprintf(ether, sizeof ether, " ether%s=%02x:%02x:%02x:%02x:%02x:%02x", (l->flags & AD_ATSIGN) ? "@" : "",
             l->ether[0], l->ether[1], l->ether[2], l->ether[3], l->ether[4], l->ether[5]);
    text += ether;
  }
  return text;
}

std::string describe_rule(const gwr* r) {
  std::string text = "#" + std::to_string(r->number) + (r->deny ? " deny " : " allow ") +
                     describe_location(r->source) + " -> " + describe_location(r->destination->location);
  if (r->destination->has_timespec) text += " [" + r->destination->timespec + "]";
  if (const gwlim* l = r->destination->limits) {
    char flags[16];
    snprintf(flags, sizeof flags, "0x%02x", l->flags);
    text += " (" + l->text + ") flags=" + flags;
  }
  if (!r->thresholds) {
    text += " <>";
  } else {
    text += " <";
    for (const gwthr* t = r->thresholds; t; t = t->next)
      text += (t == r->thresholds ? "" : " ") + std::to_string(t->tries) + "/" + std::to_string(t->period);
    text += ">";
  }
  return text;
}

}  // namespace ostrel
