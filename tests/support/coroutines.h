#pragma once
// Running the App's coroutines to their end from a test, on the event loop.
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/async.h"

namespace tonvik::test {

// Runs the event loop until `done` is true or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs a flow to its end; false when it did not finish in time.
bool runToCompletion(QCoro::Task<> flow, int timeoutMs = 10000);

// A task's result, or none when it did not finish in time.
template <typename T>
std::optional<T> tryAwait(QCoro::Task<T> task, int timeoutMs = 20000) {
  auto state = std::make_shared<std::optional<T>>();
  auto runner = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> s) -> QCoro::Task<> {
    s->emplace(co_await std::move(t));
  };
  launchDetached(runner(std::move(task), state));
  waitUntil([&] { return state->has_value(); }, timeoutMs);
  return std::move(*state);
}

// A task's result; throws when it did not finish in time.
template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 10000) {
  auto result = tryAwait(std::move(task), timeoutMs);
  if (!result) throw std::runtime_error("coroutine timed out");
  return std::move(*result);
}

inline void awaitVoid(QCoro::Task<void> task, int timeoutMs = 10000) {
  if (!runToCompletion(std::move(task), timeoutMs)) throw std::runtime_error("coroutine timed out");
}

}  // namespace tonvik::test
