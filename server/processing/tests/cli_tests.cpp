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

#include "service/tokens.h"

namespace fs = std::filesystem;

namespace {

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string exe = TONVIK_PROCESSING_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    unsetenv("TONVIK_JWT_SECRET_FILE");
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  return {pid, out[0]};
}

// Reads the first line within the time limit ("" on time-out or end of output).
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

int waitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(25'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

class Scratch {
public:
  Scratch() : path_(fs::temp_directory_path() / ("tonvik_cli_" + tonvik::processing::newToken())) { fs::create_directories(path_); }
  ~Scratch() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

}  // namespace

TEST(CommandLine, PrintsItsAddressServesAndStopsOnSigterm) {
  Scratch dir;
  Child child = spawn({"serve", "--data", dir / "data", "--port", "0"});
  ASSERT_GT(child.pid, 0);
  const std::string line = readLine(child.stdoutFd, std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  auto res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(fs::exists(dir / "data/processing.db"));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child.pid), 0);
  close(child.stdoutFd);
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
  for (const auto& a : GetParam().args) args.push_back(a == "DATA" ? dir / "data" : a == "MISSING" ? dir / "missing" : a);
  Child child = spawn(args);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(waitExit(child.pid), GetParam().exitCode);
  EXPECT_EQ(readLine(child.stdoutFd, std::chrono::milliseconds(100)), "");
  close(child.stdoutFd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(BadArgs{"no_command", {}, 2}, BadArgs{"unknown_command", {"run"}, 2},
                      BadArgs{"no_data", {"serve", "--port", "0"}, 2}, BadArgs{"no_port", {"serve", "--data", "DATA"}, 2},
                      BadArgs{"bad_port", {"serve", "--data", "DATA", "--port", "http"}, 2},
                      BadArgs{"unknown_option", {"serve", "--data", "DATA", "--port", "0", "--verbose", "1"}, 2},
                      BadArgs{"missing_secret_file", {"serve", "--data", "DATA", "--port", "0", "--jwt-secret-file", "MISSING"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });
