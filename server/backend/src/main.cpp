// tonvik_backend: the local stand-in for the hosted auth + REST backend.
//   serve --data DIR --port PORT [--public-url URL] [tuning options]
//   user add --data DIR --email EMAIL        (password: one line on stdin)
//   keys --data DIR [--jwt-secret-file]
//   seed --data DIR [--terms-title T --terms-file F] [--about-file F]

#include "admin_commands.hpp"
#include "backend_server.hpp"
#include "crypto.hpp"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace tonvik::backend;

constexpr const char* kUsage =
    "usage:\n"
    "  tonvik_backend serve --data DIR --port PORT [--public-url URL] [--site-url URL]\n"
    "                       [--allow-redirect URL]... [--token-rate-limit N] [--rate-window-ms MS]\n"
    "                       [--email-interval-ms MS] [--flow-state-ttl-ms MS] [--access-token-ttl-s S]\n"
    "                       [--pwhash min|interactive|moderate] [--request-timeout-ms MS] [--quiet]\n"
    "  tonvik_backend user add --data DIR --email EMAIL [--pwhash LEVEL]   (password on stdin)\n"
    "  tonvik_backend keys --data DIR [--jwt-secret-file]\n"
    "  tonvik_backend seed --data DIR [--terms-title TITLE --terms-file FILE] [--about-file FILE]\n";

// Options that stand alone. A new option without a value must be listed here, or parseOptions
// takes the following argument as its value.
const std::vector<std::string> kFlags = {"--jwt-secret-file", "--quiet"};

struct Arguments {
  std::multimap<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) > 0; }
  // An absent option and an empty value both give an empty string; callers that must tell them
  // apart ask has() first.
  std::string get(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Collects options from index first onwards. A repeated name is kept as several entries, which
// --allow-redirect relies on. Fails on a word without leading dashes and on a last option that
// lacks its value.
bool parseOptions(const std::vector<std::string>& args, std::size_t first, Arguments& out) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name.rfind("--", 0) != 0) return false;
    if (std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end()) {
      out.options.emplace(name, "");
    } else if (i + 1 < args.size()) {
      out.options.emplace(name, args[++i]);
    } else {
      return false;
    }
  }
  return true;
}

// Exit status 2 means the command line was wrong; failure() below gives 1 for a command that was
// understood but did not succeed.
int usageError(const std::string& message) {
  std::cerr << "tonvik_backend: " << message << "\n" << kUsage;
  return 2;
}

int failure(const ApiError& error) {
  std::cerr << "tonvik_backend: " << error.message << std::endl;
  return 1;
}

template <typename T>
bool readNumber(const Arguments& args, const std::string& name, T& target) {
  // An absent option counts as success and leaves target alone, so the defaults in BackendConfig
  // survive.
  if (!args.has(name)) return true;
  const std::string text = args.get(name);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), target);
  // The whole text must be consumed: "12x" stops early, an empty value or one too large for T sets
  // ec, and "-5" parses but fails the last test. target may already be overwritten then, so
  // callers give up on false.
  return ec == std::errc() && end == text.data() + text.size() && target >= 0;
}

bool readConfig(const Arguments& args, BackendConfig& config, std::string& problem) {
  if (args.has("--pwhash")) {
    const auto cost = PasswordHashCost::fromName(args.get("--pwhash"));
    // The comma expression stores the message and yields false, the value returned.
    if (!cost) return (problem = "--pwhash must be min, interactive or moderate", false);
    config.passwordCost = *cost;
  }
  config.publicUrl = args.get("--public-url");
  while (!config.publicUrl.empty() && config.publicUrl.back() == '/') config.publicUrl.pop_back();
  if (args.has("--site-url")) config.siteUrl = args.get("--site-url");
  const auto redirects = args.options.equal_range("--allow-redirect");
  for (auto it = redirects.first; it != redirects.second; ++it) config.allowedRedirects.push_back(it->second);
  if (!readNumber(args, "--token-rate-limit", config.tokenRequestsPerWindow) ||
      !readNumber(args, "--rate-window-ms", config.tokenRateWindowMs) ||
      !readNumber(args, "--email-interval-ms", config.emailIntervalMs) ||
      !readNumber(args, "--flow-state-ttl-ms", config.flowStateTtlMs) ||
      !readNumber(args, "--access-token-ttl-s", config.accessTokenTtlSec)) {
    return (problem = "numeric options take a non-negative integer", false);
  }
  // Seeded with the configured default, so leaving the option out writes the same value back.
  // Unlike the other numbers, zero is refused here.
  std::int64_t timeoutMs = config.http.requestTimeout.count();
  if (!readNumber(args, "--request-timeout-ms", timeoutMs) || timeoutMs == 0) {
    return (problem = "--request-timeout-ms takes a positive integer", false);
  }
  config.http.requestTimeout = std::chrono::milliseconds(timeoutMs);
  config.logRequests = !args.has("--quiet");
  return true;
}

int serve(const Arguments& args) {
  int port = -1;
  // The has() checks are needed because readNumber accepts a missing option. Port 0 is allowed and
  // lets bind pick a free one; 65536 and above are refused.
  if (!args.has("--data") || !args.has("--port") || !readNumber(args, "--port", port) || port > 65535) {
    return usageError("serve needs --data DIR and --port PORT");
  }
  BackendConfig config;
  std::string problem;
  if (!readConfig(args, config, problem)) return usageError(problem);

  // Signals are taken by one waiting thread, so stopping is an ordinary call rather than work in a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must happen before any other thread starts: new threads inherit this mask, and one that left
  // the signals unblocked could receive SIGTERM and end the process by default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto server = BackendServer::create(args.get("--data"), std::move(config));
  if (!server.ok()) return failure(server.error());
  auto bound = (*server)->bind(port);
  if (!bound.ok()) return failure(bound.error());
  // Printed after bind, so the port is the real one even for --port 0, and a client that reads
  // this line can connect at once: connections queue until run().
  std::cout << "listening on http://127.0.0.1:" << *bound << std::endl;

  BackendServer* running = server->get();
  // Detached because sigwait may never return if run() ends by another route, and a join would
  // then hang. The signal set is copied into the thread; the server stays owned by this function.
  std::thread([running, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    running->stop();
  }).detach();
  running->run();
  return 0;
}

std::string readPasswordLine() {
  termios saved{};
  // Prompting and echo control apply only when stdin is a terminal, so a piped password is read
  // without either. saved is filled in here and is what restores the terminal afterwards.
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    // The prompt goes to stderr, which keeps stdout free for the new user's id.
    std::cerr << "Password: " << std::flush;
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so the line break is supplied here.
    std::cerr << std::endl;
  }
  // getline drops only the "\n"; input with CRLF line ends would otherwise leave "\r" as part of
  // the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int addUser(const Arguments& args) {
  if (!args.has("--data") || !args.has("--email")) return usageError("user add needs --data DIR and --email EMAIL");
  BackendConfig config;
  std::string problem;
  if (!readConfig(args, config, problem)) return usageError(problem);
  auto server = BackendServer::create(args.get("--data"), std::move(config));
  if (!server.ok()) return failure(server.error());
  // Read only after the server object exists, so a bad data folder is reported before anyone types
  // a password.
  const std::string password = readPasswordLine();
  auto id = (*server)->auth().createUser(args.get("--email"), password);
  if (!id.ok()) return failure(id.error());
  std::cout << *id << std::endl;
  return 0;
}

int keys(const Arguments& args) {
  if (!args.has("--data")) return usageError("keys needs --data DIR");
  // Opening the folder creates the keys on first use, so this command works before the first
  // serve. The clock is divided by 1000 because token times are in seconds.
  auto dataDir = DataDir::open(args.get("--data"), systemNowMs() / 1000);
  if (!dataDir.ok()) return failure(dataDir.error());
  if (args.has("--jwt-secret-file")) {
    // Prints the path of the secret file, not the secret, so the value does not land in a terminal
    // or log.
    std::cout << std::filesystem::absolute(dataDir->jwtSecretPath()).string() << std::endl;
  } else {
    std::cout << dataDir->anonKey() << std::endl;
  }
  return 0;
}

std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int seed(const Arguments& args) {
  if (!args.has("--data")) return usageError("seed needs --data DIR");
  // Comparing the two has() results rejects exactly the cases where one of the pair is given
  // without the other.
  if (args.has("--terms-title") != args.has("--terms-file")) {
    return usageError("--terms-title and --terms-file go together");
  }
  if (!args.has("--terms-file") && !args.has("--about-file")) return usageError("nothing to seed");
  SeedContent content;
  // The files are read before the server is created, so an unreadable path ends the command
  // without touching the data folder.
  if (args.has("--terms-file")) {
    content.termsTitle = args.get("--terms-title");
    content.termsText = readTextFile(args.get("--terms-file"));
    if (!content.termsText) return failure(ApiError{400, "", "cannot read " + args.get("--terms-file")});
  }
  if (args.has("--about-file")) {
    content.aboutText = readTextFile(args.get("--about-file"));
    if (!content.aboutText) return failure(ApiError{400, "", "cannot read " + args.get("--about-file")});
  }
  auto server = BackendServer::create(args.get("--data"), BackendConfig{});
  if (!server.ok()) return failure(server.error());
  auto outcome = seedContent((*server)->database(), content, systemNowMs());
  if (!outcome.ok()) return failure(outcome.error());
  // The version is optional in the outcome, so the line appears only when seeding reports one.
  if (outcome->termsVersion) std::cout << "terms version " << *outcome->termsVersion << std::endl;
  if (content.aboutText) std::cout << "about_me updated" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  try {
    // Comes before every command because keys, tokens and file names draw on libsodium; it sits
    // inside the try because it throws on failure.
    crypto::initialise();
    Arguments parsed;
    const std::string& command = args[0];
    if (command == "user") {
      // This command has two words, so its options start at index 2 instead of 1.
      if (args.size() < 2 || args[1] != "add" || !parseOptions(args, 2, parsed)) return usageError("bad user command");
      return addUser(parsed);
    }
    if (!parseOptions(args, 1, parsed)) return usageError("bad options");
    if (command == "serve") return serve(parsed);
    if (command == "keys") return keys(parsed);
    if (command == "seed") return seed(parsed);
    return usageError("unknown command " + command);
  } catch (const std::exception& e) {
    std::cerr << "tonvik_backend: " << e.what() << std::endl;
    return 1;
  }
}
