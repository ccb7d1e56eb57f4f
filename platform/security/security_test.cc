// Security records, account lookup and the message box.
#include "platform/security/security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/desktop/user.h"

namespace ostrel {
namespace {

TEST(Security, WellKnownSidsAndAllowListInDescriptor) {
  PSID world = nullptr, system = nullptr, admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world));
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  EXPECT_EQ(GetLengthSid(world), 12u);
  EXPECT_EQ(GetLengthSid(admins), 16u);
  EXPECT_EQ(*GetSidSubAuthority(admins, 1), 544u);
  EXPECT_FALSE(EqualSid(world, system));
  // Room for exactly two of the three entries.
  DWORD size = sizeof(ACL) + 2 * (8 + 12);
  std::vector<unsigned char> buffer(size);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, world));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  EXPECT_EQ(acl->AceCount, 2);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, GENERIC_ALL);
  EXPECT_TRUE(EqualSid(&allowed->SidStart, world));

  // An audit entry for success and failure, in a list of its own.
  std::vector<unsigned char> audit_buffer(sizeof(ACL) + 8 + 12);
  auto* audit = reinterpret_cast<ACL*>(audit_buffer.data());
  ASSERT_TRUE(InitializeAcl(audit, static_cast<DWORD>(audit_buffer.size()), ACL_REVISION));
  ASSERT_TRUE(AddAuditAccessAce(audit, ACL_REVISION, DELETE, world, TRUE, TRUE));
  ASSERT_TRUE(GetAce(audit, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, SYSTEM_AUDIT_ACE_TYPE);
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags, SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);
  EXPECT_FALSE(AddAuditAccessAce(audit, ACL_REVISION, DELETE, world, TRUE, FALSE));

  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  BOOL present = FALSE, defaulted = TRUE;
  ACL* got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(got, acl);
  EXPECT_FALSE(defaulted);
  // A present null DACL (open to all).
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(SetKernelObjectSecurity(handle_from_value(0xFFFFFFFCu), DACL_SECURITY_INFORMATION, &sd));
  EXPECT_FALSE(SetKernelObjectSecurity(handle_from_value(4000), DACL_SECURITY_INFORMATION, &sd));
  // A damaged list is refused.
  acl->AclSize = sizeof(ACL) + 4;
  EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  FreeSid(world);
  FreeSid(system);
  FreeSid(admins);
}

TEST(Security, LookupAccountName) {
  alignas(4) BYTE sid[64];
  char domain[32];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "root", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(use, SidTypeUser);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 5);
  EXPECT_EQ(*GetSidSubAuthority(sid, 4), 500u);  // root is the Administrator
  std::string computer = domain;
  EXPECT_FALSE(computer.empty());
  // A group; the same name with this computer as its domain.
  sid_size = sizeof sid;
  domain_size = sizeof domain;
  ASSERT_TRUE(LookupAccountNameA(nullptr, (computer + "\\root").c_str(), sid, &sid_size, domain, &domain_size, &use));
  sid_size = sizeof sid;
  domain_size = sizeof domain;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "Administrators", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_STREQ(domain, "BUILTIN");
  EXPECT_EQ(use, SidTypeAlias);
  // Too small a buffer reports the sizes needed.
  sid_size = 4;
  domain_size = sizeof domain;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "Administrators", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(sid_size, 16u);
  sid_size = sizeof sid;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "no-such-account-here", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  sid_size = sizeof sid;
  EXPECT_FALSE(LookupAccountNameA("\\\\ELSEWHERE-HOST", "root", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST(User, MessageBoxWritesCaptionAndTextToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  int result = MessageBoxA(nullptr, "the text", "The caption", MB_OK | MB_ICONSTOP);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[128] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  EXPECT_EQ(result, IDOK);
  EXPECT_STREQ(buf, "The caption: the text\n");
}

}  // namespace
}  // namespace ostrel
