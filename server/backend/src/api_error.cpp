#include "api_error.hpp"

namespace tonvik::backend {

nlohmann::json authErrorBody(const ApiError& error, bool newShape) {
  if (newShape) {
    return {{"code", error.code}, {"message", error.message}};
  }
  return {{"code", error.httpStatus}, {"error_code", error.code}, {"msg", error.message}};
}

nlohmann::json restErrorBody(const ApiError& error) {
  return {{"code", error.code}, {"details", error.details}, {"hint", error.hint}, {"message", error.message}};
}

}  // namespace tonvik::backend
