// The unwinder's entries that the C++ library linked into libzanc calls
// (throwing, catching, running cleanups), each passed on to the shared
// unwinder, libgcc_s, loaded at the first of them.
//
// Bound at link time, libgcc_s was loaded, mapped and relocated at every
// program's start, though a start throws nothing. Loaded by name at the
// first use, it is the same copy that the C library loads for a thread's
// end or cancellation (pthread_exit unwinds with it): one unwinder for
// every frame, whichever begins the unwinding.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

// Defined here for this library's own references only; never exported.
#pragma GCC visibility push(hidden)
#include <unwind.h>

namespace {

struct Unwinder {
  _Unwind_Reason_Code (*raise)(_Unwind_Exception*);
  void (*resume)(_Unwind_Exception*);
  _Unwind_Reason_Code (*resume_or_rethrow)(_Unwind_Exception*);
  void (*delete_exception)(_Unwind_Exception*);
  _Unwind_Ptr (*get_ip_info)(_Unwind_Context*, int*);
  void* (*get_language_specific_data)(_Unwind_Context*);
  _Unwind_Ptr (*get_region_start)(_Unwind_Context*);
  _Unwind_Ptr (*get_text_rel_base)(_Unwind_Context*);
  _Unwind_Ptr (*get_data_rel_base)(_Unwind_Context*);
  void (*set_gr)(_Unwind_Context*, int, _Unwind_Word);
  void (*set_ip)(_Unwind_Context*, _Unwind_Ptr);
};

Unwinder g_unwinder;
pthread_once_t g_unwinder_once = PTHREAD_ONCE_INIT;

// Without the unwinder no exception can be thrown or a thread's cleanups
// run: the process ends, saying why.
[[noreturn]] void unwinder_missing(const char* what) {
  const char* why = dlerror();
  fprintf(stderr, "libzanc: cannot load the unwinder (%s): %s\n", what, why ? why : "not found");
  abort();
}

template <typename T>
void take(void* library, T* entry, const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr) unwinder_missing(name);
  *entry = reinterpret_cast<T>(found);
}

void load_unwinder() {
  void* library = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) unwinder_missing("libgcc_s.so.1");
  take(library, &g_unwinder.raise, "_Unwind_RaiseException");
  take(library, &g_unwinder.resume, "_Unwind_Resume");
  take(library, &g_unwinder.resume_or_rethrow, "_Unwind_Resume_or_Rethrow");
  take(library, &g_unwinder.delete_exception, "_Unwind_DeleteException");
  take(library, &g_unwinder.get_ip_info, "_Unwind_GetIPInfo");
  take(library, &g_unwinder.get_language_specific_data, "_Unwind_GetLanguageSpecificData");
  take(library, &g_unwinder.get_region_start, "_Unwind_GetRegionStart");
  take(library, &g_unwinder.get_text_rel_base, "_Unwind_GetTextRelBase");
  take(library, &g_unwinder.get_data_rel_base, "_Unwind_GetDataRelBase");
  take(library, &g_unwinder.set_gr, "_Unwind_SetGR");
  take(library, &g_unwinder.set_ip, "_Unwind_SetIP");
}

const Unwinder& unwinder() {
  pthread_once(&g_unwinder_once, load_unwinder);
  return g_unwinder;
}

}  // namespace

extern "C" {

_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) { return unwinder().raise(exception); }

void _Unwind_Resume(_Unwind_Exception* exception) {
  unwinder().resume(exception);
  __builtin_unreachable();
}

_Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
  return unwinder().resume_or_rethrow(exception);
}

void _Unwind_DeleteException(_Unwind_Exception* exception) { unwinder().delete_exception(exception); }

_Unwind_Ptr _Unwind_GetIPInfo(_Unwind_Context* context, int* before) {
  return unwinder().get_ip_info(context, before);
}

void* _Unwind_GetLanguageSpecificData(_Unwind_Context* context) {
  return unwinder().get_language_specific_data(context);
}

_Unwind_Ptr _Unwind_GetRegionStart(_Unwind_Context* context) { return unwinder().get_region_start(context); }

_Unwind_Ptr _Unwind_GetTextRelBase(_Unwind_Context* context) { return unwinder().get_text_rel_base(context); }

_Unwind_Ptr _Unwind_GetDataRelBase(_Unwind_Context* context) { return unwinder().get_data_rel_base(context); }

void _Unwind_SetGR(_Unwind_Context* context, int index, _Unwind_Word value) {
  unwinder().set_gr(context, index, value);
}

void _Unwind_SetIP(_Unwind_Context* context, _Unwind_Ptr value) { unwinder().set_ip(context, value); }

}  // extern "C"

#pragma GCC visibility pop
