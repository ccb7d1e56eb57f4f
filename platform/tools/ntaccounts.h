// The ntaccounts tool: sets up the account stand-in (platform/security/netapi.h).
//
//   ntaccounts member DOMAIN                    this host joins DOMAIN
//   ntaccounts workgroup NAME                   this host is in a workgroup
//   ntaccounts domain NAME CONTROLLER [--down]  a domain and its controller
//   ntaccounts trust NAME                       the host's domain trusts NAME
//   ntaccounts user DOMAIN NAME                 an account; password: first
//                                               line of standard input
//   ntaccounts group DOMAIN GROUP [USER...]     a global group and its members
//   ntaccounts list                             everything but the hashes
//
// Domain and controller names are kept in upper case (15 characters at
// most); DOMAIN equal to this computer's name makes an account or group of
// the computer itself. Repeating a command replaces what it set (an account
// and a group keep their RID). Exit status 0 done, 1 failure (with a
// message), 2 usage.
#pragma once

namespace ostrel {

int ntaccounts_main(int argc, char** argv);

}  // namespace ostrel
