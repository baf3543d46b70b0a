/*
 * Gives each test its own running server and the helpers to talk to it. SetUp builds the config,
 * creates and binds the server, then runs it on serverThread_; TearDown stops it and joins the
 * thread. Accounts are created directly on the server object, while sign-ins go over HTTP with a
 * new client per call.
 */
#include "backend_fixture.hpp"

#include "crypto.hpp"
#include "common.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace tonvik::backend::testing {

std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char passed to isalnum is undefined, and the shift would
  // give a negative index. A space, 0x20, becomes %20.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::filesystem::path> outboxFiles(const std::filesystem::path& outbox) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(outbox)) files.push_back(entry.path());
  // Directory iteration has no defined order, so sorting by path makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::string outboxLink(const std::filesystem::path& mailFile) {
  std::ifstream in(mailFile);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  // The match holds iterators into this string, so it must outlive match; a temporary would not
  // do.
  const std::string body = text.str();
  if (!std::regex_search(body, match, std::regex(R"(http://[^\s]+)"))) return {};
  return match[0];
}

json decodeJwtPayload(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  // For "a.b.c" first is 1 and second is 3, so the middle part "b" is decoded. The signature is
  // not checked, and an undecodable payload gives a null json.
  const auto payload = crypto::base64UrlDecode(token.substr(first + 1, second - first - 1));
  return payload ? json::parse(*payload) : json();
}

void BackendTest::SetUp() {
  crypto::initialise();
  BackendConfig config;
  config.passwordCost = PasswordHashCost::minimum();
  config.nowMs = clock_.function();
  // Runs after the defaults, so a subclass can replace them, and before the config is moved into
  // the server.
  tune(config);
  auto server = BackendServer::create(dataDir_.path(), std::move(config));
  ASSERT_TRUE(server.ok()) << server.error().message;
  server_ = std::move(*server);
  auto port = server_->bind(0);
  ASSERT_TRUE(port.ok()) << port.error().message;
  port_ = *port;
  serverThread_ = std::thread([this] { server_->run(); });
}

void BackendTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp failed, so the server may be null and the thread
  // never started. Joining is required: destroying a joinable std::thread ends the program.
  if (server_) server_->stop();
  if (serverThread_.joinable()) serverThread_.join();
}

httplib::Client BackendTest::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(10));
  return c;
}

httplib::Headers BackendTest::anonHeaders() const {
  const std::string key = server_->dataDir().anonKey();
  return {{"apikey", key}, {"Authorization", "Bearer " + key}, {"X-Supabase-Api-Version", "2024-01-01"}};
}

httplib::Headers BackendTest::userHeaders(const std::string& accessToken) const {
  return {{"apikey", server_->dataDir().anonKey()},
          {"Authorization", "Bearer " + accessToken},
          {"X-Supabase-Api-Version", "2024-01-01"}};
}

User BackendTest::createUser(const std::string& email, const std::string& password) {
  auto id = server_->auth().createUser(email, password);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
  return User{id.ok() ? *id : std::string(), email, password, json()};
}

httplib::Result BackendTest::signIn(const std::string& email, const std::string& password) {
  return client().Post("/auth/v1/token?grant_type=password", anonHeaders(),
                       json{{"email", email}, {"password", password}}.dump(), "application/json");
}

User BackendTest::signedInUser(const std::string& email) {
  User user = createUser(email);
  auto res = signIn(user.email, user.password);
  EXPECT_TRUE(res && res->status == 200);
  // After a failed sign-in session stays null, and accessToken() then throws.
  if (res && res->status == 200) user.session = json::parse(res->body);
  return user;
}

std::string BackendTest::signToken(const json& claims) const {
  return signJwtHs256(claims, server_->dataDir().jwtSecret());
}

httplib::Headers BackendTest::serviceRoleHeaders() const {
  // The key lasts 60 seconds on the manual clock, so a test that advances further needs a new one.
  const std::string serviceKey = signToken({{"role", "service_role"}, {"exp", clock_.nowMs() / 1000 + 60}});
  return {{"apikey", serviceKey}, {"Authorization", "Bearer " + serviceKey}};
}

}  // namespace tonvik::backend::testing
