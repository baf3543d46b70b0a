#pragma once
// Errors as the hosted services report them. The value-or-error type is the
// one both servers share; its error carries the hosted services' fields.

#include <nlohmann/json.hpp>

#include "tonvik/server/result.h"

namespace tonvik::backend {

// httpStatus, code (auth error code such as "invalid_credentials", or a REST code such as "PGRST116", "42501"),
// message, and the REST shape's optional details and hint.
using ApiError = server::Error;
using server::Done;
using server::Result;
using server::Status;
using server::success;

// Auth service error body. The newer shape is chosen by the X-Supabase-Api-Version header. A
// "weak_password" error carries the rule the password broke ("length", ...) in `details`.
nlohmann::json authErrorBody(const ApiError& error, bool newShape);
// REST service error body: {"code","details","hint","message"}.
nlohmann::json restErrorBody(const ApiError& error);

}  // namespace tonvik::backend
