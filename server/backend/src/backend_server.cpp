/*
 * Puts the auth and REST services behind one HTTP server on 127.0.0.1. create() opens the data
 * directory and the database and applies the schema, so a server object exists only once these
 * steps succeeded; bind() must then come before run(), and stop() may arrive from another thread.
 * A request first passes the API key gate, then a route handler pulls out its fields, calls
 * AuthService or RestService and turns the returned Result into JSON. Auth errors take the shape
 * of the API version the client names, REST errors have a body of their own. Both services share
 * one Database.
 */
#include "backend_server.hpp"

#include "crypto.hpp"
#include "common.hpp"
#include "schema.hpp"
#include "tonvik/server/json_input.h"

#include <httplib.h>

#include <iostream>
#include <optional>
#include <regex>
#include <thread>

namespace tonvik::backend {
namespace {

using nlohmann::json;

constexpr const char* kJson = "application/json";
// Used in both directions: a client asks for one bare object with it in Accept, and the answer
// carries it as its content type.
constexpr const char* kSingleObject = "application/vnd.pgrst.object+json";

// dump() throws on strings that are not valid UTF-8; the exception handler then replaces the
// status set here with 500.
void sendJson(httplib::Response& res, int status, const json& body, const char* contentType = kJson) {
  res.status = status;
  res.set_content(body.dump(), std::string(contentType) + "; charset=utf-8");
}

constexpr const char* kApiVersionHeader = "X-Supabase-Api-Version";
// The one API version with a shape of its own: the newer error body.
constexpr const char* kApiVersion20240101 = "2024-01-01";

// The version a request's header settles on, as the hosted auth service reads
// it: a calendar date (YYYY-MM-DD) of 2024-01-01 or later selects 2024-01-01;
// no header, or one that is not such a date, keeps the older shape.
bool wantsApiVersion20240101(const httplib::Request& req) {
  // Compiled once, on first use. It checks the shape only, so 2024-02-31 passes while 2024-1-1
  // does not.
  static const std::regex date(R"(2[0-9]{3}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01]))");
  const std::string value = req.get_header_value(kApiVersionHeader);
  // Comparing text gives date order because the pattern fixes the width and zero padding of each
  // part: "2023-12-31" sorts below "2024-01-01" at the fourth character.
  return std::regex_match(value, date) && value >= kApiVersion20240101;
}

void sendAuthError(const httplib::Request& req, httplib::Response& res, const ApiError& error) {
  // One decision drives both the header and the body, so the two cannot disagree about the
  // version.
  const bool newShape = wantsApiVersion20240101(req);
  // The client library takes "code" as the error's code only when the answer names its version;
  // without the header every error would reach applications with no code at all.
  if (newShape) res.set_header(kApiVersionHeader, kApiVersion20240101);
  sendJson(res, error.httpStatus, authErrorBody(error, newShape));
}

void sendRestError(httplib::Response& res, const ApiError& error) {
  sendJson(res, error.httpStatus, restErrorBody(error));
}

// The auth service reads JSON bodies only; an empty body counts as an empty object.
Result<json> jsonObjectBody(const httplib::Request& req) {
  // Callers then read each field as an empty string, and the service decides what a missing value
  // means.
  if (req.body.empty()) return json::object();
  auto body = server::parseJson(req.body);
  // Excessive nesting keeps the parser's own message, so the client can tell it from a plain
  // syntax error; both share the code bad_json.
  if (!body.ok() && body.error().code == "json_too_deep") {
    return ApiError{400, "bad_json", "Could not parse request body as JSON: " + body.error().message};
  }
  // Valid JSON of another kind, such as [1], is refused here too, so callers may look up keys
  // without checking the type.
  if (!body.ok() || !body->is_object()) return ApiError{400, "bad_json", "Could not parse request body as JSON"};
  return body;
}

// A missing key and a value of the wrong type both give an empty string: {"email": 5} reads as if
// no email was sent. This keeps get<std::string>() from throwing on client input.
std::string stringField(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Walks the comma-separated Prefer list and compares each trimmed item exactly, case included.
// With "return=representation, count=exact" the first comma is at 21, so the second item starts at
// 22 and loses its leading space.
bool prefers(const httplib::Request& req, const std::string& preference) {
  const std::string prefer = req.get_header_value("Prefer");
  std::size_t start = 0;
  // Equality is allowed because a trailing comma leaves start at the end of the string; substr()
  // there gives an empty item and the loop then breaks.
  while (start <= prefer.size()) {
    auto end = prefer.find(',', start);
    std::string item = prefer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    item.erase(0, item.find_first_not_of(' '));
    // For an item already emptied above, find_last_not_of() returns npos and adding 1 wraps to 0,
    // so the erase does nothing.
    item.erase(item.find_last_not_of(' ') + 1);
    if (item == preference) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool wantsSingleObject(const httplib::Request& req) {
  // A substring search, so the type is also found within a longer Accept list or with parameters
  // after it.
  return req.get_header_value("Accept").find(kSingleObject) != std::string::npos;
}

}  // namespace

BackendServer::BackendServer(DataDir dataDir, BackendConfig config, std::unique_ptr<Database> db)
    : dataDir_(std::move(dataDir)), config_(std::move(config)), db_(std::move(db)) {
  // AuthService keeps references to the database and to config_, so it must be given the members,
  // not the moved-from parameters. That reference is also how it sees the publicUrl that bind()
  // fills in later.
  auth_ = std::make_unique<AuthService>(*db_, config_, dataDir_.jwtSecret(), Outbox(dataDir_.outboxPath()));
  rest_ = std::make_unique<RestService>(*db_, config_.nowMs);
  http_ = std::make_unique<server::HttpServer>();
  // The guard has to exist before installRoutes(), which registers the key gate and the request
  // logger through it.
  guard_ = std::make_unique<server::HttpGuard>(*http_, config_.http);
  installRoutes();
}

// stop() does not wait for run() to return, and run() still writes runFinished_ after the accept
// loop. A thread inside run() must therefore be joined before the object is destroyed.
BackendServer::~BackendServer() { stop(); }

Result<std::unique_ptr<BackendServer>> BackendServer::create(const std::filesystem::path& dataDirPath,
                                                             BackendConfig config) {
  // The clock counts milliseconds, while the data directory is given whole seconds.
  auto dataDir = DataDir::open(dataDirPath, config.nowMs() / 1000);
  if (!dataDir.ok()) return dataDir.error();
  auto db = Database::open(dataDir->databasePath());
  if (!db.ok()) return db.error();
  if (auto status = applySchema(**db); !status.ok()) return status.error();
  return std::unique_ptr<BackendServer>(new BackendServer(std::move(*dataDir), std::move(config), std::move(*db)));
}

Result<int> BackendServer::bind(int port) {
  // Port 0 lets the system pick a free port and yields its number. A fixed port is returned as
  // given, or as -1 when binding fails, so one check below covers both cases.
  const int bound =
      port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return ApiError{500, "setup_failed", "cannot listen on 127.0.0.1:" + std::to_string(port)};
  }
  guard_->bound();
  // Uses the port really bound, since a request for port 0 would otherwise put ":0" into mail
  // links. A configured URL is left alone. This write belongs before run(), because request
  // handlers read config_.
  if (config_.publicUrl.empty()) config_.publicUrl = "http://127.0.0.1:" + std::to_string(bound);
  return bound;
}

void BackendServer::run() {
  // Set before stopRequested_ is read, while stop() writes and reads the two in the opposite
  // order. So either run() sees the request and skips listening, or stop() sees that run() has
  // begun and waits for it.
  runEntered_ = true;
  if (!stopRequested_) http_->listen_after_bind();
  // Also reached when listening was skipped or failed at once, which frees a stop() that is
  // waiting for the loop.
  runFinished_ = true;
}

void BackendServer::stop() {
  // Not reset here, so a run() that starts after stop() returns without listening.
  stopRequested_ = true;
  // run() may be between its start and the accept loop; wait for the loop so the stop is not lost.
  while (runEntered_ && !runFinished_ && !http_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
}

void BackendServer::installRoutes() {
  auto& http = *http_;
  const std::string secret = dataDir_.jwtSecret();

  // Runs ahead of routing: Handled ends the request here, Unhandled passes it on. A request
  // without a key therefore gets 401 even for a path that does not exist.
  guard_->setPreRoutingHandler([this, secret](const httplib::Request& req, httplib::Response& res) {
    // The mail link is opened by a browser or the OS, which carry no key; the hosted gateway leaves it open too.
    if (req.path == "/auth/v1/verify") return httplib::Server::HandlerResponse::Unhandled;
    std::string key = req.get_header_value("apikey");
    if (key.empty()) key = req.get_param_value("apikey");
    if (key.empty()) {
      sendJson(
          res, 401,
          {{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    const JwtCheck check = verifyJwtHs256(key, secret, config_.nowMs() / 1000);
    // A failed check has no claims and gives an empty role, so a bad signature, an expired key and
    // a missing role all end in the same "Invalid API key" answer.
    const std::string role = check.claims ? check.claims->value("role", "") : std::string();
    // A signed-in user's token, with the role "authenticated", is not an API key; it belongs in
    // the Authorization header.
    if (role != "anon" && role != "service_role") {
      sendJson(
          res, 401,
          {{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Rounds up to whole megabytes, so the message does not understate the limit: 1048576 bytes give
  // 1, and 1572864 bytes give 2.
  const std::string megabytes = std::to_string((config_.http.maxBodyBytes + 1024 * 1024 - 1) / (1024 * 1024));
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([megabytes](const httplib::Request& req, httplib::Response& res) {
        // httplib also calls this for error answers the route handlers made themselves; their
        // bodies must stay as they are.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::optional<ApiError> error;
        if (res.status == 404) {
          error = ApiError{404, "not_found", "Not Found"};
        } else if (res.status == 405) {
          error = ApiError{405, "method_not_allowed", "Method Not Allowed"};
        } else if (res.status == 413) {
          error = ApiError{413, "request_too_large", "Request body exceeds the limit of " + megabytes + " MB"};
        }
        // Other error statuses go out unchanged, with an empty body.
        if (!error) return httplib::Server::HandlerResponse::Handled;
        // An auth client reads these like any other auth error, in the shape its API version asks for.
        if (req.path.rfind("/auth/v1/", 0) == 0) {
          sendAuthError(req, res, *error);
        } else {
          sendJson(res, error->httpStatus, {{"code", error->code}, {"message", error->message}});
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // The detail goes to stderr only; the client gets a fixed text, so exception messages do not
  // leak into answers.
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "internal error on " << req.method << " " << req.path << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "internal error on " << req.method << " " << req.path << std::endl;
    }
    sendJson(res, 500, {{"code", "unexpected_failure"}, {"message", "Unexpected failure, please try again"}});
  });

  if (config_.logRequests) {
    // Path only: query strings carry tokens and codes, which must not reach any log.
    guard_->setLogger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << req.method << " " << req.path << " " << res.status << std::endl;
    });
  }

  // Still needs an API key, because the gate exempts the verify path alone.
  http.Get("/auth/v1/health", [](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, {{"name", "GoTrue"}, {"version", "tonvik-local"}, {"description", "Tonvik local auth service"}});
  });

  http.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) { handleToken(req, res); });

  http.Post("/auth/v1/recover", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req);
    if (!body.ok()) return sendAuthError(req, res, body.error());
    // redirect_to comes from the query string, the other values from the JSON body.
    const Status status =
        auth_->recover(stringField(*body, "email"), stringField(*body, "code_challenge"),
                       stringField(*body, "code_challenge_method"), req.get_param_value("redirect_to"));
    if (!status.ok()) return sendAuthError(req, res, status.error());
    sendJson(res, 200, json::object());
  });

  http.Get("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string location =
        auth_->verify(req.get_param_value("token"), req.get_param_value("type"), req.get_param_value("redirect_to"));
    // The target URL can carry a code or an access token, so the answer must not be kept in a
    // cache.
    res.set_header("Cache-Control", "no-store");
    res.set_redirect(location, 303);
  });

  http.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
    auto context = auth_->authenticate(req.get_header_value("Authorization"));
    if (!context.ok()) return sendAuthError(req, res, context.error());
    auto user = auth_->currentUser(*context);
    if (!user.ok()) return sendAuthError(req, res, user.error());
    sendJson(res, 200, *user);
  });

  http.Put("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
    // The session is checked before the body, so a caller without one gets the auth error even
    // when the JSON is broken.
    auto context = auth_->authenticate(req.get_header_value("Authorization"));
    if (!context.ok()) return sendAuthError(req, res, context.error());
    auto body = jsonObjectBody(req);
    if (!body.ok()) return sendAuthError(req, res, body.error());
    auto user = auth_->updateUser(*context, *body);
    if (!user.ok()) return sendAuthError(req, res, user.error());
    sendJson(res, 200, *user);
  });

  http.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auto context = auth_->authenticate(req.get_header_value("Authorization"));
    if (!context.ok()) return sendAuthError(req, res, context.error());
    const Status status = auth_->logout(*context, req.get_param_value("scope"));
    if (!status.ok()) return sendAuthError(req, res, status.error());
    res.status = 204;
  });

  // The gate accepts anon keys as well, so the Authorization value is passed along for adminUser()
  // to demand service_role itself. The pattern takes exactly one path segment as the id.
  http.Get(R"(/auth/v1/admin/users/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = auth_->adminUser(req.get_header_value("Authorization"), req.matches[1]);
    if (!user.ok()) return sendAuthError(req, res, user.error());
    sendJson(res, 200, *user);
  });

  http.Delete(R"(/auth/v1/admin/users/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const Status status = auth_->deleteUser(req.get_header_value("Authorization"), req.matches[1]);
    if (!status.ok()) return sendAuthError(req, res, status.error());
    sendJson(res, 200, json::object());
  });

  const std::string restPattern = R"(/rest/v1/([^/]+))";
  auto rest = [this](const httplib::Request& req, httplib::Response& res) { handleRest(req, res); };
  http.Get(restPattern, rest);  // also answers HEAD
  http.Post(restPattern, rest);
  http.Delete(restPattern, rest);
  http.Patch(restPattern, rest);
}

void BackendServer::handleToken(const httplib::Request& req, httplib::Response& res) {
  // Counted before the body is parsed, so malformed requests use up the allowance too.
  if (auto admitted = auth_->admitTokenRequest(req.remote_addr); !admitted.ok()) {
    return sendAuthError(req, res, admitted.error());
  }
  auto body = jsonObjectBody(req);
  if (!body.ok()) return sendAuthError(req, res, body.error());
  const std::string grantType = req.get_param_value("grant_type");
  // Starts as the error and is overwritten by a known grant type, so an unknown or missing one
  // falls through to this 400.
  Result<json> session = ApiError{400, "validation_failed", "unsupported_grant_type"};
  if (grantType == "password") {
    session = auth_->signInWithPassword(stringField(*body, "email"), stringField(*body, "password"));
  } else if (grantType == "refresh_token") {
    session = auth_->refresh(stringField(*body, "refresh_token"));
  } else if (grantType == "pkce") {
    session = auth_->exchangeCode(stringField(*body, "auth_code"), stringField(*body, "code_verifier"));
  }
  if (!session.ok()) return sendAuthError(req, res, session.error());
  sendJson(res, 200, *session);
}

// Maps the Authorization header to the identity that the table rules work with. No header means
// anonymous, but a header that fails any check is an error and does not fall back to anonymous.
Result<Caller> BackendServer::restCaller(const httplib::Request& req) const {
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) return Caller{Role::Anon, {}};
  if (authorization.rfind("Bearer ", 0) != 0) {
    return ApiError{401, "PGRST301", "Authorization header is not a Bearer token"};
  }
  // 7 is the length of "Bearer ", whose presence was checked above.
  const JwtCheck check = verifyJwtHs256(authorization.substr(7), dataDir_.jwtSecret(), config_.nowMs() / 1000);
  if (!check.claims) {
    // Expiry has a code of its own, which lets a client tell a stale token from an invalid one.
    if (check.failure == JwtFailure::Expired) return ApiError{401, "PGRST303", "JWT expired"};
    if (check.failure == JwtFailure::BadSignature) return ApiError{401, "PGRST301", "JWSError JWSInvalidSignature"};
    return ApiError{401, "PGRST301", "JWSError (CompactDecodeError Invalid number of parts)"};
  }
  const std::string role = check.claims->value("role", "");
  if (role == "anon") return Caller{Role::Anon, {}};
  const std::string sub = check.claims->value("sub", "");
  // The subject becomes the caller's user id, so a token with a missing or malformed one is
  // refused. A service_role token also ends in the error below: it passes the key gate but is no
  // REST caller.
  if (role == "authenticated" && crypto::isUuid(sub)) return Caller{Role::Authenticated, sub};
  return ApiError{401, "PGRST301", "JWT role is not accepted by this service"};
}

void BackendServer::handleRest(const httplib::Request& req, httplib::Response& res) {
  auto caller = restCaller(req);
  if (!caller.ok()) return sendRestError(res, caller.error());
  const std::string table = req.matches[1];
  auto query = parseRestQuery(req.params);
  if (!query.ok()) return sendRestError(res, query.error());
  const WriteOptions options{prefers(req, "return=representation"), wantsSingleObject(req)};

  // HEAD is a GET whose body is not sent (the server drops it): the same status and headers.
  if (req.method == "GET" || req.method == "HEAD") {
    std::int64_t total = 0;
    const bool counted = prefers(req, "count=exact");
    // The null pointer says that no count was asked for; total then stays 0 and is not shown.
    auto rows = rest_->select(*caller, table, *query, counted ? &total : nullptr);
    if (!rows.ok()) return sendRestError(res, rows.error());
    if (options.singleObject) {
      // Both no row and several rows are errors here, and the details name the number found.
      if (rows->size() != 1) {
        return sendRestError(res, ApiError{406, "PGRST116", "Cannot coerce the result to a single JSON object",
                                           "The result contains " + std::to_string(rows->size()) + " rows"});
      }
      return sendJson(res, 200, rows->front(), kSingleObject);
    }
    // first-last/total of the rows sent, as positions in the whole result; "*" for an unknown part.
    const std::int64_t first = query->offset.value_or(0);
    // With offset 20, 10 rows and a total of 57 the header reads "20-29/57". An empty result needs
    // the "*", since the sum would give "20-19".
    const std::string range =
        rows->empty() ? "*" : std::to_string(first) + "-" + std::to_string(first + std::int64_t(rows->size()) - 1);
    res.set_header("Content-Range", range + "/" + (counted ? std::to_string(total) : "*"));
    return sendJson(res, 200, *rows);
  }
  if (req.method == "POST") {
    const auto body = server::parseJson(req.body);
    if (!body.ok()) {
      const bool tooDeep = body.error().code == "json_too_deep";
      return sendRestError(res, ApiError{400, "PGRST102", tooDeep ? body.error().message : "Empty or invalid json"});
    }
    auto rows = rest_->insert(*caller, table, *body, *query, options);
    if (!rows.ok()) return sendRestError(res, rows.error());
    // Checked before the single-object case: without return=representation the client gets a bare
    // 201, whatever its Accept header says.
    if (!options.returnRows) {
      res.status = 201;
      return;
    }
    if (options.singleObject) return sendJson(res, 201, rows->front(), kSingleObject);
    return sendJson(res, 201, *rows);
  }
  if (req.method == "DELETE") {
    auto rows = rest_->remove(*caller, table, *query, options);
    if (!rows.ok()) return sendRestError(res, rows.error());
    // Same choice as for POST, but the status changes too: 204 without rows, 200 with them.
    if (!options.returnRows) {
      res.status = 204;
      return;
    }
    if (options.singleObject) return sendJson(res, 200, rows->front(), kSingleObject);
    return sendJson(res, 200, *rows);
  }
  // Of the registered methods only PATCH gets this far. The answer is an error either way: the one
  // update() reports, or the 500 when it reports success.
  const Status status = rest_->update(*caller, table, *query);
  sendRestError(res, status.ok() ? ApiError{500, "XX000", "update is not supported"} : status.error());
}

}  // namespace tonvik::backend
