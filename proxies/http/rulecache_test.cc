// The rule-answer cache: keys and their shared entries, option-set slots,
// flushes that keep the counters, and hits copied while other workers
// update the cache.
#include "proxies/http/rulecache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"
#include "tests/support/http_testutil.h"

namespace ostrel {
namespace {

uint32_t ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A null-terminated option list over the given texts.

// The key of a query as tr_verify_key gives it.
const char* const kQuery = "Vhttp 10.0.0.1 10.0.0.1 198.51.100.10 lab.example";

std::string joined(char** options) {
  std::string out;
  for (char** o = options; o && *o; ++o) out += std::string(out.empty() ? "" : " ") + *o;
  return out;
}

class RuleCache : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    cache_ = std::make_unique<RULE_CACHE>();
  }
  void TearDown() override {
    if (cache_->entries) {
      tr_RCacheReset(cache_.get(), 1);
      free(cache_->entries);
      free(cache_->slots);
    }
    root_.reset();
  }
  // The options of a lookup, "-" on a miss.
  std::string hit(const char* client, const char* server, const char* cif = "eth0", const char* sif = "eth1",
                  const char* query = kQuery) {
    char** options = nullptr;
    if (!tr_RCacheHit(cache_.get(), ip(client), ip(server), cif, sif, query, &options)) return "-";
    std::string out = joined(options);
    free(options);
    return out;
  }
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<RULE_CACHE> cache_;
};

TEST_F(RuleCache, KeysSharingTheLowBitsShareAnEntry) {
  ASSERT_EQ(tr_RCacheInit(cache_.get(), 4, 8, 64, 0), 0);
  EXPECT_EQ(cache_->entry_count, 4096u);
  OptionList a({"http", "http-allurl"});
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10"), "-");
  ASSERT_EQ(tr_RCacheUpdate(cache_.get(), ip("10.0.0.1"), ip("198.51.100.10"), "eth0", "eth1", kQuery, a.get()), 1);
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10"), "http http-allurl");
  // Every part of the key counts.
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10", "eth2"), "-");
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10", "eth0", "eth2"), "-");
  EXPECT_EQ(hit("10.0.0.1", "198.51.101.10"), "-");
  // So does the rest of the query: another host name at the same address.
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10", "eth0", "eth1", "Vhttp 10.0.0.1 10.0.0.1 198.51.100.10 alias.example"), "-");
  // 10.0.0.17 has the same low 4 bits: it takes the entry over.
  OptionList b({"http"});
  ASSERT_EQ(tr_RCacheUpdate(cache_.get(), ip("10.0.0.17"), ip("198.51.100.10"), "eth0", "eth1", kQuery, b.get()), 1);
  EXPECT_EQ(hit("10.0.0.17", "198.51.100.10"), "http");
  EXPECT_EQ(hit("10.0.0.1", "198.51.100.10"), "-");
  // Equal sets share one slot.
  OptionList b2({"http"});
  ASSERT_EQ(tr_RCacheUpdate(cache_.get(), ip("10.0.0.2"), ip("198.51.100.10"), "eth0", "eth1", kQuery, b2.get()), 1);
  EXPECT_EQ(tr_RCacheFindSlot(cache_.get(), b2.get()), 1);
  uint32_t hits, updates, accesses;
  ASSERT_EQ(tr_RCacheGetStats(cache_.get(), &hits, &updates, &accesses), 1);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(updates, 3u);
  EXPECT_EQ(accesses, 8u);
}

TEST_F(RuleCache, SlotsRunOutAndAFlushKeepsTheCounters) {
  ASSERT_EQ(tr_RCacheInit(cache_.get(), 4, 4, 32, 0), 0);
  for (int i = 0; i < 33; ++i) {
    OptionList set({"http-https", "set" + std::to_string(i)});
    std::string client = "10.0.0." + std::to_string(i % 16);
    std::string server = "198.51.100." + std::to_string(i / 16 + 1);
    EXPECT_EQ(tr_RCacheUpdate(cache_.get(), ip(client.c_str()), ip(server.c_str()), "eth0", "eth1", kQuery, set.get()),
              i < 32 ? 1 : 0)
        << i;
  }
  EXPECT_EQ(hit("10.0.0.0", "198.51.100.3"), "-");  // the 33rd
  EXPECT_EQ(hit("10.0.0.15", "198.51.100.2"), "http-https set31");
  uint32_t hits, updates, accesses;
  ASSERT_EQ(tr_RCacheGetStats(cache_.get(), &hits, &updates, &accesses), 1);
  EXPECT_EQ(updates, 32u);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(accesses, 2u);
  // A flush with the sets frees them and keeps the counters.
  ASSERT_EQ(tr_RCacheReset(cache_.get(), 1), 1);
  EXPECT_EQ(cache_->slots[0].texts, nullptr);
  ASSERT_EQ(tr_RCacheGetStats(cache_.get(), &hits, &updates, &accesses), 1);
  EXPECT_EQ(updates, 32u);
  // A flush without freeing the sets keeps their slots.
  OptionList set({"x"});
  ASSERT_EQ(tr_RCacheUpdate(cache_.get(), ip("10.0.0.5"), ip("198.51.100.4"), "eth0", "eth1", kQuery, set.get()), 1);
  ASSERT_EQ(tr_RCacheReset(cache_.get(), 0), 1);
  EXPECT_EQ(hit("10.0.0.5", "198.51.100.4"), "-");
  EXPECT_NE(cache_->slots[0].texts, nullptr);
}

TEST_F(RuleCache, HitsAreCopiesWhileOthersUpdateAndFlush) {
  ASSERT_EQ(tr_RCacheInit(cache_.get(), 4, 8, 64, 0), 0);
  OptionList a({"http", "http-allurl", "http-allext"});
  ASSERT_EQ(tr_RCacheUpdate(cache_.get(), ip("10.0.0.1"), ip("198.51.100.10"), "eth0", "eth1", kQuery, a.get()), 1);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string got = hit("10.0.0.1", "198.51.100.10");
        if (got != "-" && got != "http http-allurl http-allext") ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      tr_RCacheReset(cache_.get(), 1);
      tr_RCacheUpdate(cache_.get(), ip("10.0.0.1"), ip("198.51.100.10"), "eth0", "eth1", kQuery, a.get());
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  uint32_t hits, updates, accesses;
  ASSERT_EQ(tr_RCacheGetStats(cache_.get(), &hits, &updates, &accesses), 1);
  EXPECT_EQ(accesses, 8000u);
  EXPECT_EQ(updates, 501u);
}

TEST_F(RuleCache, TheProcessCachesBySchemeAndTheirFlush) {
  ASSERT_TRUE(InitRuleCaches());
  RULE_CACHE* http = RuleCacheFor(SCHEME_HTTP);
  RULE_CACHE* https = RuleCacheFor(SCHEME_HTTPS);
  RULE_CACHE* ftp = RuleCacheFor(SCHEME_FTP);
  ASSERT_TRUE(http && https && ftp);
  EXPECT_EQ(RuleCacheFor(SCHEME_GOPHER), nullptr);
  EXPECT_EQ(http->entry_count, 4096u);
  EXPECT_EQ(http->slot_count, 64);
  EXPECT_EQ(https->entry_count, 256u);
  EXPECT_EQ(https->slot_count, 32);
  EXPECT_EQ(ftp->slot_count, 32);
  OptionList set({"http-https"});
  ASSERT_EQ(tr_RCacheUpdate(https, ip("10.0.0.1"), ip("198.51.100.10"), "a", "b", kQuery, set.get()), 1);
  ResetRuleCaches();
  char** options = nullptr;
  EXPECT_EQ(tr_RCacheHit(https, ip("10.0.0.1"), ip("198.51.100.10"), "a", "b", kQuery, &options), 0);
  EXPECT_EQ(https->slots[0].texts, nullptr);
}

}  // namespace
}  // namespace ostrel
