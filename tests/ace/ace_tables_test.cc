// The constant tables of the ACE client are exactly what their generator
// writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

TEST(AceTables, FileEqualsGeneratorOutput) {
  std::string command = std::string(getenv("OSTREL_BIN")) + "/ostrel_ace_tables_gen";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string generated;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) generated.append(buffer, n);
  ASSERT_EQ(pclose(p), 0);
  std::ifstream in(std::string(getenv("OSTREL_SOURCE")) + "/lib/auth/ace_tables.inc", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), generated);
}
