// The services table of a drive root as shared state: a table folder that
// another user made, or may write in, is not used.
#include "platform/system/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/procstat.h"
#include "tests/support/drive_root.h"
#include "tests/support/other_user.h"

namespace ostrel {
namespace {

// Another user writes a record naming one of root's processes as a running
// service that never connected; a stop of that service by root would send
// the process SIGTERM. Only a folder of root's that no one else may write
// in is taken.
TEST(ServiceTable, AFolderAnotherUserMadeOrMayWriteIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  for (const testing::OwnerCase& r : testing::owner_cases(0700, kOther)) {
    SCOPED_TRACE(r.id);
    testing::DriveRoot root;
    ASSERT_TRUE(root.make("ostrel-servicetable", false));
    std::string folder = map_path("/Velmor/Ostrel/services");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(r.set_on(folder));
    pid_t victim = fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      pause();
      _exit(0);
    }
    std::string record = "name victim\npid " + std::to_string(victim) + "\nstart " +
                         std::to_string(process_start_time(victim)) + "\ndispatcher 0\nstate 4\naccepted 1\n";
    bool wrote = testing::append_as_user(kOther, "/Velmor/Ostrel/services/victim.service", record, true);
    EXPECT_EQ(wrote, !r.taken());
    ServiceRecord rec;
    DWORD result = service_control("victim", SERVICE_CONTROL_STOP, 0, &rec);
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0) << "root's process was signalled";
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    if (r.taken()) {
      // The folder still serves root: a service starts and is found.
      ServiceRecord started;
      service_start("mine", {"/bin/sleep", "30"}, 0, &started);
      EXPECT_TRUE(service_table_read("mine", &started));
      EXPECT_GT(started.pid, 0);
      if (started.pid > 0) kill(started.pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace ostrel
