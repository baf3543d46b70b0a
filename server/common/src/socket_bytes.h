#pragma once
// Kept apart from httplib.h: the kernel's tcp_info (with the byte counters)
// and the C library's older copy cannot be included in one file.
#include <cstdint>

namespace tonvik::server {

// Bytes the kernel has received on a TCP socket since it was opened (0 when unknown).
std::uint64_t bytesReceived(int fd);

}  // namespace tonvik::server
