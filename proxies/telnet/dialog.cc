// The dialog line reader of the Telnet proxy as a resumable parser: it
// takes the client's bytes as they come, edits the line (erase, restart,
// end of input), collects the client's Telnet commands for the server and
// answers DO ECHO and DO SGA, and leaves what the client must see in its
// output buffer. No I/O happens here; the caller sends the output and feeds
// what the socket gave.

#include <cctype>
#include <cstring>

#include "proxies/telnet/ttyward.h"

namespace ostrel {
namespace {

void out_bytes(TELNET_DIALOG* d, const void* data, size_t n) {
  size_t room = TTY_OUT_SIZE - d->out_len;
  if (n > room) n = room;  // only a prompt longer than the buffer is cut
  memcpy(d->out + d->out_len, data, n);
  d->out_len += n;
}

void out_text(TELNET_DIALOG* d, const char* text) { out_bytes(d, text, strlen(text)); }

// A whole command goes into the negotiation buffer, or none of it.
void neg_append(TELNET_DIALOG* d, const unsigned char* command, size_t n) {
  if (d->neg_len + n > TTY_NEG_SIZE) {
    d->neg_dropped = true;
    return;
  }
  memcpy(d->neg + d->neg_len, command, n);
  d->neg_len += n;
}

bool takes_option(unsigned char cmd) { return cmd == TN_WILL || cmd == TN_WONT || cmd == TN_DO || cmd == TN_DONT; }

// One byte of a Telnet command after its IAC.
void command_byte(TELNET_DIALOG* d, unsigned char c) {
  if (d->cmd_stage == 1) {
    d->cmd = c;
    if (takes_option(c)) {
      d->cmd_stage = 2;
      return;
    }
    d->cmd_stage = 0;
    if (c == TN_GA) return;  // nothing to pass on
    const unsigned char command[2] = {TN_IAC, c};
    neg_append(d, command, 2);
    return;
  }
  d->cmd_stage = 0;
  const unsigned char command[3] = {TN_IAC, d->cmd, c};
  neg_append(d, command, 3);
  if (d->cmd != TN_DO) return;
  unsigned char* state = c == TN_ECHO ? &d->echo_state : c == TN_SGA ? &d->sga_state : nullptr;
  if (state != nullptr && *state == TN_DONT) {
    const unsigned char will[3] = {TN_IAC, TN_WILL, c};
    out_bytes(d, will, 3);
    *state = TN_DO;
  }
}

}  // namespace

void dialog_init(TELNET_DIALOG* d) {
  memset(d, 0, sizeof *d);
  d->echo_state = TN_DONT;
  d->sga_state = TN_DONT;
  d->prompt = "";
}

void dialog_begin_line(TELNET_DIALOG* d, const char* prompt, bool echo, char* line, size_t size) {
  d->prompt = prompt;
  d->echo = echo;
  d->line = line;
  d->size = size;
  d->len = 0;
  if (size > 0) line[0] = '\0';
  out_text(d, prompt);
}

DialogResult dialog_feed(TELNET_DIALOG* d, const unsigned char* data, size_t n, size_t* used) {
  // The most one byte can add to the output: a restarted prompt.
  size_t reserve = 3 + strlen(d->prompt);
  size_t i = 0;
  DialogResult result = DIALOG_MORE;
  while (i < n) {
    if (d->out_len + reserve > TTY_OUT_SIZE) {
      result = DIALOG_FLUSH;
      break;
    }
    unsigned char c = data[i++];
    if (d->cmd_stage != 0) {
      command_byte(d, c);
      continue;
    }
    unsigned char expected = d->partner;
    if (c != 0) d->partner = 0;
    if (c == 4) {
      result = DIALOG_EOF;
      break;
    }
    if (c == 8 || c == 127) {
      if (d->len > 0) {
        d->line[--d->len] = '\0';
        if (d->echo) out_text(d, "\b \b");
      }
      continue;
    }
    if (c == 3 || c == 21 || c == 28) {
      d->len = 0;
      d->line[0] = '\0';
      out_text(d, "\r\n");
      out_text(d, d->prompt);
      continue;
    }
    if (c == TN_IAC) {
      d->cmd_stage = 1;
      continue;
    }
    if (c == 0) continue;
    if (c == '\n' || c == '\r') {
      if (c == expected) continue;
      unsigned char partner = c == '\r' ? '\n' : '\r';
      if (i == n)
        d->partner = partner;
      else if (data[i] == 0 || data[i] == partner)
        ++i;
      out_text(d, "\r\n");
      d->line[d->len] = '\0';
      result = DIALOG_LINE;
      break;
    }
    if (d->len + 1 >= d->size) {
      result = DIALOG_FULL;
      break;
    }
    char stored = isalnum(c) || ispunct(c) ? static_cast<char>(c) : ' ';
    d->line[d->len++] = stored;
    d->line[d->len] = '\0';
    if (d->echo) out_bytes(d, &stored, 1);
  }
  *used = i;
  return result;
}

bool echo_answer_feed(ECHO_ANSWER* a, unsigned char c, unsigned char* out, size_t* out_len) {
  *out_len = 0;
  switch (a->stage) {
    case 0:
      if (c == TN_IAC) {
        a->stage = 1;
      } else {
        out[(*out_len)++] = c;
      }
      return false;
    case 1:
      if (c == TN_DO || c == TN_DONT) {
        a->cmd = c;
        a->stage = 2;
      } else {
        out[(*out_len)++] = TN_IAC;
        out[(*out_len)++] = c;
        a->stage = 0;
      }
      return false;
    default:
      a->stage = 0;
      if (c == TN_ECHO) return true;
      out[(*out_len)++] = TN_IAC;
      out[(*out_len)++] = a->cmd;
      out[(*out_len)++] = c;
      return false;
  }
}

void echo_answer_flush(ECHO_ANSWER* a, unsigned char* out, size_t* out_len) {
  *out_len = 0;
  if (a->stage >= 1) out[(*out_len)++] = TN_IAC;
  if (a->stage == 2) out[(*out_len)++] = a->cmd;
  a->stage = 0;
}

void negotiation_strip_echo(unsigned char* buffer, size_t* len) {
  size_t kept = 0;
  size_t i = 0;
  while (i < *len) {
    // The buffer holds whole commands: IAC and a command byte, and an
    // option byte after WILL, WONT, DO and DONT.
    size_t width = i + 1 < *len && takes_option(buffer[i + 1]) ? 3 : 2;
    if (i + width > *len) width = *len - i;
    bool about_echo = width == 3 && buffer[i + 2] == TN_ECHO;
    if (!about_echo) {
      memmove(buffer + kept, buffer + i, width);
      kept += width;
    }
    i += width;
  }
  *len = kept;
}

}  // namespace ostrel
