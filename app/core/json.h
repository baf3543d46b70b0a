#pragma once
// JSON that keeps insertion order. Note records, history snapshots, the autosave
// and archives are compared as text and have fixed key orders, so nothing of the
// workstation goes through QJsonObject (which sorts keys).
#include <nlohmann/json.hpp>

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tonvik {

using Json = nlohmann::ordered_json;

// Receives a JSON text piece by piece, in order.
using TextSink = std::function<void(std::string_view)>;

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString toQ(const std::string& s) { return QString::fromStdString(s); }

namespace json {

// Lenient readers: a missing key, a null or a value of the wrong kind yields the
// fallback. Numbers of any numeric kind (integer, unsigned, float) are accepted.
double number(const Json& obj, const char* key, double fallback);
std::optional<double> optionalNumber(const Json& obj, const char* key);
long long integer(const Json& obj, const char* key, long long fallback);
bool flag(const Json& obj, const char* key, bool fallback);
QString text(const Json& obj, const char* key, const QString& fallback = {});
double asNumber(const Json& value, double fallback);

// Parses text that came from outside (a file, an archive): any JSON value,
// refused with a reason when it is not JSON or nests deeper than `maxDepth`
// (everything that walks a value, dumping included, recurses per level).
Result<Json> parseBounded(std::string_view text, int maxDepth = 64);

// Serialises a double the way the wire and the stored files expect it:
// shortest round-trip form with at least one decimal ("30.0", "0.1").
std::string formatNumber(double value);

// Writes `text` (valid UTF-8) as the inside of a JSON string, escaped exactly
// as dump() escapes a string, so a text can be stored as a string without
// first being copied whole.
void writeEscapedStringContent(std::string_view text, const TextSink& sink);

}  // namespace json
}  // namespace tonvik
