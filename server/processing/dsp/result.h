#pragma once
// Value-or-error returned across module boundaries: DSP and storage report
// failures as data so the job runner can turn them into a status message.
#include <string>
#include <utility>
#include <variant>

namespace tonvik::dsp {

struct Error {
  std::string message;
};

template <class T>
class Result {
public:
  Result(T value) : data_(std::move(value)) {}
  Result(Error error) : data_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(data_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(data_); }
  const T& value() const { return std::get<T>(data_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const std::string& error() const { return std::get<Error>(data_).message; }

private:
  std::variant<T, Error> data_;
};

// Result<void> stand-in.
struct Done {};
using Status = Result<Done>;

}  // namespace tonvik::dsp
