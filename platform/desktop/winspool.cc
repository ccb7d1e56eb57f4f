#include "platform/desktop/winspool.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/system/registry.h"
#include "platform/system/regstore.h"

namespace ostrel {
namespace {

constexpr const char* kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr const char* kConnectionsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Connections";
constexpr const char* kJobPrefix = ".job-";

struct Printer {
  std::string name;
  std::string folder;  // the key's name
  int dir_fd = -1;  // the printer's spool folder, once a document started
  int job_fd = -1;
  std::string job_name;
  DWORD job_id = 0;
};

std::mutex g_mutex;
std::set<Printer*> g_printers;
std::atomic<DWORD> g_next_job{1};

struct Found {
  std::string name;
  std::string key;  // the key's name, also the spool folder's
  std::string port;
};

bool name_less(const Found& a, const Found& b) { return strcasecmp(a.name.c_str(), b.name.c_str()) < 0; }

// The printers of one key of the store (connections: named ",,HOST,NAME"
// for the printer "\\HOST\NAME"); false with the last error.
bool list_key(const char* parent, bool connections, std::vector<Found>* out) {
  std::vector<std::string> names;
  LONG rc = regstore_list_subkeys(parent, &names);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return true;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  for (const std::string& n : names) {
    std::string display = n;
    if (connections) {
      if (n.compare(0, 2, ",,") != 0 || n.find(',', 2) == std::string::npos) continue;
      display = n;
      for (char& c : display)
        if (c == ',') c = '\\';
    }
    RegStoreValue port;
    Found f{display, n, ""};
    if (regstore_get_value(std::string(parent) + "\\" + n, "Port", &port) == ERROR_SUCCESS && port.type == REG_SZ)
      f.port = std::string(port.data.c_str());
    out->push_back(f);
  }
  return true;
}

// The printers (local ones, connections as asked) in name order; false
// with the last error.
bool list_printers(std::vector<Found>* out, bool local = true, bool connections = true) {
  out->clear();
  if (local && !list_key(kPrintersKey, false, out)) return false;
  if (connections && !list_key(kConnectionsKey, true, out)) return false;
  std::sort(out->begin(), out->end(), name_less);
  return true;
}

// A printer's name is also its spool folder's.
bool usable_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// A folder below parent_fd (made when missing, private to its owner),
// opened without following a link and used only when it is this user's or
// root's and closed to others; -1 otherwise.
int private_folder(int parent_fd, const char* name) {
  if (mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 077)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The unfinished jobs of a printer: job files still held by their writer.
DWORD unfinished_jobs(const std::string& folder) {
  if (!usable_name(folder)) return 0;
  std::string dir = drive_root() + "/spool/" + folder;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  DWORD count = 0;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kJobPrefix, strlen(kJobPrefix)) != 0) continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
    close(fd);
  }
  closedir(d);
  return count;
}

Printer* printer_of(HANDLE h) {
  auto* p = static_cast<Printer*>(h);
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_printers.count(p) ? p : nullptr;
}

BOOL failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void drop_job(Printer* p) {
  if (p->job_fd >= 0) {
    unlinkat(p->dir_fd, p->job_name.c_str(), 0);
    close(p->job_fd);
  }
  p->job_fd = -1;
  p->job_name.clear();
  p->job_id = 0;
}

}  // namespace

BOOL EnumPrintersA(DWORD flags, const char*, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                   DWORD* returned) {
  if (platform_should_fail("EnumPrintersA")) return FALSE;
  if (!needed || !returned) return failed(ERROR_INVALID_PARAMETER);
  if (level != 2) return failed(ERROR_INVALID_LEVEL);
  *needed = 0;
  *returned = 0;
  std::vector<Found> printers;
  if ((flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) &&
      !list_printers(&printers, flags & PRINTER_ENUM_LOCAL, flags & PRINTER_ENUM_CONNECTIONS))
    return FALSE;
  size_t total = printers.size() * sizeof(PRINTER_INFO_2A);
  auto text_size = [](const std::string& s) { return s.size() + 1; };
  for (const Found& f : printers) total += text_size(f.name) + text_size(f.port) + 1 + 4;
  if (total > 0xFFFFFFFFu) return failed(ERROR_NOT_ENOUGH_MEMORY);
  *needed = static_cast<DWORD>(total);
  if (printers.empty()) return TRUE;
  if (!buffer || size < total) return failed(ERROR_INSUFFICIENT_BUFFER);
  memset(buffer, 0, total);
  auto* records = reinterpret_cast<PRINTER_INFO_2A*>(buffer);
  char* strings = reinterpret_cast<char*>(buffer + printers.size() * sizeof(PRINTER_INFO_2A));
  auto put = [&](const std::string& s) {
    char* at = strings;
    memcpy(at, s.c_str(), s.size() + 1);
    strings += s.size() + 1;
    return at;
  };
  for (size_t i = 0; i < printers.size(); ++i) {
    PRINTER_INFO_2A& r = records[i];
    r.pPrinterName = put(printers[i].name);
    r.pPortName = put(printers[i].port);
    r.pShareName = r.pDriverName = r.pComment = r.pLocation = r.pSepFile = r.pPrintProcessor = r.pParameters =
        put("");
    r.pDatatype = put("RAW");
    r.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    r.Priority = 1;
    r.cJobs = unfinished_jobs(printers[i].key);
  }
  *returned = static_cast<DWORD>(printers.size());
  return TRUE;
}

BOOL OpenPrinterA(const char* name, HANDLE* printer, void*) {
  if (platform_should_fail("OpenPrinterA")) return FALSE;
  if (!printer) return failed(ERROR_INVALID_PARAMETER);
  *printer = nullptr;
  if (!name) return failed(ERROR_INVALID_PRINTER_NAME);
  std::vector<Found> printers;
  if (!list_printers(&printers)) return FALSE;
  for (const Found& f : printers) {
    if (strcasecmp(f.name.c_str(), name) != 0) continue;
    if (!usable_name(f.key)) break;
    auto* p = new Printer;
    p->name = f.name;
    p->folder = f.key;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_printers.insert(p);
    *printer = p;
    return TRUE;
  }
  return failed(ERROR_INVALID_PRINTER_NAME);
}

DWORD StartDocPrinterA(HANDLE printer, DWORD level, BYTE* doc_info) {
  if (platform_should_fail("StartDocPrinterA")) return 0;
  Printer* p = printer_of(printer);
  if (!p) return failed(ERROR_INVALID_HANDLE);
  if (level != 1 || !doc_info) return failed(ERROR_INVALID_LEVEL);
  auto* doc = reinterpret_cast<DOC_INFO_1A*>(doc_info);
  if (doc->pDatatype && strcasecmp(doc->pDatatype, "RAW") != 0) return failed(ERROR_INVALID_DATATYPE);
  if (p->job_fd >= 0) return failed(ERROR_INVALID_PARAMETER);
  if (p->dir_fd < 0) {
    int root = open(drive_root().empty() ? "/" : drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int spool = root < 0 ? -1 : private_folder(root, "spool");
    p->dir_fd = spool < 0 ? -1 : private_folder(spool, p->folder.c_str());
    int e = errno;
    if (spool >= 0) close(spool);
    if (root >= 0) close(root);
    if (p->dir_fd < 0) return failed(set_last_error_from_errno(e));
  }
  char name[] = ".job-XXXXXX";
  for (int attempt = 0; attempt < 100 && p->job_fd < 0; ++attempt) {
    // A name nobody can guess, made only when it is free (never through a
    // link).
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[6];
    if (getentropy(r, sizeof r) != 0) return failed(ERROR_NOT_ENOUGH_MEMORY);
    for (int i = 0; i < 6; ++i) name[5 + i] = kLetters[r[i] % (sizeof kLetters - 1)];
    p->job_fd = openat(p->dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (p->job_fd < 0 && errno != EEXIST) return failed(set_last_error_from_errno(errno));
  }
  if (p->job_fd < 0) return failed(ERROR_FILE_EXISTS);
  // Held while it is written: an unfinished job.
  flock(p->job_fd, LOCK_EX);
  p->job_name = name;
  p->job_id = g_next_job++;
  return p->job_id;
}

BOOL WritePrinter(HANDLE printer, const void* data, DWORD size, DWORD* written) {
  if (platform_should_fail("WritePrinter")) return FALSE;
  Printer* p = printer_of(printer);
  if (!p) return failed(ERROR_INVALID_HANDLE);
  if (written) *written = 0;
  if (p->job_fd < 0) return failed(ERROR_SPL_NO_STARTDOC);
  const char* bytes = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    ssize_t n = write(p->job_fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(set_last_error_from_errno(n < 0 ? errno : ENOSPC));
    done += static_cast<DWORD>(n);
    if (written) *written = done;
  }
  return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
  if (platform_should_fail("EndDocPrinter")) return FALSE;
  Printer* p = printer_of(printer);
  if (!p) return failed(ERROR_INVALID_HANDLE);
  if (p->job_fd < 0) return failed(ERROR_SPL_NO_STARTDOC);
  if (fsync(p->job_fd) != 0) {
    DWORD e = set_last_error_from_errno(errno);
    drop_job(p);
    return failed(e);
  }
  // The finished name never replaces another job's file.
  char final_name[96];
  snprintf(final_name, sizeof final_name, "job-%lld-%d-%u", static_cast<long long>(time(nullptr)),
           static_cast<int>(getpid()), static_cast<unsigned>(p->job_id));
  if (linkat(p->dir_fd, p->job_name.c_str(), p->dir_fd, final_name, 0) != 0) {
    DWORD e = set_last_error_from_errno(errno);
    drop_job(p);
    return failed(e);
  }
  unlinkat(p->dir_fd, p->job_name.c_str(), 0);
  close(p->job_fd);
  p->job_fd = -1;
  p->job_name.clear();
  p->job_id = 0;
  return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
  if (platform_should_fail("ClosePrinter")) return FALSE;
  Printer* p = printer_of(printer);
  if (!p) return failed(ERROR_INVALID_HANDLE);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_printers.erase(p);
  }
  drop_job(p);
  if (p->dir_fd >= 0) close(p->dir_fd);
  delete p;
  return TRUE;
}

}  // namespace ostrel
