#pragma once
// SQLite schema of the local backend: the auth bookkeeping and the six public tables.

#include "api_error.hpp"
#include "common.hpp"

namespace tonvik::backend {

Status applySchema(Database& db);

}  // namespace tonvik::backend
