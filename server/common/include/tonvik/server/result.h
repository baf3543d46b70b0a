#pragma once
// Value-or-error returned across every boundary of the two servers. The error
// carries what an HTTP answer needs (status, machine code, message and the
// optional details/hint of the hosted REST shape); code that only reports a
// reason fills the message alone.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tonvik::server {

struct Error {
  Error() = default;
  explicit Error(std::string messageText) : message(std::move(messageText)) {}
  explicit Error(const char* messageText) : message(messageText) {}
  Error(int status, std::string codeText, std::string messageText,
        std::optional<std::string> detailsText = std::nullopt, std::optional<std::string> hintText = std::nullopt)
      : httpStatus(status),
        code(std::move(codeText)),
        message(std::move(messageText)),
        details(std::move(detailsText)),
        hint(std::move(hintText)) {}

  int httpStatus = 500;
  std::string code;
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> hint;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Result<void> stand-in.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace tonvik::server
