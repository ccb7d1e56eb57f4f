// rmclient: runs a script of remote-management operations through the
// client module, so that skerrowd and relaygate are tested from outside.
//
//   rmclient HOST PORT PHRASE-FILE < SCRIPT
//
// The pass phrase is the first line of PHRASE-FILE (never an argument).
// Script lines, one operation each; TEXT and LINE take "\n", "\t" and "\\":
//   open PATH FLAGS MODE   FLAGS: letters r w (write only) b (read-write)
//                          c (create) t (truncate) a (append)
//   close | read N | write TEXT | stat PATH | seek OFFSET WHENCE
//   cmd LINE | noop | addr | host | dirs | bye
// Output, one line each: the operation, its result, the errno name, and
// what came back ("session" first, for the greeting). Log lines go to the
// log of the drive root that OSTREL_ROOT names.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "lib/daemon/log.h"
#include "remote/writeskerrow.h"

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escape(const char* data, int length) {
  std::string out;
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int open_flags(const std::string& letters) {
  int flags = O_RDONLY;
  for (char c : letters) {
    if (c == 'w') flags = (flags & ~O_ACCMODE) | O_WRONLY;
    if (c == 'b') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (c == 'c') flags |= O_CREAT;
    if (c == 't') flags |= O_TRUNC;
    if (c == 'a') flags |= O_APPEND;
  }
  return flags;
}

void report(const std::string& op, int result, int error, const std::string& extra = "") {
  const char* name = error ? strerrorname_np(error) : "0";
  std::cout << op << " " << result << " " << (name ? name : std::to_string(error).c_str());
  if (!extra.empty()) std::cout << " " << extra;
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: rmclient HOST PORT PHRASE-FILE < SCRIPT\n");
    return 2;
  }
  ostrel::openlog("rmclient", 0, ostrel::LOG_LOCAL0);
  char phrase[65] = {0};
  FILE* f = fopen(argv[3], "r");
  if (f == nullptr || fgets(phrase, sizeof phrase, f) == nullptr) {
    fprintf(stderr, "rmclient: cannot read %s\n", argv[3]);
    return 2;
  }
  fclose(f);
  phrase[strcspn(phrase, "\r\n")] = '\0';
  errno = 0;
  int s = ostrel::rm_open_session(argv[1], atoi(argv[2]), phrase, sizeof phrase);
  report("session", s < 0 ? -1 : 0, s < 0 ? errno : 0);
  if (s < 0) return 1;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::string rest;
    std::getline(in >> std::ws, rest);
    errno = 0;
    if (op == "open") {
      std::istringstream args(rest);
      std::string path, letters;
      int mode = 0;
      args >> path >> letters >> std::oct >> mode;
      int r = ostrel::rm_open_file(s, unescape(path).c_str(), open_flags(letters), mode);
      report(op, r, errno);
    } else if (op == "close") {
      int r = ostrel::rm_close_file(s);
      report(op, r, errno);
    } else if (op == "read") {
      int count = atoi(rest.c_str());
      std::string buf(static_cast<size_t>(count > 0 ? count : 0) + 1, '\0');
      int r = ostrel::rm_read(s, buf.data(), count);
      report(op, r, errno, r > 0 ? "[" + escape(buf.data(), r) + "]" : "");
    } else if (op == "write") {
      std::string text = unescape(rest);
      int r = ostrel::rm_write(s, text.data(), static_cast<int>(text.size()));
      report(op, r, errno);
    } else if (op == "stat") {
      struct stat st;
      int r = ostrel::rm_stat(s, unescape(rest).c_str(), &st);
      char extra[96] = "";
      if (r == 0)
        snprintf(extra, sizeof extra, "size=%lld mtime=%lld mode=%o", static_cast<long long>(st.st_size),
                 static_cast<long long>(st.st_mtime), static_cast<unsigned>(st.st_mode));
      report(op, r, errno, extra);
    } else if (op == "seek") {
      std::istringstream args(rest);
      long offset = 0;
      int whence = 0;
      args >> offset >> whence;
      int r = ostrel::rm_seek(s, offset, whence);
      report(op, r, errno);
    } else if (op == "cmd") {
      int r = ostrel::rm_command(s, unescape(rest).c_str());
      report(op, r, errno);
    } else if (op == "noop") {
      int r = ostrel::rm_noop(s);
      report(op, r, errno);
    } else if (op == "addr" || op == "host" || op == "dirs") {
      char buf[4097] = {0};
      int r = op == "addr" ? ostrel::rm_address(s, buf) : op == "host" ? ostrel::rm_hostname(s, buf)
                                                                         : ostrel::rm_directories(s, buf);
      int error = errno;
      int shown = r > 0 ? static_cast<int>(strnlen(buf, sizeof buf - 1)) : 0;
      report(op, r, error, r > 0 ? "[" + escape(buf, shown) + "]" : "");
    } else if (op == "bye") {
      int r = ostrel::rm_close_session(s);
      report(op, r, errno);
      break;
    } else if (!op.empty()) {
      fprintf(stderr, "rmclient: unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
