// The burrowd.cf reader and the dump.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/daemon/resolver.h"
#include "proxies/gopher/gopher.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

GOPHER_SERVER* parse(const std::string& text) { return server_list_parse(text.data(), text.size(), "fw.example"); }

int count(const GOPHER_SERVER* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

const char* RECORD_A = "name=Alpha\nnumb=1\ntype=1\nport=70\npath=/a\nhost=198.51.100.10\n";
const char* RECORD_B = "name=Beta\r\nnumb=2\r\ntype=0\r\nport=7070\r\npath=\r\nhost=b.example   \r\n";

TEST(ServerFile, CompleteRecordsInFileOrderAndAnUnfinishedLastOneDropped) {
  GOPHER_SERVER* list = parse(std::string(RECORD_A) + RECORD_B + "name=Gamma\nnumb=3\ntype=1\nport=70\npath=/g\n");
  ASSERT_EQ(count(list), 2);
  EXPECT_STREQ(list->name, "Alpha");
  EXPECT_EQ(list->number, 1);
  EXPECT_EQ(list->type, '1');
  EXPECT_EQ(list->port, 70);
  EXPECT_STREQ(list->path, "/a");
  EXPECT_STREQ(list->host, "198.51.100.10");
  EXPECT_STREQ(list->next->name, "Beta");
  EXPECT_EQ(list->next->type, '0');
  EXPECT_EQ(list->next->port, 7070);
  EXPECT_STREQ(list->next->path, "");
  EXPECT_STREQ(list->next->host, "b.example");  // carriage return and blanks cut
  server_list_free(list);
}

TEST(ServerFile, Rows) {
  struct Row {
    const char* id;
    std::string text;
    int entries;
    const char* first_name;
    const char* first_host;
  } rows[] = {
      {"capital-keys", "NAME=Up\nNuMb=1\nTYPE=1\nPORT=70\nPATH=/\nHOST=h\n", 1, "Up", "h"},
      {"name-restarts", "name=Old\nnumb=1\ntype=1\nname=New\nnumb=2\ntype=1\nport=70\npath=\nhost=n\n", 1, "New", "n"},
      {"out-of-order-ignored", "name=X\ntype=1\nnumb=1\ntype=1\nhost=early\nport=70\npath=/p\nhost=x\n", 1, "X", "x"},
      {"empty-value-waits", "name=E\nnumb=\nnumb=4\ntype=1\nport=70\npath=\nhost=\nhost=e\n", 1, "E", "e"},
      {"comments-and-junk", "# c\n\nno equals here\nname=C\nnumb=1\ntype=1\nport=70\npath=\nhost=c", 1, "C", "c"},
      {"empty-file", "", 1, "No Gopher entries configured", "fw.example"},
      {"no-complete-record", "name=Half\nnumb=1\n", 1, "No Gopher entries configured", "fw.example"},
      // The tail of an over-long line is never read as a line of its own.
      {"over-long-line", "name=L\nnumb=1\ntype=1\nport=70\npath=" + std::string(300, 'p') + "host=tail\nhost=l\n", 1,
       "No Gopher entries configured", "fw.example"},
      {"over-long-then-path", "name=L\nnumb=1\ntype=1\nport=70\n#" + std::string(300, 'x') + "\npath=/\nhost=l\n", 1,
       "L", "l"},
  };
  for (const Row& r : rows) {
    GOPHER_SERVER* list = parse(r.text);
    ASSERT_EQ(count(list), r.entries) << r.id;
    EXPECT_STREQ(list->name, r.first_name) << r.id;
    EXPECT_STREQ(list->host, r.first_host) << r.id;
    server_list_free(list);
  }
  GOPHER_SERVER* fallback = parse("");
  EXPECT_EQ(fallback->type, '1');
  EXPECT_EQ(fallback->port, 70);
  EXPECT_STREQ(fallback->path, "");
  server_list_free(fallback);
}

TEST(ServerFile, DumpFormatAndMissingFile) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("gopher-servers"));
  std::ofstream(root.path() + "/Velmor/Ostrel/sg/burrowd.cf") << RECORD_A << RECORD_B;
  GOPHER_SERVER* list = server_list_load("/Velmor/Ostrel/sg/burrowd.cf");
  ASSERT_EQ(count(list), 2);
  ASSERT_EQ(server_list_dump(GOPHER_DUMP_PATH, list), 0);
  EXPECT_EQ(testing::read_file(root.path() + "/Velmor/Ostrel/sg/burrowd.servers"),
            "Name=Alpha\nNumb=1\nType=1\nPort=70\nPath=/a\nHost=198.51.100.10\n\n"
            "Name=Beta\nNumb=2\nType=0\nPort=7070\nPath=\nHost=b.example\n\n");
  server_list_free(list);
  // A file without a complete record names this host in its default entry
  // (looked up through a stand-in resolver: no query leaves the machine).
  static const NETDB_OPS ops = {
      [](const char*, NETDB_HOST* host, int*) {
        *host = NETDB_HOST{};
        snprintf(host->name, sizeof host->name, "fw.lab.example");
        return 1;
      },
      [](uint32_t, NETDB_HOST*) { return 0; }};
  netdb_set_ops(&ops);
  std::ofstream(root.path() + "/Velmor/Ostrel/sg/empty.cf") << "# nothing\n";
  GOPHER_SERVER* fallback = server_list_load("/Velmor/Ostrel/sg/empty.cf");
  ASSERT_EQ(count(fallback), 1);
  char fqdn[256] = "";
  getmyFQDN(fqdn, sizeof fqdn);
  EXPECT_STREQ(fallback->host, fqdn);
  EXPECT_STREQ(fallback->host, "fw.lab.example");
  server_list_free(fallback);
  netdb_set_ops(nullptr);
  EXPECT_EQ(server_list_load("/Velmor/Ostrel/sg/missing.cf"), nullptr);
  EXPECT_EQ(server_list_load(nullptr), nullptr);
  EXPECT_EQ(server_list_dump(GOPHER_DUMP_PATH, nullptr), -1);
}

}  // namespace
}  // namespace ostrel
