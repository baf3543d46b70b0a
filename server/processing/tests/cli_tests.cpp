// The program's command line, run as a child process: the one stdout line a
// launcher waits for, a clean stop on SIGTERM, and refusals of bad arguments.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "tonvik/server/jwt.h"

namespace fs = std::filesystem;

namespace {

using tonvik::testsupport::ChildProcess;

// The service reads the secret file from the environment too; a stray setting must not leak in.
struct ClearSecretEnvironment {
  ClearSecretEnvironment() { unsetenv("TONVIK_JWT_SECRET_FILE"); }
} clearSecretEnvironment;

class Scratch : public tonvik::testsupport::TempDir {
 public:
  Scratch() : TempDir("tonvik-cli") {}
  std::string operator/(const std::string& name) const { return file(name); }
};

}  // namespace

TEST(CommandLine, PrintsItsAddressServesAndStopsOnSigterm) {
  Scratch dir;
  ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0"});
  ASSERT_TRUE(child.started());
  const std::string line = child.readLine(std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  auto res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(fs::exists(dir / "data/processing.db"));
  EXPECT_EQ(child.terminate(), 0);
}

TEST(CommandLine, TakesTheAdministratorAndTheBackupFolder) {
  Scratch dir;
  const std::string secret = "command-line-test-signing-secret";
  tonvik::testsupport::writeFile(dir / "secret", secret + "\n");
  ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0", "--jwt-secret-file",
                                             dir / "secret", "--backend-url", "http://127.0.0.1:9", "--admin-email",
                                             "Admin@Example.org", "--backup-dir", dir / "saved"});
  ASSERT_TRUE(child.started());
  const std::string line = child.readLine(std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string adminToken = tonvik::server::signJwtHs256(
      {{"sub", "admin"}, {"exp", now + 60}, {"role", "authenticated"}, {"email", "admin@example.org"}}, secret);
  auto res = client.Post("/automl/backup", {{"Authorization", "Bearer " + adminToken}}, "", "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(fs::exists(fs::path(dir / "saved") / nlohmann::json::parse(res->body)["file"].get<std::string>()));
  EXPECT_EQ(child.terminate(), 0);
}

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
};

class CommandLineErrors : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CommandLineErrors, ExitWithoutServing) {
  Scratch dir;
  std::vector<std::string> args;
  for (const auto& a : GetParam().args)
    args.push_back(a == "DATA" ? dir / "data" : a == "MISSING" ? dir / "missing" : a);
  ChildProcess child(TONVIK_PROCESSING_EXE, args);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), GetParam().exitCode);
  EXPECT_EQ(child.readLine(std::chrono::milliseconds(100)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(
        BadArgs{"no_command", {}, 2}, BadArgs{"unknown_command", {"run"}, 2},
        BadArgs{"no_data", {"serve", "--port", "0"}, 2}, BadArgs{"no_port", {"serve", "--data", "DATA"}, 2},
        BadArgs{"bad_port", {"serve", "--data", "DATA", "--port", "http"}, 2},
        BadArgs{"unknown_option", {"serve", "--data", "DATA", "--port", "0", "--verbose", "1"}, 2},
        BadArgs{"missing_secret_file", {"serve", "--data", "DATA", "--port", "0", "--jwt-secret-file", "MISSING"}, 1},
        BadArgs{"admin_email_without_at", {"serve", "--data", "DATA", "--port", "0", "--admin-email", "demo"}, 2},
        BadArgs{"admin_email_without_value", {"serve", "--data", "DATA", "--port", "0", "--admin-email"}, 2},
        BadArgs{"backend_url_without_scheme",
                {"serve", "--data", "DATA", "--port", "0", "--backend-url", "127.0.0.1:54321"},
                2}),
    [](const auto& info) { return std::string(info.param.name); });
