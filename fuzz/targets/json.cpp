// Every JSON the servers read goes through the bounded parser; what parses
// then goes where request bodies go: a REST insert into one of the tables.
// The first byte chooses table and caller, the rest is the document.
#include <cstdint>
#include <string_view>

#include "backend_store.h"
#include "tonvik/server/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = tonvik::server::parseJson(text);
  if (!parsed) return 0;
  if (tonvik::server::jsonNestingDepth(parsed->dump(), 1000) > tonvik::server::kMaxJsonDepth) __builtin_trap();
  auto& rest = tonvik::fuzzing::restService();
  const tonvik::backend::WriteOptions options{(data[0] & 2) != 0, (data[0] & 4) != 0};
  tonvik::backend::RestQuery query;
  query.select = {tonvik::backend::SelectItem::everything()};
  (void)rest.insert(tonvik::fuzzing::callerFor(data[0]), tonvik::fuzzing::tableFor(data[0] >> 3), *parsed, query,
                    options);
  return 0;
}
