// zanipc, a test tool that attaches like an emulated process: it maps the
// shared section, takes a slot for its own pid (raise value 1), attaches the
// five global critical sections, runs its commands in order and releases
// its slot at the end. Commands and their lines:
//   section       ok SIZE CREATED   (the mapped size; CREATED 1 when this process made it)
//   slot          ok N
//   ptab          ok SLOT:PID ...   (every taken slot)
//   enter NAME    ok                (NAME a section's full name)
//   leave NAME    ok
//   owner NAME    ok PID            (0 when free)
//   sleep S       ok                (after S seconds)
// Any failure prints "err N" (errno or Win32 error) and the tool goes on.
#pragma once

namespace ostrel::zan {

int zanipc_main(int argc, char** argv);

}  // namespace ostrel::zan
