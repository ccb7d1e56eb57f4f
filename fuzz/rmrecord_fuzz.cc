// Fuzzes what a remote-management peer sends first: the frame reader (length
// field, padding, the leftover buffer, read in pieces of varying size) and
// the record checker over the decrypted bytes, with the numeric fields of a
// reply read back.
//
// The stream is read with the session of fuzz/rmrecord_keys.h. The seeds
// named enc_* are encrypted exchanges made by the real encoder
// (rm_build_request, then enc_write) with that session, so fuzzing starts
// from frames that decrypt to records the checker accepts; they are made by
//   build-fuzz/bin/rmrecord_seeds fuzz/corpus/rmrecord
// and are to be made again when the stream's framing or cipher changes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/rmrecord_keys.h"
#include "remote/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 60000) return 0;
  static RM_SESSION keys;
  static bool keyed = false;
  if (!keyed) {
    ostrel_fuzz::rm_fuzz_keys(&keys);
    keyed = true;
  }
  // The checker over the bytes as they are.
  const char* challenge = ostrel_fuzz::RM_FUZZ_CHALLENGE;
  RM_CHECK c = rm_check_request(data, size, challenge);
  if (c == RM_CHECK_OK && size < RM_REQUEST_MIN) __builtin_trap();
  if (size >= RM_REPLY_HEAD) {
    volatile int sink = rm_get_number(data + 20) ^ rm_get_number(data + 32);
    (void)sink;
  }
  // The frame reader over the bytes as a stream.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buffer = 1 << 17;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(sv[0]);
  static unsigned char out[ENC_FRAME_MAX + 16];
  int pieces[] = {4229, 1, 30, ENC_FRAME_MAX + 16, 128};
  for (int i = 0; i < 64; i++) {
    int want = pieces[(i + (size ? data[0] : 0)) % 5];
    int n = enc_read(sv[1], out, want, &keys.read_schedule, &keys.read_iv);
    if (n > want || n > ENC_FRAME_MAX) __builtin_trap();
    if (n <= 0 && enc_pending() == 0) break;
    if (n > 0) rm_check_request(out, static_cast<size_t>(n), challenge);
  }
  enc_reset();
  close(sv[1]);
  return 0;
}
