/*
 * Reads JSON leniently, parses it with a depth limit and writes numbers and string contents in a
 * fixed form. The readers check the kind of a value before converting it, so a wrong kind ends in
 * the fallback. parseBounded() runs the library's event parser through BoundedBuilder, which
 * counts levels while the tree is being built.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

namespace tonvik::json {

double asNumber(const Json& value, double fallback) {
  if (value.is_number()) return value.get<double>();
  return fallback;
}

double number(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return asNumber(*it, fallback);
}

// Lets a caller tell an absent number from a stored 0, which a fallback cannot.
std::optional<double> optionalNumber(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

long long integer(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  // Rounds to nearest with halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (it->is_number_float()) return static_cast<long long>(std::llround(it->get<double>()));
  return fallback;
}

bool flag(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  // Only real booleans count; 1 or "true" yields the fallback.
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

QString text(const Json& obj, const char* key, const QString& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

namespace {

// The library's own tree builder, refusing a level too many.
class BoundedBuilder {
 public:
  // `false` turns off the builder's exceptions on parse errors. Each callback answers with a bool
  // instead, and the first false stops the parser.
  BoundedBuilder(Json& root, int maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  // Runs before the container is added, so the tree never grows past the limit. With maxDepth 2,
  // [[1]] passes and [[[1]]] stops at its third bracket.
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    error = "nested deeper than " + std::to_string(maxDepth_) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int maxDepth_;
  int depth_ = 0;
};

}  // namespace

Result<Json> parseBounded(std::string_view text, int maxDepth) {
  Json root;
  BoundedBuilder builder(root, maxDepth);
  // Strict mode also refuses text after the value. When enter() stops the parse, parse_error() is
  // not called, so the reason is the one enter() stored.
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true);
  if (!parsed) return Error{QString::fromStdString(builder.error.empty() ? "not JSON" : builder.error)};
  return root;
}

std::string formatNumber(double value) {
  // Handled first because to_chars would write "inf" or "nan", and the step below would then
  // append ".0".
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  // 30 comes out as "30" and gets ".0"; 0.1 and 1e+30 already show that they are floating-point
  // and stay as they are.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

// Passes unescaped runs on as slices of `text` and cuts only at a character that needs escaping:
// a"b reaches the sink as a, then \", then b. Empty text makes no call.
void writeEscapedStringContent(std::string_view text, const TextSink& sink) {
  std::size_t plainFrom = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    if (at > plainFrom) sink(text.substr(plainFrom, at - plainFrom));
    plainFrom = at + 1;
    switch (byte) {
      case '"': sink("\\\""); break;
      case '\\': sink("\\\\"); break;
      case '\b': sink("\\b"); break;
      case '\f': sink("\\f"); break;
      case '\n': sink("\\n"); break;
      case '\r': sink("\\r"); break;
      case '\t': sink("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        sink(std::string_view(escaped, 6));
      }
    }
  }
  if (text.size() > plainFrom) sink(text.substr(plainFrom));
}

}  // namespace tonvik::json
