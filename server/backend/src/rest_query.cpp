/*
 * Turns URL parameters into a RestQuery, or into the first syntax error met. parseRestQuery sends
 * each parameter by its key to the select, order or count parser and treats the remaining keys as
 * column filters. Select lists nest, so they go through a recursive parser that keeps its position
 * in one shared cursor; the other forms are split with plain string searches. The parsers return a
 * Result, and the first failure ends the whole parse.
 */
#include "rest_query.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tonvik::backend {
namespace {

ApiError parseError(const std::string& message, const std::string& details) {
  return ApiError{400, "PGRST100", message, details};
}

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// all_of is true for an empty range, so emptiness is tested separately.
bool isIdentifier(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isIdentifierChar);
}

// Recursive descent over text that has already lost its whitespace. "id,items(name,*)" becomes the
// column id and the embedded relation items with two children, name and a star.
class SelectParser {
 public:
  explicit SelectParser(std::string text) : text_(std::move(text)) {}

  Result<std::vector<SelectItem>> parseAll() {
    auto items = parseList();
    if (!items.ok()) return items;
    // parseList stops at the first character it cannot use. At the top level that must be the end,
    // so "a)" fails here on the stray bracket.
    if (pos_ != text_.size()) return failure("unexpected \"" + std::string(1, text_[pos_]) + "\"");
    return items;
  }

 private:
  // Reads items as long as commas follow and leaves the next character for the caller: parseAll
  // wants the end of the text there, parseItem a closing bracket. After a comma an item is
  // required, so "a," fails with an unexpected end of input.
  Result<std::vector<SelectItem>> parseList() {
    std::vector<SelectItem> items;
    while (true) {
      auto item = parseItem();
      if (!item.ok()) return item.error();
      items.push_back(std::move(*item));
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return items;
    }
  }

  Result<SelectItem> parseItem() {
    SelectItem item;
    if (pos_ < text_.size() && text_[pos_] == '*') {
      ++pos_;
      item.star = true;
      return item;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
    if (pos_ == start) {
      return failure(pos_ < text_.size() ? "unexpected \"" + std::string(1, text_[pos_]) + "\""
                                         : "unexpected end of input");
    }
    item.name = text_.substr(start, pos_ - start);
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      ++depth_;
      // Four levels of brackets pass and the fifth is refused: a(b(c(d(x)))) parses, while opening
      // one more inside d fails. This bounds the recursion here and in code that later walks the
      // children.
      if (depth_ > 4) return failure("embedding nested too deeply");
      item.embedded = true;
      if (pos_ < text_.size() && text_[pos_] == ')') {
        // "rel()" embeds nothing but still filters nothing; treat as an empty column list like the hosted service.
      } else {
        auto children = parseList();
        if (!children.ok()) return children.error();
        item.children = std::move(*children);
      }
      if (pos_ >= text_.size() || text_[pos_] != ')') return failure("expecting \")\"");
      ++pos_;
      // Counts only brackets still open, so siblings such as "a(x),b(y)" each reach depth 1, not
      // 2.
      --depth_;
    }
    return item;
  }

  // The column is one-based and counts in the text without whitespace: "a,,b" fails at index 2 and
  // reports column 3.
  ApiError failure(const std::string& details) const {
    return parseError("\"failed to parse select parameter (" + text_ + ")\" (column " + std::to_string(pos_ + 1) + ")",
                      details);
  }

  std::string text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

std::string withoutWhitespace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Strips one pair of surrounding quotes and resolves backslash escapes between them. Text without
// both quotes is returned untouched, backslashes included.
std::string unquoted(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash makes the next character literal, but only if that character lies before the
    // closing quote; a backslash right before the closing quote is kept as itself.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

Result<Filter> parseFilter(const std::string& column, const std::string& expression) {
  static const std::map<std::string, FilterOp> operators = {
      {"eq", FilterOp::Eq}, {"neq", FilterOp::Neq}, {"gt", FilterOp::Gt}, {"gte", FilterOp::Gte},
      {"lt", FilterOp::Lt}, {"lte", FilterOp::Lte}, {"is", FilterOp::Is}};
  // Only the first dot separates, so "eq.a.b" compares with the value "a.b".
  const auto dot = expression.find('.');
  const auto op = operators.find(expression.substr(0, dot));
  // A bare "eq" finds an operator too, so the missing dot needs its own test; otherwise dot + 1
  // would wrap to 0 and the operator would become the value.
  if (dot == std::string::npos || op == operators.end()) {
    return parseError(
        "\"failed to parse filter (" + expression + ")\"",
        "unexpected \"" + expression.substr(0, dot) + "\" expecting an operator (eq, neq, gt, gte, lt, lte, is)");
  }
  Filter filter{column, op->second, unquoted(expression.substr(dot + 1))};
  if (filter.op == FilterOp::Is) {
    std::string lowered = filter.value;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered != "null" && lowered != "true" && lowered != "false") {
      return parseError("\"failed to parse filter (" + expression + ")\"", "expecting null, true or false after is.");
    }
    // Stored in lower case because the SQL builder compares it with lower-case words.
    filter.value = lowered;
  }
  return filter;
}

// Splits on commas into terms and each term on dots: "age.desc.nullslast,id" gives age descending
// with nulls last, then id ascending with the null order unset.
Result<std::vector<OrderTerm>> parseOrder(const std::string& text) {
  std::vector<OrderTerm> terms;
  std::size_t start = 0;
  const std::string compact = withoutWhitespace(text);
  // The <= lets one last empty term through after a trailing comma or for empty text, so it is
  // refused as a missing column name and not silently dropped. The inner loop does the same for a
  // trailing dot.
  while (start <= compact.size()) {
    const auto comma = compact.find(',', start);
    const std::string term = compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    OrderTerm order;
    std::size_t partStart = 0;
    int partIndex = 0;
    bool directionSeen = false;
    bool nullsSeen = false;
    while (partStart <= term.size()) {
      const auto dot = term.find('.', partStart);
      const std::string part = term.substr(partStart, dot == std::string::npos ? std::string::npos : dot - partStart);
      if (partIndex == 0) {
        if (!isIdentifier(part))
          return parseError("\"failed to parse order (" + text + ")\"", "expecting a column name");
        order.column = part;
      } else if ((part == "asc" || part == "desc") && !directionSeen && !nullsSeen) {
        order.descending = part == "desc";
        directionSeen = true;
      } else if ((part == "nullsfirst" || part == "nullslast") && !nullsSeen) {
        // Direction has to come before null order, and each may appear once: "id.nullsfirst.desc"
        // is refused.
        order.nullsFirst = part == "nullsfirst";
        nullsSeen = true;
      } else {
        return parseError("\"failed to parse order (" + text + ")\"",
                          "unexpected \"" + part + "\" expecting asc, desc, nullsfirst or nullslast");
      }
      ++partIndex;
      if (dot == std::string::npos) break;
      partStart = dot + 1;
    }
    terms.push_back(order);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return terms;
}

Result<std::int64_t> parseCount(const std::string& name, const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "10x". Negative numbers and those beyond 64 bits fail here too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return parseError("\"failed to parse " + name + " parameter (" + text + ")\"", "expecting a non-negative integer");
  }
  return value;
}

}  // namespace

Result<std::vector<SelectItem>> parseSelectList(const std::string& text) {
  const std::string compact = withoutWhitespace(text);
  if (compact.empty()) return std::vector<SelectItem>{SelectItem::everything()};
  return SelectParser(compact).parseAll();
}

// A multimap can hold a key more than once. Repeated column keys add up, so age with "gte.18" and
// "lt.65" gives two filters, while a repeated select, order, limit or offset replaces the earlier
// one.
Result<RestQuery> parseRestQuery(const std::multimap<std::string, std::string>& params) {
  RestQuery query;
  query.select = {SelectItem::everything()};
  for (const auto& [key, value] : params) {
    if (key == "select") {
      auto select = parseSelectList(value);
      if (!select.ok()) return select.error();
      query.select = std::move(*select);
    } else if (key == "order") {
      auto order = parseOrder(value);
      if (!order.ok()) return order.error();
      query.order = std::move(*order);
    } else if (key == "limit" || key == "offset") {
      auto count = parseCount(key, value);
      if (!count.ok()) return count.error();
      (key == "limit" ? query.limit : query.offset) = *count;
    } else if (key == "apikey" || key == "columns" || key == "on_conflict") {
      // Without this skip these keys would be read as column filters.
      continue;
    } else {
      // Column names are checked against the catalogue later; here only their shape matters.
      auto filter = parseFilter(key, value);
      if (!filter.ok()) return filter.error();
      query.filters.push_back(std::move(*filter));
    }
  }
  return query;
}

}  // namespace tonvik::backend
