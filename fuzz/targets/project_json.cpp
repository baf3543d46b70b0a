// The autosave and an archive's project.json come from disk: any text goes
// through the bounded parser and the document readers (the first byte
// chooses which), and what they read is encoded again as the next save
// would, which must not recurse without bound.
#include <cstdint>
#include <string_view>

#include "daw/project_document.h"

using namespace tonvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = json::parseBounded(text);
  if (!parsed.ok() || !parsed->is_object()) return 0;
  std::size_t encoded = 0;
  if (data[0] & 1) {
    const AutosaveDocument doc = AutosaveDocument::fromJson(parsed.value());
    for (const auto& [stem, notes] : doc.allStemsNotes) encoded += notes.dump().size();
    if (doc.markers) encoded += doc.markers->size();
  } else {
    const ProjectDocument doc = ProjectDocument::fromJson(parsed.value());
    for (const auto& [stem, notes] : doc.allStemsNotes) {
      if (!notes.is_array()) __builtin_trap();
      for (const Json& note : notes)
        if (!note.is_object()) __builtin_trap();
      encoded += notes.dump().size();
    }
    for (const auto* stack : {&doc.undoStack, &doc.redoStack, &doc.undoStackContinuous, &doc.redoStackContinuous})
      encoded += encodeHistoryStack(*stack).size();
  }
  return encoded == std::size_t(-1) ? 1 : 0;
}
