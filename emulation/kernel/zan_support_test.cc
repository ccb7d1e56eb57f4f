// The support modules: cursor lists, text, account names, the event-log
// filter, panic and the long-jump-safe critical section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_list.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_text.h"
#include "platform/system/eventlog.h"
#include "platform/system/registry.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

int* element(int v) {
  int* p = static_cast<int*>(malloc(sizeof(int)));
  *p = v;
  return p;
}

int compare_int(void* key, void* e) { return *static_cast<int*>(key) - *static_cast<int*>(e); }

// The list's elements from head to tail.
std::vector<int> contents(_LINKED_LIST* list) {
  std::vector<int> out;
  for (_LINKED_LIST_ELEMENT* n = list->head->next; n != list->tail; n = n->next) out.push_back(*static_cast<int*>(n->baggage));
  return out;
}

TEST(CursorList, OperationsTable) {
  _LINKED_LIST* list = ZanCreateLinkedList();
  ASSERT_NE(list, nullptr);
  // A new list: empty, cursor on head, nothing at the cursor.
  EXPECT_TRUE(ZanIsLinkedListEmpty(list));
  EXPECT_TRUE(ZanIsLinkedListCursorAtStartOfList(list));
  EXPECT_EQ(ZanRetrieveLinkedListElementAtCursor(list), nullptr);
  EXPECT_EQ(ZanAdvanceLinkedListCursor(list), 0);  // onto tail
  EXPECT_TRUE(ZanIsLinkedListCursorAtEndOfList(list));
  EXPECT_EQ(ZanAdvanceLinkedListCursor(list), 0);  // stays on tail
  int refused = 9;
  EXPECT_EQ(ZanAddLinkedListElementAfterCursor(list, &refused), 0);  // not after tail
  // Tail and head insertion: 1 2 3.
  ASSERT_TRUE(ZanAddLinkedListElementAtTail(list, element(2)));
  ASSERT_TRUE(ZanAddLinkedListElementAtTail(list, element(3)));
  ASSERT_TRUE(ZanAddLinkedListElementAtHead(list, element(1)));
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3}));
  ZanRewindLinkedList(list);
  EXPECT_EQ(ZanAddLinkedListElementBeforeCursor(list, &refused), 0);  // not before head
  // Find from the cursor; insert around the match.
  int two = 2, five = 5;
  EXPECT_EQ(ZanFindLinkedListElement(list, &two, compare_int), 1);
  EXPECT_EQ(*static_cast<int*>(ZanRetrieveLinkedListElementAtCursor(list)), 2);
  EXPECT_EQ(ZanFindLinkedListElement(list, &two, compare_int), 0);  // nothing further on
  ZanRewindLinkedList(list);
  EXPECT_TRUE(ZanAddLinkedListElementBefore(list, element(15), &two, compare_int));
  ZanRewindLinkedList(list);
  EXPECT_TRUE(ZanAddLinkedListElementAfter(list, element(25), &two, compare_int));
  EXPECT_EQ(contents(list), (std::vector<int>{1, 15, 2, 25, 3}));
  ZanRewindLinkedList(list);
  EXPECT_EQ(ZanAddLinkedListElementAfter(list, &refused, &five, compare_int), 0);  // no match
  // Retard back from the end.
  while (ZanAdvanceLinkedListCursor(list)) {
  }
  EXPECT_EQ(ZanRetardLinkedListCursor(list), 1);
  EXPECT_EQ(*static_cast<int*>(ZanRetrieveLinkedListElementAtCursor(list)), 3);
  // Delete at the cursor moves it on; at tail there is nothing to delete.
  EXPECT_EQ(ZanDeleteLinkedListElementAtCursor(list, 1), 1);
  EXPECT_TRUE(ZanIsLinkedListCursorAtEndOfList(list));
  EXPECT_EQ(ZanDeleteLinkedListElementAtCursor(list, 1), 0);
  // Find, take and unlink: the element is the caller's again.
  ZanRewindLinkedList(list);
  int fifteen = 15;
  auto* taken = static_cast<int*>(ZanFindRetrieveAndDeleteLinkedListElement(list, &fifteen, compare_int));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 15);
  free(taken);
  ZanRewindLinkedList(list);
  EXPECT_EQ(*static_cast<int*>(ZanFindAndRetrieveLinkedListElement(list, &two, compare_int)), 2);
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 25}));
  EXPECT_EQ(ZanDestroyLinkedList(list), 1);
  // A null list.
  EXPECT_EQ(ZanDestroyLinkedList(nullptr), 0);
  EXPECT_EQ(ZanAddLinkedListElementAtTail(nullptr, &two), 0);
  EXPECT_TRUE(ZanIsLinkedListEmpty(nullptr));
  EXPECT_TRUE(ZanIsLinkedListCursorAtEndOfList(nullptr));
}

TEST(CursorList, DestroyFreesEveryElementAndNode) {
  // Under AddressSanitizer the leak check fails the run if any of the five
  // elements or their nodes stays allocated.
  _LINKED_LIST* list = ZanCreateLinkedList();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ZanAddLinkedListElementAtTail(list, element(i)));
  ZanRewindLinkedList(list);
  ZanAdvanceLinkedListCursor(list);
  ZanAdvanceLinkedListCursor(list);  // destroy starts from the first node whatever the cursor
  EXPECT_EQ(ZanDestroyLinkedList(list), 1);
}

TEST(CursorListDeathTest, InsertAfterTailIsAProgrammingError) {
  _LINKED_LIST* list = ZanCreateLinkedList();
  EXPECT_DEATH(InsertElement(list->tail, nullptr), "NULL != ptr->next");
  EXPECT_DEATH(InsertElement(nullptr, nullptr), "NULL != ptr");
  ZanDestroyLinkedList(list);
}

TEST(Text, WideAndEightBitThroughLatin1) {
  char narrow[kZanTextBuffer];
  WCHAR wide[kZanTextBuffer];
  const WCHAR source[] = {u'A', 0xE9, 0x20AC, u'z', 0};
  ASSERT_EQ(Zanwtoa(source, narrow), 1);
  EXPECT_STREQ(narrow, "A\xE9?z");
  ASSERT_EQ(Zanatow("A\xE9z", wide), 1);
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[3], 0);
  std::string longer(400, 'x');
  ASSERT_EQ(Zanatow(longer.c_str(), wide), 1);
  ASSERT_EQ(Zanwtoa(wide, narrow), 1);
  EXPECT_EQ(strlen(narrow), 263u);
  EXPECT_EQ(Zanwtoa(nullptr, narrow), 0);
}

TEST(Accounts, NamesAndIds) {
  struct Case {
    const char* account;
    const char* dc;
    bool dc_null;
    const char* name;
  } cases[] = {
      {"//server/user", "\\\\server", false, "user"},
      {"\\\\server\\user", "\\\\server", false, "user"},
      {"user", "", true, "user"},
      {"/user", "", false, "user"},
      {"dom\\user", "", true, "dom\\user"},
  };
  for (const auto& c : cases) {
    char dc[64], name[64];
    EXPECT_EQ(ZanParseDCFromAccount(c.account, dc) == nullptr, c.dc_null) << c.account;
    EXPECT_STREQ(dc, c.dc) << c.account;
    EXPECT_STREQ(ZanParseNameFromAccount(c.account, name), c.name) << c.account;
  }
  char out[64];
  EXPECT_STREQ(ZanParseAccount("", "user", out), "user");
  EXPECT_STREQ(ZanParseAccount("DOM", "user", out), "DOM\\user");
  int local = 0;
  EXPECT_EQ(ZanConvertIdToRid(0x10000201u, &local), 0x201u);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(ZanIsIdLocal(0x201u), 0);
  account a;
  ASSERT_EQ(ZanLookupAcct("root", &a), 1);
  EXPECT_EQ(a.Rid, 500u);  // root is the Administrator
  EXPECT_EQ(a.Location, 1u);
  EXPECT_EQ(a.Type, SidTypeUser);
  EXPECT_STREQ(a.Name, "root");
  EXPECT_EQ(ZanLookupAcct("no-such-account-here", &a), 0);
  EXPECT_EQ(a.Rid, 0xFFFFFFFFu);
  EXPECT_EQ(a.Type, 8);
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("zan-eventlog", false)); }
  void TearDown() override { ShutdownEventSource(); }
  void set_level(const char* source, DWORD level) {
    HKEY k = nullptr;
    std::string key = std::string("SOFTWARE\\Pellfax\\Zantrix\\") + source;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), sizeof level),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::vector<EventRecord> records(const char* source) {
    std::vector<EventRecord> out;
    eventlog_read(source, 0, &out);
    return out;
  }
  testing::DriveRoot drive_;
};

TEST_F(EventLogTest, LevelFiltersBySeverity) {
  struct Case {
    DWORD level;
    bool error, warning, information, refusal;
  } cases[] = {{0, false, false, false, false}, {1, true, false, false, true}, {2, true, true, false, true},
               {3, true, true, true, true},     {9, true, true, true, true}};
  for (const auto& c : cases) {
    std::string source = "ZanLevel" + std::to_string(c.level);
    set_level(source.c_str(), c.level);
    ASSERT_EQ(InitializeEventSource(source.c_str()), 1);
    EXPECT_EQ(ZanQueryLogLevel(), c.level > 4 ? 4 : static_cast<int>(c.level));
    ZAN_LOG_EVENT(0xC0000FCEu, kLogString, "SemId");
    ZAN_LOG_EVENT(0x80000BC1u, kLogString, "SemId", kLogInt, 42, kLogInt, 1);
    ZAN_LOG_EVENT(0x400007D7u, kLogInt, 42, kLogInt, 7, kLogString, "SemId");
    // The kernel interface's refusals: warnings that the default level
    // writes too.
    ZAN_LOG_EVENT(0x80000BBEu, kLogInt, 1, kLogInt, 65534, kLogInt, 9, kLogString, "no request in time");
    ShutdownEventSource();
    std::vector<EventRecord> got = records(source.c_str());
    auto has = [&](unsigned id) {
      for (const auto& r : got)
        if (r.event_id == id) return true;
      return false;
    };
    EXPECT_EQ(has(0xC0000FCEu), c.error) << c.level;
    EXPECT_EQ(has(0x80000BC1u), c.warning) << c.level;
    EXPECT_EQ(has(0x400007D7u), c.information) << c.level;
    EXPECT_EQ(has(0x80000BBEu), c.refusal) << c.level;
    for (const auto& r : got) {
      // Every record ends with the module and the line.
      ASSERT_GE(r.strings.size(), 2u);
      EXPECT_EQ(r.strings[r.strings.size() - 2], "zan_support_test.cc");
      EXPECT_GT(atoi(r.strings.back().c_str()), 0);
    }
  }
}

TEST_F(EventLogTest, AtMostEightStringsAndTypes) {
  // No key: the default level 1, and InitializeEventSource says so.
  EXPECT_EQ(InitializeEventSource("ZanNoKey"), 0);
  EXPECT_EQ(ZanQueryLogLevel(), 1);
  EXPECT_EQ(LogEventRtn(0xC0000001u, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7, 1, 8, 1, 9, 0), 0);
  std::vector<EventRecord> got = records("ZanNoKey");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].strings, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(got[0].type, "Error");
  EXPECT_EQ(DetermineEventType(0x80000BC1u), EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(DetermineEventType(0x400007D7u), EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(DetermineEventType(1000), EVENTLOG_INFORMATION_TYPE);
  ShutdownEventSource();
  EXPECT_EQ(LogEventRtn(0xC0000001u, 0), -1);  // no source
}

TEST_F(EventLogTest, PanicWritesOneErrorRecordAndExitsOne) {
  EXPECT_EXIT(
      {
        SetPanicType(kPanicEventLog, "Zantrix Kernel");
        panic("the table is %s", "gone");
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<EventRecord> got = records("Zantrix Kernel");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "Error");
  EXPECT_EQ(got[0].event_id, 0u);
  EXPECT_EQ(got[0].strings, (std::vector<std::string>{"Zantrix Kernel", "the table is gone"}));
  // Type 1: the message box on standard error, no record; a long message is cut.
  std::string big(3000, 'm');
  EXPECT_EXIT(
      {
        SetPanicType(kPanicMessageBox, "Zantrix Kernel");
        panic("%s", big.c_str());
      },
      ::testing::ExitedWithCode(1), "Zantrix fatal error: m{1023}\n");
  EXPECT_EQ(records("Zantrix Kernel").size(), 1u);
  EXPECT_EXIT(SetPanicType(7, "x"), ::testing::ExitedWithCode(1), "Invalid Panic Message Handling Requested: 7");
}

TEST(SecurityAttributes, AllAccessListAndOpenToAll) {
  EXPECT_EQ(ZanQuerySid(3), nullptr);
  ASSERT_NE(ZanQuerySid(1), nullptr);
  EXPECT_EQ(ZanQuerySid(1), ZanQuerySid(1));  // kept after first use
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ASSERT_EQ(ZanCreateAllAccessSecAttr(&sa, &sd), 1);
  EXPECT_EQ(sa.lpSecurityDescriptor, &sd);
  EXPECT_FALSE(sa.bInheritHandle);
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  PSID order[3] = {ZanQuerySid(0), ZanQuerySid(2), ZanQuerySid(1)};
  for (DWORD i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, GENERIC_ALL);
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, order[i])) << i;
  }
  free(dacl);
  ZanInitSecAttr(&sa, &sd);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_EQ(unsecure_current_process(), 1);
}

TEST(LongjmpSafeCriticalSection, NestsAndRepairsACutEntry) {
  ZAN_CRITICAL_SECTION cs;
  ZanInitializeCriticalSection(&cs);
  ZanEnterLongjmpSafeCriticalSection(&cs);
  ZanEnterLongjmpSafeCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 2);
  ZanLeaveLongjmpSafeCriticalSection(&cs);
  ZanLeaveLongjmpSafeCriticalSection(&cs);
  EXPECT_EQ(cs.OwningThread.load(), 0u);
  // An entry cut after the section was taken but before it was counted,
  // then a long jump over its guard: the guard leaves the section.
  const ZanGuardRecord* outer = ZanCurrentGuard();
  {
    auto* guard = new ZanGuard(ZanLongjmpSafeClose, &cs);  // never destroyed: the jump skips it
    cs.OwningThread.store(GetCurrentThreadId());
    ZanRunGuardsDownTo(outer);
    ::operator delete(static_cast<void*>(guard));
  }
  EXPECT_EQ(cs.OwningThread.load(), 0u);
  EXPECT_EQ(ZanCurrentGuard(), outer);
  // Another thread can take it now.
  std::thread other([&] {
    ZanEnterCriticalSection(&cs);
    ZanLeaveCriticalSection(&cs);
  });
  other.join();
  ZanDeleteCriticalSection(&cs);
}

}  // namespace
}  // namespace ostrel::zan
