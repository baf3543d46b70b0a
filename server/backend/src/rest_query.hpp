#pragma once
// Parser of the REST query grammar the client uses: select lists with embedded relations,
// column filters, order and limit. Pure syntax; names are checked against the catalogue later.

#include "api_error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tonvik::backend {

struct SelectItem {
  static SelectItem everything() {
    SelectItem item;
    item.star = true;
    return item;
  }

  bool star = false;
  std::string name;  // column, or relation when embedded
  bool embedded = false;
  std::vector<SelectItem> children;  // select list of the embedded relation
};

enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, Is };

struct Filter {
  std::string column;
  FilterOp op = FilterOp::Eq;
  std::string value;  // unquoted; for Is one of "null", "true", "false"
};

struct OrderTerm {
  std::string column;
  bool descending = false;
  std::optional<bool> nullsFirst;  // unset: the database default (nulls last ascending, first descending)
};

struct RestQuery {
  std::vector<SelectItem> select;  // empty select parameter means "*"
  std::vector<Filter> filters;
  std::vector<OrderTerm> order;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// Parameters are already URL-decoded. "apikey" is the key passed in the URL, not a filter.
Result<RestQuery> parseRestQuery(const std::multimap<std::string, std::string>& params);
Result<std::vector<SelectItem>> parseSelectList(const std::string& text);

}  // namespace tonvik::backend
