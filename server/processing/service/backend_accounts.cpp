/*
 * Asks the backend about one user account, or has it deleted, over HTTP. Both public methods go
 * through one call that checks the id, signs a short-lived token, sends the request and maps the
 * answer to true, false or an error.
 */
#include "service/backend_accounts.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tonvik/server/jwt.h"

namespace tonvik::processing {

namespace {

// Long enough for one request, short enough that a leaked token is soon worthless.
constexpr long long kServiceTokenLifetimeSec = 60;

// Only a user id's own characters reach the backend's path.
bool isUserId(const std::string& id) {
  // Hex digits and hyphens, up to 64 characters, so a 36-character UUID fits. A slash, dot or
  // percent sign would change the path the id is appended to.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

}  // namespace

server::Result<bool> BackendAccounts::call(const char* method, const std::string& userId) const {
  // Answered without a request being sent.
  if (!isUserId(userId)) return false;
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string serviceToken =
      server::signJwtHs256(nlohmann::json{{"role", "service_role"}, {"exp", now + kServiceTokenLifetimeSec}}, secret_);
  httplib::Client client(backendUrl_);
  client.set_connection_timeout(timeout_);
  client.set_read_timeout(timeout_);
  client.set_write_timeout(timeout_);
  const httplib::Headers headers{{"apikey", serviceToken}, {"Authorization", "Bearer " + serviceToken}};
  const std::string path = "/auth/v1/admin/users/" + userId;
  const auto res = std::string(method) == "DELETE" ? client.Delete(path, headers) : client.Get(path, headers);
  // No response at all, such as a refused connection or a timeout.
  if (!res) return server::Error{"the account service did not answer (" + httplib::to_string(res.error()) + ")"};
  if (res->status == 200) return true;
  // Only 404 means there is no account. Any other status is an error, so a failing backend is not
  // mistaken for a missing user.
  if (res->status == 404) return false;
  return server::Error{"the account service answered " + std::to_string(res->status)};
}

server::Result<bool> BackendAccounts::accountExists(const std::string& userId) const { return call("GET", userId); }

server::Result<bool> BackendAccounts::deleteAccount(const std::string& userId) const { return call("DELETE", userId); }

}  // namespace tonvik::processing
