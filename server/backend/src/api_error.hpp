#pragma once
// Errors as the hosted services report them, and the value-or-error type every
// service boundary of the backend returns.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tonvik::backend {

struct ApiError {
  int httpStatus = 500;
  std::string code;     // auth error code ("invalid_credentials") or REST code ("PGRST116", "42501")
  std::string message;
  nlohmann::json details = nullptr;
  nlohmann::json hint = nullptr;
};

// Auth service error body. The newer shape is chosen by the X-Supabase-Api-Version header.
nlohmann::json authErrorBody(const ApiError& error, bool newShape);
// REST service error body: {"code","details","hint","message"}.
nlohmann::json restErrorBody(const ApiError& error);

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(ApiError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const ApiError& error() const { return std::get<ApiError>(state_); }

 private:
  std::variant<T, ApiError> state_;
};

struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace tonvik::backend
