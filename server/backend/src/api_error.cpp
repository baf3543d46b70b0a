#include "api_error.hpp"

namespace tonvik::backend {

nlohmann::json authErrorBody(const ApiError& error, bool newShape) {
  if (newShape) {
    return {{"code", error.code}, {"message", error.message}};
  }
  return {{"code", error.httpStatus}, {"error_code", error.code}, {"msg", error.message}};
}

nlohmann::json restErrorBody(const ApiError& error) {
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  return {{"code", error.code},
          {"details", orNull(error.details)},
          {"hint", orNull(error.hint)},
          {"message", error.message}};
}

}  // namespace tonvik::backend
