/* langinfo.h of the runtime, in place of the C library's: its item
   numbers. Month 3 is 68: 67 names no month. Items without a text give
   null. */
#pragma GCC system_header
#ifndef ZAN_LANGINFO_H
#define ZAN_LANGINFO_H
#define _LANGINFO_H 1
#include "zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef int nl_item;
#define CODESET 1
#define D_FMT 2
#define D_T_FMT 3
#define T_FMT 4
#define T_FMT_AMPM 5
#define AM_STR 6
#define PM_STR 7
#define RADIXCHAR 10
#define THOUSEP 11
#define CRNCYSTR 12
#define DAY_1 33
#define DAY_2 34
#define DAY_3 35
#define DAY_4 36
#define DAY_5 37
#define DAY_6 38
#define DAY_7 39
#define ABDAY_1 49
#define ABDAY_2 50
#define ABDAY_3 51
#define ABDAY_4 52
#define ABDAY_5 53
#define ABDAY_6 54
#define ABDAY_7 55
#define MON_1 65
#define MON_2 66
#define MON_3 68
#define MON_4 69
#define MON_5 70
#define MON_6 71
#define MON_7 72
#define MON_8 73
#define MON_9 74
#define MON_10 75
#define MON_11 76
#define MON_12 77
#define ABMON_1 81
#define ABMON_2 82
#define ABMON_3 83
#define ABMON_4 84
#define ABMON_5 85
#define ABMON_6 86
#define ABMON_7 87
#define ABMON_8 88
#define ABMON_9 89
#define ABMON_10 90
#define ABMON_11 91
#define ABMON_12 92
#define YESEXPR 97
#define NOEXPR 98
#define YESSTR 99
#define NOSTR 100
extern char* nl_langinfo(nl_item item) ZAN_NOTHROW __asm__("zan_nl_langinfo");
#ifdef __cplusplus
}
#endif
#endif
