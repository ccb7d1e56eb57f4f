// UNIX-command compatibility without a command interpreter.
#include "lib/daemon/compat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/sync/handles.h"
#include "platform/base/beneath.h"
#include "platform/base/paths.h"
#include "platform/base/random.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

unsigned long wait_limit_ms = 60000;

// The path check of the command line being run, and whether it refused a
// path of it.
thread_local COMPAT_PATH_CHECK active_check = nullptr;
thread_local bool check_refused = false;

// True when the check in force (if any) lets the command touch the path.
bool allowed(const std::string& linux_path) {
  if (active_check == nullptr) return true;
  // A name reached through a pattern or a directory is checked as what it
  // leads to.
  std::string canonical;
  if (!map_path_confined(unmap_path(linux_path), &canonical) || !active_check(canonical)) {
    check_refused = true;
    return false;
  }
  return true;
}

thread_local bool tree_refused = false;

int check_one(const char* path, const struct stat*, int, struct FTW*) {
  if (!allowed(path)) tree_refused = true;
  return 0;
}

// allowed() for a path and, when it is a directory, everything below it
// (what a move or removal of the whole tree reaches).
bool allowed_tree(const std::string& linux_path) {
  if (!allowed(linux_path)) return false;
  if (active_check == nullptr) return true;
  struct stat st;
  if (lstat(linux_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  tree_refused = false;
  nftw(linux_path.c_str(), check_one, 32, FTW_PHYS);
  return !tree_refused;
}
// The paths the commands reach were made canonical and checked, and may lie
// in folders where other users can swap a name for a link in between (the
// drive root's /tmp): they are opened, made, moved and removed beneath the
// drive root without following any link, so that what is touched is what
// was checked.

// call(folder, name) on the folder holding path, opened that way.
template <class Call>
bool at_parent(const std::string& path, Call call) {
  std::string leaf;
  int dir = open_parent_beneath_root(path, &leaf);
  if (dir < 0) return false;
  bool ok = call(dir, leaf.c_str());
  int saved = errno;
  close(dir);
  errno = saved;
  return ok;
}

bool unlink_beneath(const std::string& path, int flags = 0) {
  return at_parent(path, [&](int dir, const char* name) { return unlinkat(dir, name, flags) == 0; });
}

bool mkdir_beneath(const std::string& path) {
  return at_parent(path, [](int dir, const char* name) { return mkdirat(dir, name, 0777) == 0; });
}

bool rename_beneath(const std::string& from, const std::string& to) {
  return at_parent(from, [&](int from_dir, const char* from_name) {
    return at_parent(to, [&](int to_dir, const char* to_name) {
      return renameat(from_dir, from_name, to_dir, to_name) == 0;
    });
  });
}

// The folder at path for reading its names, opened the same way; null
// when it is not a folder or a part of the path is a link.
DIR* opendir_beneath(const std::string& path) {
  int fd = open_beneath_root(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return d;
}

constexpr size_t kLineMax = 4095;
constexpr size_t kWordsMax = 49;
constexpr const char* kSystemBin = "/Velmor/Ostrel/bin";
constexpr const char* kDemoBin = "/demo/bin";

enum RedirectMode { kNone, kOut, kAppend, kIn };

struct Redirect {
  RedirectMode mode = kNone;
  std::string path;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Cuts the one redirection off the line: ">" or ">>" when present, else "<".
bool cut_redirect(std::string* line, Redirect* r) {
  size_t at = line->find('>');
  if (at != std::string::npos) {
    bool append = at + 1 < line->size() && (*line)[at + 1] == '>';
    r->mode = append ? kAppend : kOut;
    r->path = trim(line->substr(at + (append ? 2 : 1)));
    line->resize(at);
  } else if ((at = line->find('<')) != std::string::npos) {
    r->mode = kIn;
    r->path = trim(line->substr(at + 1));
    line->resize(at);
  }
  return r->mode == kNone || !r->path.empty();
}

// Descriptors for a redirection; -1 stands for "none". False when a target
// leaves the drive root or an input file cannot be opened.
bool open_redirect(const Redirect& r, int* in, int* out) {
  *in = *out = -1;
  if (r.mode == kNone) return true;
  std::string path;
  if (!map_path_confined(r.path, &path) || !allowed(path)) return false;
  if (r.mode == kOut) {
    *out = open_beneath_root(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return *out >= 0;
  }
  if (r.mode == kAppend) {
    *out = open_beneath_root(path, O_WRONLY | O_APPEND);
    return *out >= 0 || errno == ENOENT;  // no file: the output is lost
  }
  *in = open_beneath_root(path, O_RDONLY);
  return *in >= 0;
}

std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) break;
    size_t e = line.find_first_of(" \t\r\n", i);
    if (e == std::string::npos) e = line.size();
    words.push_back(line.substr(i, e - i));
    i = e;
  }
  return words;
}

bool is_wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool stat_of(const std::string& p, struct stat* st) { return lstat(p.c_str(), st) == 0; }
bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& p) {
  struct stat st;
  return stat_of(p, &st);
}

std::string base_of(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// A path argument, canonical and under the drive root.
bool confined(const std::string& arg, std::string* out) { return map_path_confined(arg, out) && allowed(*out); }

// Expands a pattern within its own directory; false when the directory
// leaves the drive root or holds a wildcard itself.
bool expand(const std::string& pattern, std::vector<std::string>* out) {
  std::string p = pattern;
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (is_wild(dir)) return false;
  std::string real;
  if (!confined(dir, &real)) return false;
  DIR* d = opendir_beneath(real);
  if (!d) return true;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (fnmatch(leaf.c_str(), e->d_name, 0) == 0) out->push_back(real + "/" + e->d_name);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

// Copies the regular file open on in (st its status) to the name leaf in
// the folder open on dir, through a temporary file there, so that a failed
// copy never leaves a damaged target. Closes in.
bool copy_file_at(int in, const struct stat& st, int dir, const char* leaf) {
  // A temporary name nobody can guess, made exclusively in the folder.
  char name[32] = "";
  int out = -1;
  for (int attempt = 0; attempt < 8 && out < 0; attempt++) {
    unsigned char r[6];
    if (!RtlGenRandom(r, sizeof r)) break;
    snprintf(name, sizeof name, ".cp%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  if (ok) fchmod(out, st.st_mode & 07777);
  if (close(out) < 0) ok = false;
  if (ok && renameat(dir, name, dir, leaf) < 0) ok = false;
  if (!ok) unlinkat(dir, name, 0);
  return ok;
}

bool copy_file(const std::string& from, const std::string& to) {
  if (from == to) return false;
  int in = open_beneath_root(from, O_RDONLY);
  if (in < 0) return false;
  struct stat st;
  std::string leaf;
  int dir = -1;
  if (fstat(in, &st) < 0 || !S_ISREG(st.st_mode) || (dir = open_parent_beneath_root(to, &leaf)) < 0) {
    close(in);
    return false;
  }
  bool ok = copy_file_at(in, st, dir, leaf.c_str());
  close(dir);
  return ok;
}

// Copies what the folder open on from holds (the descriptor is taken and
// closed) into the folder name in the folder open on to_dir, made when
// missing: each entry by its name in the folder opened before it, no link
// followed on either side (a link is copied as a link), so that a folder
// swapped for a link meanwhile is neither read nor written through.
// length is that of the longer of the two folders' paths: a tree deeper
// than a path can name is not copied below that depth (ENAMETOOLONG), so
// that a tree another user made as deep as it likes cannot end the walk's
// stack. Carries on past an entry that fails.
bool copy_tree_at(int from, int to_dir, const char* name, size_t length) {
  DIR* d = fdopendir(from);
  if (d == nullptr) {
    close(from);
    return false;
  }
  int to = -1;
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
  } else if (mkdirat(to_dir, name, 0777) == 0 || errno == EEXIST) {
    to = openat(to_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (to < 0) {
    closedir(d);
    return false;
  }
  from = dirfd(d);
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      int sub = openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = sub >= 0 && copy_tree_at(sub, to, e->d_name, length + 1 + strlen(e->d_name)) && ok;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlinkat(from, e->d_name, target.data(), target.size() - 1);
      if (n < 0) {
        ok = false;
        continue;
      }
      target.resize(static_cast<size_t>(n));
      ok = symlinkat(target.c_str(), to, e->d_name) == 0 && ok;
    } else {
      // Not blocking on a pipe; what is no regular file is not copied.
      int in = openat(from, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat held;
      if (in >= 0 && (fstat(in, &held) != 0 || !S_ISREG(held.st_mode))) {
        close(in);
        in = -1;
      }
      ok = in >= 0 && copy_file_at(in, held, to, e->d_name) && ok;
    }
  }
  closedir(d);
  close(to);
  return ok;
}

bool copy_tree(const std::string& from, const std::string& to) {
  int source = open_beneath_root(from, O_RDONLY | O_DIRECTORY);
  if (source < 0) return false;
  bool taken = false;
  bool ok = at_parent(to, [&](int dir, const char* name) {
    taken = true;
    return copy_tree_at(source, dir, name, std::max(from.size(), to.size()));
  });
  if (!taken) close(source);
  return ok;
}

// Removes the name in the folder open on dir and, for a folder, everything
// in it first, each by its name in the folder opened before it and no link
// followed; stops at the first that fails.
bool remove_at(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name, 0) == 0;
  int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  DIR* d = fdopendir(sub);
  if (d == nullptr) {
    close(sub);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ok = remove_at(sub, e->d_name);
  }
  closedir(d);
  return ok && unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

bool is_root(const std::string& p) {
  const std::string& root = drive_root();
  return p == (root.empty() ? "/" : root) || p == "/";
}

bool remove_tree(const std::string& p) {
  if (is_root(p)) return false;
  return at_parent(p, remove_at);
}

// Moves a file or a whole tree; a copy across file systems removes the
// source only when the copy is complete.
bool move_path(const std::string& from, const std::string& to) {
  if (is_root(from)) return false;
  if (rename_beneath(from, to)) return true;
  if (errno != EXDEV) return false;
  if (is_dir(from)) return copy_tree(from, to) && remove_tree(from);
  return copy_file(from, to) && unlink_beneath(from);
}

// Resolves a program word to a program of the chosen bin directory.
bool resolve_program(const std::string& word, const char* bin_dir, std::string* out) {
  std::string bin;
  if (!map_path_confined(bin_dir, &bin)) return false;
  std::string path;
  if (word.find_first_of("/\\") != std::string::npos) {
    if (!map_path_confined(word, &path)) return false;
    size_t slash = path.find_last_of('/');
    std::string dir = path.substr(0, slash);
    std::string other;
    map_path_confined(bin_dir == kSystemBin ? kDemoBin : kSystemBin, &other);
    if (dir != bin && dir != other) return false;
  } else {
    if (word.empty() || word == "." || word == "..") return false;
    path = bin + "/" + word;
    if (!exists(path) && word.size() > 4 && strcasecmp(word.c_str() + word.size() - 4, ".exe") == 0)
      path = bin + "/" + word.substr(0, word.size() - 4);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return false;
  *out = path;
  return true;
}

HANDLE fd_handle(int fd) {
  return fd >= 0 ? handle_register_fd(fd, HandleKind::kFile, nullptr, nullptr) : nullptr;
}

// Starts the program with the words as its arguments and the redirection.
int run_program(const std::string& program, const std::vector<std::string>& words,
                const Redirect& r, bool wait) {
  int in, out;
  if (!open_redirect(r, &in, &out)) return -1;
  HANDLE hin = fd_handle(in), hout = fd_handle(out);
  if ((in >= 0 && !hin) || (out >= 0 && !hout)) {
    if (hin) CloseHandle(hin); else if (in >= 0) close(in);
    if (hout) CloseHandle(hout); else if (out >= 0) close(out);
    return -1;
  }
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = hin;
  si.hStdOutput = hout;
  si.hStdError = hout;
  PROCESS_INFORMATION pi;
  BOOL started = process_create(program.c_str(), words, DETACHED_PROCESS, nullptr, &si, &pi);
  if (hin) CloseHandle(hin);
  if (hout) CloseHandle(hout);
  if (!started) return -1;
  int result = 0;
  if (wait) {
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(wait_limit_ms)) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(pi.hProcess, &code) || code != 0)
      result = -1;
  }
  CloseHandle(pi.hProcess);
  return result;
}

// Writes a listing to the redirection target (nowhere when there is none).
bool write_listing(const Redirect& r, const std::string& text) {
  int in, out;
  if (!open_redirect(r, &in, &out)) return false;
  bool ok = true;
  if (out >= 0) {
    ok = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(out);
  }
  return ok;
}

bool list_one(const std::string& arg, std::string* text) {
  std::vector<std::string> names;
  if (is_wild(arg)) {
    std::vector<std::string> found;
    if (!expand(arg, &found) || found.empty()) return false;
    for (const std::string& f : found) names.push_back(base_of(f));
  } else {
    std::string p;
    if (!confined(arg, &p) || !exists(p)) return false;
    if (is_dir(p)) {
      DIR* d = opendir_beneath(p);
      if (!d) return false;
      while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(d);
      std::sort(names.begin(), names.end());
    } else {
      names.push_back(base_of(p));
    }
  }
  for (const std::string& n : names) *text += n + "\r\n";
  return true;
}

struct Flags {
  bool f = false, m = false, p = false, r = false;
};

int do_cp(const std::vector<std::string>& args) {
  if (args.size() < 2) return 0;
  std::string dest;
  if (!confined(args.back(), &dest)) return -1;
  bool dest_dir = is_dir(dest);
  int result = 0;
  auto copy_to = [&](const std::string& src) {
    std::string target = dest_dir ? dest + "/" + base_of(src) : dest;
    if (!allowed(src) || !allowed(target) || !copy_file(src, target)) result = -1;
  };
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (is_wild(args[i])) {
      std::vector<std::string> found;
      if (!expand(args[i], &found) || found.empty()) result = -1;
      for (const std::string& f : found)
        if (!is_dir(f)) copy_to(f);
      continue;
    }
    std::string src;
    if (!confined(args[i], &src) || !exists(src)) {
      result = -1;
      continue;
    }
    if (is_dir(src)) {
      std::vector<std::string> found;
      expand(args[i] + "/*", &found);
      for (const std::string& f : found)
        if (!is_dir(f)) copy_to(f);
    } else {
      copy_to(src);
    }
  }
  return result;
}

int do_mv(const std::vector<std::string>& args) {
  if (args.size() < 2) return -1;
  std::string dest;
  if (!confined(args.back(), &dest)) return -1;
  if (!exists(dest)) {
    std::string src;
    if (!confined(args[0], &src) || !exists(src) || !allowed_tree(src)) return -1;
    return move_path(src, dest) ? 0 : -1;
  }
  if (!is_dir(dest)) {
    std::string src;
    if (!confined(args[0], &src) || !exists(src) || is_dir(src)) return -1;
    return copy_file(src, dest) && unlink_beneath(src) ? 0 : -1;
  }
  int result = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (is_wild(args[i])) {
      std::vector<std::string> found;
      if (!expand(args[i], &found) || found.empty()) result = -1;
      for (const std::string& f : found) {
        if (is_dir(f)) continue;
        std::string target = dest + "/" + base_of(f);
        if (!(allowed(f) && allowed(target) && copy_file(f, target) && unlink_beneath(f))) result = -1;
      }
      continue;
    }
    std::string src;
    if (!confined(args[i], &src) || !exists(src) || !allowed_tree(src) || !allowed(dest + "/" + base_of(src)) ||
        !move_path(src, dest + "/" + base_of(src)))
      result = -1;
  }
  return result;
}

int do_rm(const std::vector<std::string>& args, const Flags& fl) {
  int result = 0;
  auto remove_path = [&](const std::string& p, bool from_pattern) {
    struct stat st;
    if (!stat_of(p, &st)) return fl.f;
    if (!allowed(p)) return false;
    if (S_ISDIR(st.st_mode)) {
      if (fl.r) return allowed_tree(p) && remove_tree(p);
      if (from_pattern) return true;  // a pattern removes the files it matches
      return !is_root(p) && unlink_beneath(p, AT_REMOVEDIR);
    }
    return unlink_beneath(p);
  };
  for (const std::string& a : args) {
    if (is_wild(a)) {
      std::vector<std::string> found;
      if (!expand(a, &found) || (found.empty() && !fl.f)) result = -1;
      for (const std::string& f : found)
        if (!remove_path(f, true)) result = -1;
      continue;
    }
    std::string p;
    if (!confined(a, &p) || !remove_path(p, false)) result = -1;
  }
  return result;
}

int do_mkdir(const std::vector<std::string>& args, const Flags& fl) {
  int result = 0;
  for (const std::string& a : args) {
    std::string p;
    if (!confined(a, &p)) {
      result = -1;
      continue;
    }
    if (!fl.p) {
      if (!mkdir_beneath(p)) result = -1;
      continue;
    }
    // The drive root and the folders above it are there already.
    for (size_t at = drive_root().size(); at != std::string::npos;) {
      at = p.find('/', at + 1);
      std::string part = p.substr(0, at);
      if (part.size() <= drive_root().size()) continue;
      if (!mkdir_beneath(part) && !(errno == EEXIST && is_dir(part))) {
        result = -1;
        break;
      }
    }
  }
  return result;
}

int do_rmdir(const std::vector<std::string>& args, const Flags& fl) {
  if (fl.p) return 0;
  int result = 0;
  for (const std::string& a : args) {
    std::string p;
    if (!confined(a, &p) || !is_dir(p) || !allowed_tree(p) || !remove_tree(p)) result = -1;
  }
  return result;
}

bool is_cmd_switch(const std::string& w) {
  return w.size() == 2 && w[0] == '/' && strchr("akqcuxAKQCUX", w[1]);
}

// Under a check, the words a started program gets: the program reads them
// as it likes, so every word that may name a file is put to the check as
// one. That is a word with a slash or backslash, a name that exists where
// the program starts, the value after '=' of a word, and what follows the
// option letters of a word beginning with '-'. A directory stands for
// everything below it. False (with the refusal noted) when one is refused
// or leaves the drive root.
bool program_words_allowed(const std::vector<std::string>& words) {
  if (active_check == nullptr) return true;
  auto names_path = [](const std::string& w) {
    if (w.empty()) return false;
    if (w.find_first_of("/\\") != std::string::npos) return true;
    std::string p;
    return map_path_confined(w, &p) && exists(p);
  };
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::vector<std::string> candidates{w};
    size_t eq = w.find('=');
    if (eq != std::string::npos) candidates.push_back(w.substr(eq + 1));
    if (w[0] == '-') {
      size_t at = w.find_first_not_of('-');
      if (at != std::string::npos && at + 1 < w.size()) candidates.push_back(w.substr(at + 1));
      size_t sep = w.find_first_of("/\\");
      if (sep != std::string::npos) candidates.push_back(w.substr(sep));
    }
    for (const std::string& c : candidates) {
      if (!names_path(c)) continue;
      std::string p;
      if (!map_path_confined(c, &p)) {
        check_refused = true;
        return false;
      }
      if (!allowed_tree(p)) return false;
    }
  }
  return true;
}

}  // namespace

int usleep(unsigned long microseconds) {
  if (microseconds == 0) return 0;
  Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
  return 0;
}

void compat_set_wait_limit(unsigned long milliseconds) {
  wait_limit_ms = milliseconds ? milliseconds : 60000;
}

int run_redirected(const char* line, int wait) {
  if (!line || strlen(line) > kLineMax) return -1;
  std::string s = line;
  Redirect r;
  if (!cut_redirect(&s, &r)) return -1;
  std::vector<std::string> words = split_command_line(s.c_str());
  if (words.empty() || words.size() > kWordsMax) return -1;
  std::string program;
  if (!resolve_program(words[0], kSystemBin, &program) && !resolve_program(words[0], kDemoBin, &program))
    return -1;
  return run_program(program, words, r, wait != 0);
}

int run_unix_command_checked(int directory_switch, const char* line, COMPAT_PATH_CHECK check) {
  COMPAT_PATH_CHECK outer = active_check;
  bool outer_refused = check_refused;
  active_check = check;
  check_refused = false;
  int r = run_unix_command(directory_switch, line);
  bool refused = check_refused;
  active_check = outer;
  check_refused = outer_refused;
  if (refused) {
    errno = EACCES;
    return -1;
  }
  return r;
}

int run_unix_command(int directory_switch, const char* line) {
  if (!line || strlen(line) > kLineMax) return -1;
  std::string s = line;
  Redirect r;
  if (!cut_redirect(&s, &r)) return -1;
  std::vector<std::string> all = split_blanks(s);
  if (all.empty() || all.size() > kWordsMax) return -1;
  Flags fl;
  std::vector<std::string> words;
  for (const std::string& w : all) {
    if (w[0] != '-') {
      words.push_back(w);
      continue;
    }
    fl.f |= w.find('f') != std::string::npos;
    fl.m |= w.find('m') != std::string::npos;
    fl.p |= w.find('p') != std::string::npos;
    fl.r |= w.find('r') != std::string::npos;
  }
  if (words.empty()) return -1;
  const std::string cmd = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  const char* bin = directory_switch ? kSystemBin : kDemoBin;

  // Commands that start a program keep their words as given.
  if (cmd == "cmd" || cmd == "start") {
    std::vector<std::string> rest(all.begin() + 1, all.end());
    if (cmd == "cmd")
      while (!rest.empty() && is_cmd_switch(rest[0])) rest.erase(rest.begin());
    if (rest.empty()) return -1;
    static const char* const unix_words[] = {"cp", "ls", "mkdir", "mv", "rm", "rmdir"};
    for (const char* w : unix_words) {
      if (rest[0] == w) {
        std::string again;
        for (const std::string& x : rest) again += x + " ";
        if (r.mode != kNone) again += (r.mode == kOut ? "> " : r.mode == kAppend ? ">> " : "< ") + r.path;
        return run_unix_command(directory_switch, again.c_str());
      }
    }
    std::string program;
    if (!resolve_program(rest[0], bin, &program) || !program_words_allowed(rest)) return -1;
    return run_program(program, rest, r, cmd == "cmd");
  }
  if (cmd == "cp") {
    if (r.mode != kNone && !write_listing(r, "")) return -1;
    return do_cp(args);
  }
  if (cmd == "ls") {
    std::string text;
    bool ok = true;
    if (args.empty()) {
      ok = list_one(".", &text);
    } else {
      for (size_t i = 0; i < args.size() && i < 3; ++i) ok = list_one(args[i], &text) && ok;
    }
    return write_listing(r, text) && ok ? 0 : -1;
  }
  if (cmd == "mkdir" || cmd == "mv" || cmd == "rm" || cmd == "rmdir") {
    if (r.mode != kNone && !write_listing(r, "")) return -1;
    if (cmd == "mkdir") return do_mkdir(args, fl);
    if (cmd == "mv") return do_mv(args);
    if (cmd == "rm") return do_rm(args, fl);
    return do_rmdir(args, fl);
  }
  std::string program;
  if (!resolve_program(all[0], bin, &program) || !program_words_allowed(all)) return -1;
  return run_program(program, all, r, strstr(line, "restart") == nullptr);
}

}  // namespace ostrel
