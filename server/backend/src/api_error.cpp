/*
 * Turns one ApiError into the JSON body each service's clients expect.
 */
#include "api_error.hpp"

namespace tonvik::backend {

// "code" changes type between shapes: the string "weak_password" in the newer one, the number 422
// in the older, which puts the string in "error_code".
nlohmann::json authErrorBody(const ApiError& error, bool newShape) {
  nlohmann::json body =
      newShape ? nlohmann::json{{"code", error.code}, {"message", error.message}}
               : nlohmann::json{{"code", error.httpStatus}, {"error_code", error.code}, {"msg", error.message}};
  // Clients tell the user which rule a password broke from these reasons, in either shape.
  if (error.code == "weak_password") {
    body["weak_password"] = {
        {"reasons", error.details ? nlohmann::json::array({*error.details}) : nlohmann::json::array()}};
  }
  return body;
}

nlohmann::json restErrorBody(const ApiError& error) {
  // Missing texts become JSON null, so all four keys are present.
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  return {{"code", error.code},
          {"details", orNull(error.details)},
          {"hint", orNull(error.hint)},
          {"message", error.message}};
}

}  // namespace tonvik::backend
