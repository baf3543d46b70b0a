/*
 * Renders a password recovery message as a complete mail text and stores it as a new file in the
 * outbox folder, returning the path or an error.
 */
#include "outbox.hpp"

#include "clock.hpp"
#include "crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tonvik::backend {

Result<std::filesystem::path> Outbox::writeRecoveryMail(const std::string& toEmail, const std::string& verifyUrl,
                                                        std::int64_t nowMs) const {
  char stamp[32];
  // Padding to 13 digits makes names sort by time: 5000 becomes 0000000005000. The random suffix
  // separates messages from the same millisecond.
  std::snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(nowMs));
  const auto path = folder_ / (std::string(stamp) + "-" + crypto::toHex(crypto::randomBytes(4)) + ".eml");
  // Lines end in CRLF as mail requires, and the first empty line separates headers from body. The
  // link has a line to itself so it can be copied whole.
  const std::string message =
      "From: Tonvik <no-reply@tonvik.local>\r\n"
      "To: <" +
      toEmail +
      ">\r\n"
      "Subject: Reset Your Password\r\n"
      "Date: " +
      rfc2822FromMs(nowMs) +
      "\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Follow this link to reset the password for your account:\r\n"
      "\r\n" +
      verifyUrl +
      "\r\n"
      "\r\n"
      "If you did not ask for a new password, ignore this message.\r\n";
  // O_EXCL makes a name collision an error instead of overwriting an earlier message.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ApiError{500, "unexpected_failure", "cannot write mail to the outbox"};
  const bool written = ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
  ::close(fd);
  if (!written) return ApiError{500, "unexpected_failure", "cannot write mail to the outbox"};
  return path;
}

}  // namespace tonvik::backend
