// IPv4 look-ups in the host's resolver: a name's canonical name and its
// addresses, and the name of an address. Header only: the daemon library's
// host build and the runtime's socket add-in (which links no platform
// library) both answer from it, each with its own error numbers.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel {

// Up to MAX distinct IPv4 addresses of a name, with its canonical name.
template <int MAX>
class HostLookup {
 public:
  HostLookup() = default;
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  ~HostLookup() {
    if (list_) freeaddrinfo(list_);
  }

  // Asks the resolver: 0, or its EAI_ error. With 0, count() may still be
  // 0 (the name has no IPv4 address).
  int run(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    int rc = getaddrinfo(name, nullptr, &hints, &list_);
    if (rc != 0) {
      list_ = nullptr;
      return rc;
    }
    canonical_ = list_->ai_canonname ? list_->ai_canonname : name;
    for (addrinfo* ai = list_; ai != nullptr && count_ < MAX; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
      uint32_t a = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      bool seen = false;
      for (int i = 0; i < count_; ++i) seen = seen || addresses_[i] == a;
      if (!seen) addresses_[count_++] = a;
    }
    return 0;
  }

  // The canonical name (the name asked when the resolver gives none);
  // valid while this object lives.
  const char* canonical() const { return canonical_; }
  int count() const { return count_; }
  // Network byte order.
  const uint32_t* addresses() const { return addresses_; }

 private:
  addrinfo* list_ = nullptr;
  const char* canonical_ = "";
  uint32_t addresses_[MAX] = {};
  int count_ = 0;
};

// The name of an IPv4 address (network byte order) into name: 0, or the
// resolver's EAI_ error (EAI_NONAME when the address has no name).
inline int host_name_of(uint32_t address, char* name, size_t size) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  return getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, name, static_cast<socklen_t>(size), nullptr, 0,
                     NI_NAMEREQD);
}

}  // namespace ostrel
