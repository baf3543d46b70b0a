// The REST query grammar (select lists with embeds, filters, order, limit,
// offset) as URL parameters, one "name=value" per line, then run as a select
// on the scratch database. The first byte chooses table and caller.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::multimap<std::string, std::string> params;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto eq = line.find('=');
    params.emplace(std::string(line.substr(0, eq)),
                   eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1)));
    start = end + 1;
  }
  auto query = tonvik::backend::parseRestQuery(params);
  if (!query) return 0;
  (void)tonvik::fuzzing::restService().select(tonvik::fuzzing::callerFor(data[0]),
                                              tonvik::fuzzing::tableFor(data[0] >> 1), *query);
  return 0;
}
