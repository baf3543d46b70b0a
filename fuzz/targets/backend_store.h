#pragma once
// The backend's REST service over a scratch database, shared by the targets
// that drive it (JSON bodies, the query grammar).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "rest_service.hpp"
#include "schema.hpp"

namespace tonvik::fuzzing {

inline backend::RestService& restService() {
  static std::unique_ptr<backend::Database> db = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "tonvik-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) abort();
    auto opened = backend::Database::open(folder + "/backend.sqlite3");
    if (!opened || !backend::applySchema(**opened)) abort();
    return std::move(opened).value();
  }();
  static backend::RestService service(*db, [] { return std::int64_t{1'767'225'600'000}; });
  return service;
}

inline backend::Caller callerFor(std::uint8_t selector) {
  if (selector & 1) return backend::Caller{backend::Role::Authenticated, "6f1c2a2e-1b7e-4a53-9d33-2f2d8f3b9a10"};
  return backend::Caller{};
}

inline const std::string& tableFor(std::uint8_t selector) {
  const auto& tables = backend::allTables();
  return tables[selector % tables.size()].name;
}

}  // namespace tonvik::fuzzing
