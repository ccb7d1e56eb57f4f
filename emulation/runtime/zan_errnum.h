// The runtime's own error numbers that its code sets, by name (its
// numbering, which programs see through include/errno.h).
#pragma once

namespace ostrel::zan {

constexpr int ZAN_EPERM = 1;
constexpr int ZAN_ENOENT = 2;
constexpr int ZAN_ESRCH = 3;
constexpr int ZAN_EINTR = 4;
constexpr int ZAN_ENOEXEC = 8;
constexpr int ZAN_EBADF = 9;
constexpr int ZAN_ECHILD = 10;
constexpr int ZAN_EAGAIN = 11;
constexpr int ZAN_ENOMEM = 12;
constexpr int ZAN_EACCES = 13;
constexpr int ZAN_EFAULT = 14;
constexpr int ZAN_EEXIST = 17;
constexpr int ZAN_EXDEV = 18;
constexpr int ZAN_EISDIR = 21;
constexpr int ZAN_EINVAL = 22;
constexpr int ZAN_ENFILE = 23;
constexpr int ZAN_EMFILE = 24;
constexpr int ZAN_ENOTTY = 25;
constexpr int ZAN_ETXTBSY = 26;
constexpr int ZAN_ENOSPC = 28;
constexpr int ZAN_ESPIPE = 29;
constexpr int ZAN_EPIPE = 32;
constexpr int ZAN_ENAMETOOLONG = 63;
constexpr int ZAN_EPROCLIM = 67;
constexpr int ZAN_ENOLCK = 79;
constexpr int ZAN_ENONET = 80;
constexpr int ZAN_ENOSYS = 90;

}  // namespace ostrel::zan
