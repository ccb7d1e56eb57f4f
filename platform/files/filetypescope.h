// A scope in which GetFileType (file.h) looks at each handle's descriptor
// once.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

// While one lives on a thread, GetFileType gives the answer it gave for the
// same handle before in the scope instead of looking at the descriptor
// again: for a caller that asks several probes of one handle in turn, each
// of which may ask its type. Nothing in the scope may close the handle.
class FileTypeScope {
 public:
  FileTypeScope();
  ~FileTypeScope();
  FileTypeScope(const FileTypeScope&) = delete;
  FileTypeScope& operator=(const FileTypeScope&) = delete;

 private:
  friend DWORD GetFileType(HANDLE file);
  bool kept_ = false;
  HANDLE handle_ = nullptr;
  DWORD type_ = 0;
  DWORD error_ = 0;
};

}  // namespace ostrel
