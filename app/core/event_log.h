#pragma once
// Where the workstation's event log lines go. The backend service implements
// it; the state only knows this interface, so nothing below the services
// depends on them.
#include <QString>
#include <functional>
#include <memory>
#include <utility>

namespace tonvik {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Hands one event on without waiting; never fails the caller.
  virtual void record(const QString& message, const QString& severity) = 0;
};

// An event log made of a function, for adapters and tests.
class FunctionEventLog : public EventLog {
 public:
  using Fn = std::function<void(const QString& message, const QString& severity)>;
  explicit FunctionEventLog(Fn fn) : fn_(std::move(fn)) {}
  void record(const QString& message, const QString& severity) override {
    if (fn_) fn_(message, severity);
  }

 private:
  Fn fn_;
};

inline std::shared_ptr<EventLog> makeEventLog(FunctionEventLog::Fn fn) {
  return std::make_shared<FunctionEventLog>(std::move(fn));
}

}  // namespace tonvik
