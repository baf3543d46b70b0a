/*
 * Prepares the data folder and loads the two keys kept in it. DataDir::open creates the folders,
 * then obtains the signing secret, and only then the anon key, because that key is a token signed
 * with the secret. Both files are published through createExclusive and then read back from disk,
 * so processes starting together end up with the same values whichever of them wrote first.
 */
#include "data_dir.hpp"

#include "crypto.hpp"
#include "common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tonvik::backend {
namespace {

namespace fs = std::filesystem;

ApiError setupError(const std::string& message) { return ApiError{500, "setup_failed", message}; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Result<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return setupError("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return trimmed(buffer.str());
}

// Writes a new file atomically (temp file + link) so two processes starting at once agree on one content.
// Returns false when another process created it first.
Result<bool> createExclusive(const fs::path& path, const std::string& content, mode_t mode) {
  const fs::path temp = path.string() + ".tmp-" + crypto::toHex(crypto::randomBytes(6));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return setupError("cannot create " + temp.string() + ": " + std::strerror(errno));
  // fchmod sets the exact mode, since the umask may have narrowed the one given to open. fsync
  // comes before the link, so the final name does not appear ahead of its content.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return setupError("cannot write " + temp.string());
  }
  // link fails with EEXIST when the target is there, whereas rename would silently replace another
  // process's file. errno is saved at once because the unlink below may change it.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (linkErrno == EEXIST) return false;
  return setupError("cannot create " + path.string() + ": " + std::strerror(linkErrno));
}

Result<std::string> loadOrCreateSecret(const fs::path& path) {
  if (!fs::exists(path)) {
    // A false result is not an error: another process won the race, and its secret is the one read
    // below. 32 random bytes become 64 hex characters, well above the minimum of 32 checked at the
    // end.
    const auto created = createExclusive(path, crypto::toHex(crypto::randomBytes(32)), 0600);
    if (!created.ok()) return created.error();
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return setupError("cannot stat " + path.string());
  // Any permission bit for group or others is refused: 0640 & 077 leaves 040, while 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return setupError(path.string() + " is readable by other users; restrict it to mode 0600");
  }
  auto secret = readSmallFile(path);
  if (secret.ok() && secret->size() < 32) return setupError(path.string() + " holds too short a secret");
  return secret;
}

}  // namespace

Result<DataDir> DataDir::open(const fs::path& root, std::int64_t nowSec) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return setupError("cannot create data folder " + root.string() + ": " + ec.message());
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::create_directories(root / "outbox", ec);
  if (ec) return setupError("cannot create outbox folder: " + ec.message());
  fs::permissions(root / "outbox", fs::perms::owner_all, fs::perm_options::replace, ec);

  DataDir dir;
  dir.root_ = root;
  auto secret = loadOrCreateSecret(dir.jwtSecretPath());
  if (!secret.ok()) return secret.error();
  dir.jwtSecret_ = std::move(*secret);

  // An existing anon key is kept as it is, so replacing the secret file means removing this file
  // too; otherwise the old key no longer matches the secret.
  if (!fs::exists(dir.anonKeyPath())) {
    constexpr std::int64_t tenYearsSec = 10LL * 365 * 24 * 3600;
    const nlohmann::json claims = {
        {"iss", "tonvik-backend"}, {"role", "anon"}, {"iat", nowSec}, {"exp", nowSec + tenYearsSec}};
    const auto created = createExclusive(dir.anonKeyPath(), signJwtHs256(claims, dir.jwtSecret_), 0644);
    if (!created.ok()) return created.error();
  }
  auto anonKey = readSmallFile(dir.anonKeyPath());
  if (!anonKey.ok()) return anonKey.error();
  dir.anonKey_ = std::move(*anonKey);
  return dir;
}

}  // namespace tonvik::backend
