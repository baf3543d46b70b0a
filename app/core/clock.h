#pragma once
// Wall-clock access the workstation uses for ids ("mk_{epoch ms}", channel ids)
// and for local time stamps; injectable so tests get fixed values.
#include <QDateTime>
#include <cstdint>
#include <functional>

namespace tonvik {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowEpochMs() const = 0;
  virtual QDateTime nowLocal() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowEpochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  QDateTime nowLocal() const override { return QDateTime::currentDateTime(); }
};

// A clock that returns what the test sets and can advance by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t epochMs = 1700000000000) : ms_(epochMs) {}
  std::int64_t nowEpochMs() const override { return ms_; }
  QDateTime nowLocal() const override { return QDateTime::fromMSecsSinceEpoch(ms_); }
  void set(std::int64_t epochMs) { ms_ = epochMs; }
  void advance(std::int64_t ms) { ms_ += ms; }

 private:
  std::int64_t ms_;
};

// Process-wide clock; the system clock unless a test installs another.
const Clock& clock();
void setClock(const Clock* c);  // nullptr restores the system clock

}  // namespace tonvik
