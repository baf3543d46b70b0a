// The command line is a contract with the run script and the client's tests: check it on the real program.

#include "backend_fixture.hpp"
#include "common/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace tonvik::backend::testing {
namespace {

const std::string kExe = TONVIK_BACKEND_EXE;

using testsupport::ChildProcess;
using testsupport::runCommand;
using testsupport::ServerProcess;

// Without a newline find returns npos, and substr then yields the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Walks through a full setup in the order an operator would: keys, a user, seeded texts, then the
// server. The steps share one data folder, so each relies on what the earlier processes left on
// disk.
TEST(BackendCommandLine, KeysUserAddSeedAndServe) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();

  // The data folder does not exist yet, so this first command must cope with a new one.
  const auto key = runCommand(kExe, {"keys", "--data", data});
  ASSERT_EQ(key.exitCode, 0);
  const std::string anonKey = firstLine(key.out);
  EXPECT_EQ(std::count(anonKey.begin(), anonKey.end(), '.'), 2);
  EXPECT_EQ(decodeJwtPayload(anonKey)["role"], "anon");
  EXPECT_EQ(firstLine(runCommand(kExe, {"keys", "--data", data}).out), anonKey) << "the key is stable";

  const auto secretPath = runCommand(kExe, {"keys", "--data", data, "--jwt-secret-file"});
  ASSERT_EQ(secretPath.exitCode, 0);
  struct stat info {};
  ASSERT_EQ(stat(firstLine(secretPath.out).c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the secret may be read and written
  // by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::vector<std::string> addUser = {"user",     "add", "--data", data, "--email", "cli@example.org",
                                            "--pwhash", "min"};
  // The password arrives on standard input. The newline only ends it, as the sign-in below
  // succeeds with "pass word" alone.
  const auto added = runCommand(kExe, addUser, "pass word\n");
  ASSERT_EQ(added.exitCode, 0);
  EXPECT_TRUE(std::regex_match(firstLine(added.out), std::regex("[0-9a-f-]{36}")));
  EXPECT_NE(runCommand(kExe, addUser, "pass word\n").exitCode, 0) << "a second account with the same e-mail is refused";

  {
    // Each temporary stream closes at the end of its statement, so the text is on disk before the
    // seed command reads it.
    std::ofstream(dir.path() / "terms.txt") << "Be nice.";
    std::ofstream(dir.path() / "about.txt") << "We make tools.";
  }
  const std::vector<std::string> seed = {"seed",
                                         "--data",
                                         data,
                                         "--terms-title",
                                         "Terms",
                                         "--terms-file",
                                         (dir.path() / "terms.txt").string(),
                                         "--about-file",
                                         (dir.path() / "about.txt").string()};
  EXPECT_EQ(firstLine(runCommand(kExe, seed).out), "terms version 1");
  // Seeding the same files again adds a new terms version even though the text has not changed.
  EXPECT_EQ(firstLine(runCommand(kExe, seed).out), "terms version 2");

  // No port is passed, so the test learns it from the first line the server prints.
  ServerProcess serve(kExe, {"serve", "--data", data, "--quiet"});
  ASSERT_TRUE(std::regex_match(serve.firstLine(), std::regex(R"(listening on http://127\.0\.0\.1:\d+)")))
      << serve.firstLine();
  httplib::Client client("127.0.0.1", serve.port());
  const httplib::Headers headers = {{"apikey", anonKey}};
  auto signIn = client.Post("/auth/v1/token?grant_type=password", headers,
                            json{{"email", "cli@example.org"}, {"password", "pass word"}}.dump(), "application/json");
  ASSERT_TRUE(signIn);
  ASSERT_EQ(signIn->status, 200) << signIn->body;
  const std::string token = json::parse(signIn->body)["access_token"];
  // The user's token is needed because anon has no select rule on app_content.
  auto about = client.Get("/rest/v1/app_content?select=content&key=eq.about_me",
                          {{"apikey", anonKey}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(about);
  // Exactly one row after two seed runs shows that the about text is kept under a single key,
  // unlike the terms, which gain a version each time.
  EXPECT_EQ(json::parse(about->body), (json{{{"content", "We make tools."}}}));
  EXPECT_EQ(serve.process().terminate(), 0) << "SIGTERM stops the server cleanly";
}

TEST(BackendCommandLine, UsageErrorsExitWithTwo) {
  // In order: no command at all, serve without --data, an unknown command, and seed with a title
  // but neither of its text files. Exit code 2 lets a calling script tell wrong usage from other
  // outcomes.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"serve", "--port", "0"}, {"bogus", "--data", "x"}, {"seed", "--data", "/nonexistent", "--terms-title", "T"}};
  for (const auto& args : cases) EXPECT_EQ(runCommand(kExe, args).exitCode, 2) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace tonvik::backend::testing
