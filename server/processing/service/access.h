#pragma once
// Who is calling: the backend's access token of a signed-in user, checked
// with the backend's signing secret. Only user tokens open user routes; the
// anon key and service keys carry no user.
#include <string>
#include <string_view>

#include "tonvik/server/result.h"

namespace tonvik::processing {

// The audience the backend writes into the access tokens of signed-in users.
inline constexpr const char* kUserAudience = "authenticated";

struct TokenUser {
  std::string id;     // "sub"
  std::string email;  // "email", empty when the token carries none
};

// The user of a valid, unexpired user token: role "authenticated", audience
// kUserAudience when the token names one, and a non-empty subject.
server::Result<TokenUser> tokenUser(std::string_view token, std::string_view secret, long long nowSec);
// Its user id alone.
server::Result<std::string> userOfAccessToken(std::string_view token, std::string_view secret, long long nowSec);

}  // namespace tonvik::processing
