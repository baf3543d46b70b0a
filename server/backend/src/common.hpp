#pragma once
// The building blocks the backend shares with the processing service: SQLite storage and HS256 tokens.

#include "api_error.hpp"
#include "tonvik/server/jwt.h"
#include "tonvik/server/sqlite.h"

namespace tonvik::backend {

using server::Database;
using server::JwtCheck;
using server::JwtFailure;
using server::signJwtHs256;
using server::SqlValue;
using server::Statement;
using server::StepResult;
using server::Transaction;
using server::verifyJwtHs256;

}  // namespace tonvik::backend
