/*
 * Starts programs with fork and execv, collects their standard output through a pipe, and reaps
 * them within a time limit. runCommand does it all in one call, while ChildProcess keeps the pid
 * and the read end of the pipe so a caller can read lines and stop the child later. Both wait
 * through waitFor, which polls for the exit and kills on time-out. ServerProcess wraps a
 * ChildProcess and takes the port from its first line of output.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tonvik::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the memory of exe and args, so both must stay alive and unchanged until
// execv has run; the null at the end tells execv where the list stops.
std::vector<char*> argvOf(const std::string& exe, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Returns the exit code, -1 for a signal, or -2 when the child did not finish within `limit` (it is then killed).
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

}  // namespace

CommandResult runCommand(const std::string& exe, const std::vector<std::string>& args, const std::string& stdinText,
                         std::chrono::milliseconds limit) {
  CommandResult result;
  int in[2], out[2];
  if (pipe(in) != 0) return result;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  std::vector<std::string> copy = args;
  auto argv = argvOf(exe, copy);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execv(exe.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, read would not report the end of output.
  close(out[1]);
  // Small inputs only: the pipe buffer takes them without blocking.
  if (!stdinText.empty()) (void)!write(in[1], stdinText.data(), stdinText.size());
  close(in[1]);
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Floor of 1 ms: with a limit of zero or less, waitFor would kill the child without checking
  // whether it has exited.
  result.exitCode = waitFor(pid, std::max(left, std::chrono::milliseconds(1)));
  if (result.exitCode == -2) result.exitCode = -1;
  return result;
}

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> copy = args;
  auto argv = argvOf(exe, copy);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  stdoutFd_ = out[0];
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Lines already buffered are served first, even after the deadline: a read of "a\nb\n" gives
    // "a" now and "b" on the next call without touching the pipe. Text without a newline stays
    // buffered and is not returned.
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdoutFd_ < 0 || Clock::now() >= deadline) return {};
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
    if (n <= 0) return {};
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int ChildProcess::terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  kill(pid_, SIGTERM);
  return wait(limit);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  // Set first because waitFor reaps the child on time-out too; later calls then return -1.
  reaped_ = true;
  return waitFor(pid_, limit);
}

std::vector<std::string> ServerProcess::withPortZero(std::vector<std::string> args) {
  args.push_back("--port");
  args.push_back("0");
  return args;
}

ServerProcess::ServerProcess(const std::string& exe, std::vector<std::string> args,
                             std::chrono::milliseconds startLimit)
    : child_(exe, withPortZero(std::move(args))) {
  if (!child_.started()) return;
  // A child that dies early closes the pipe, so readLine returns "" without using up the limit and
  // the port stays 0.
  firstLine_ = child_.readLine(startLimit);
  std::smatch match;
  if (std::regex_search(firstLine_, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
    port_ = std::stoi(match[1]);
}

}  // namespace tonvik::testsupport
