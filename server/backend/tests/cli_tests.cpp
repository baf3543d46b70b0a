// The command line is a contract with the run script and the client's tests: check it on the real program.

#include "backend_fixture.hpp"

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

struct CommandOutput {
  int exitCode = -1;
  std::string out;
};

// Paths come from mkdtemp and fixed literals, so plain shell quoting is enough here.
CommandOutput runShell(const std::string& command) {
  CommandOutput result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.out += buffer;
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class ServeProcess {
 public:
  explicit ServeProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kExe.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kExe.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  std::string readLine() {
    char buffer[256];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

TEST(BackendCommandLine, KeysUserAddSeedAndServe) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();

  const CommandOutput key = runShell("'" + kExe + "' keys --data '" + data + "'");
  ASSERT_EQ(key.exitCode, 0);
  const std::string anonKey = firstLine(key.out);
  EXPECT_EQ(std::count(anonKey.begin(), anonKey.end(), '.'), 2);
  EXPECT_EQ(decodeJwtPayload(anonKey)["role"], "anon");
  EXPECT_EQ(firstLine(runShell("'" + kExe + "' keys --data '" + data + "'").out), anonKey) << "the key is stable";

  const CommandOutput secretPath = runShell("'" + kExe + "' keys --data '" + data + "' --jwt-secret-file");
  ASSERT_EQ(secretPath.exitCode, 0);
  struct stat info {};
  ASSERT_EQ(stat(firstLine(secretPath.out).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const CommandOutput added =
      runShell("printf 'pass word\\n' | '" + kExe + "' user add --data '" + data + "' --email cli@example.org --pwhash min");
  ASSERT_EQ(added.exitCode, 0);
  EXPECT_TRUE(std::regex_match(firstLine(added.out), std::regex("[0-9a-f-]{36}")));
  EXPECT_NE(runShell("printf 'pass word\\n' | '" + kExe + "' user add --data '" + data +
                     "' --email cli@example.org --pwhash min 2>/dev/null")
                .exitCode,
            0)
      << "a second account with the same e-mail is refused";

  {
    std::ofstream(dir.path() / "terms.txt") << "Be nice.";
    std::ofstream(dir.path() / "about.txt") << "We make tools.";
  }
  const std::string seed = "'" + kExe + "' seed --data '" + data + "' --terms-title 'Terms' --terms-file '" +
                           (dir.path() / "terms.txt").string() + "' --about-file '" +
                           (dir.path() / "about.txt").string() + "'";
  EXPECT_EQ(firstLine(runShell(seed).out), "terms version 1");
  EXPECT_EQ(firstLine(runShell(seed).out), "terms version 2");

  ServeProcess serve({"serve", "--data", data, "--port", "0", "--quiet"});
  const std::string line = serve.readLine();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  const httplib::Headers headers = {{"apikey", anonKey}};
  auto signIn = client.Post("/auth/v1/token?grant_type=password", headers,
                            json{{"email", "cli@example.org"}, {"password", "pass word"}}.dump(), "application/json");
  ASSERT_TRUE(signIn);
  ASSERT_EQ(signIn->status, 200) << signIn->body;
  const std::string token = json::parse(signIn->body)["access_token"];
  auto about = client.Get("/rest/v1/app_content?select=content&key=eq.about_me",
                          {{"apikey", anonKey}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(about);
  EXPECT_EQ(json::parse(about->body), (json{{{"content", "We make tools."}}}));
  EXPECT_EQ(serve.terminate(), 0) << "SIGTERM stops the server cleanly";
}

TEST(BackendCommandLine, UsageErrorsExitWithTwo) {
  for (const std::string& args : {std::string(""), std::string("serve --port 0"), std::string("bogus --data x"),
                                  std::string("seed --data /nonexistent --terms-title T")}) {
    EXPECT_EQ(runShell("'" + kExe + "' " + args + " 2>/dev/null").exitCode, 2) << args;
  }
}

}  // namespace
}  // namespace tonvik::backend::testing
