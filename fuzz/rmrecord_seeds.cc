// Makes the encrypted seeds of the rmrecord target: requests built by
// rm_build_request and sent by enc_write with the target's session (see
// fuzz/rmrecord_keys.h), each file the byte stream a peer would send.
//   rmrecord_seeds DIR
// writes DIR/enc_request_e (one frame, a valid E request), DIR/enc_exchange
// (three valid requests, C, E and K, one frame each) and
// DIR/enc_wrong_challenge (a frame that decrypts to a well-signed record
// with another challenge).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/rmrecord_keys.h"
#include "remote/record.h"
#include "remote/stream.h"

namespace {

using namespace ostrel;

struct Request {
  const char* challenge;
  char letter;
  std::vector<unsigned char> payload;
};

std::vector<unsigned char> number(int value) {
  std::vector<unsigned char> field(RM_NUMBER);
  rm_put_number(field.data(), value);
  return field;
}

// Writes the requests, each built and then sent as its own frame, to path.
bool write_seed(const std::string& path, const std::vector<Request>& requests) {
  RM_SESSION keys;
  ostrel_fuzz::rm_fuzz_keys(&keys);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return false;
  }
  bool ok = true;
  for (const Request& r : requests) {
    unsigned char record[RM_REQUEST_MIN + RM_NAME_MAX + 2 * RM_NUMBER];
    size_t n = rm_build_request(record, sizeof record, r.challenge, r.letter, r.payload.data(), r.payload.size());
    if (n == 0 || enc_write(fd, record, static_cast<int>(n), &keys.write_schedule, &keys.write_iv) !=
                      static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (close(fd) != 0 || !ok) {
    fprintf(stderr, "rmrecord_seeds: %s not written\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: rmrecord_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  const char* good = ostrel_fuzz::RM_FUZZ_CHALLENGE;
  const char other[RM_CHALLENGE] = {' ', ' ', '4', '3'};
  std::vector<unsigned char> open_payload = number(RM_O_CREAT | RM_O_WRONLY);
  std::vector<unsigned char> mode = number(0644);
  open_payload.insert(open_payload.end(), mode.begin(), mode.end());
  const char name[] = "seed.txt";
  open_payload.insert(open_payload.end(), name, name + sizeof name);
  const char keys_name[] = "skerrowkeys";
  std::vector<unsigned char> k_payload(keys_name, keys_name + sizeof keys_name);

  bool ok = write_seed(dir + "/enc_request_e", {{good, 'E', number(4096)}});
  ok = write_seed(dir + "/enc_exchange", {{good, 'C', open_payload}, {good, 'E', number(100)}, {good, 'K', k_payload}}) && ok;
  ok = write_seed(dir + "/enc_wrong_challenge", {{other, 'E', number(4096)}}) && ok;
  return ok ? 0 : 1;
}
