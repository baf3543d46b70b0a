// A ".tvp" archive from anywhere goes through the reader the workstation
// uses: the checks at open, then every entry it would read, and the
// project.json through the document reader. An entry that is read must have
// a name that stays in its folder and must never yield more than it declared.
#include <QBuffer>
#include <cstdint>

#include "daw/project_archive.h"
#include "daw/project_document.h"

using namespace tonvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  ArchiveLimits limits;
  limits.maxProjectJsonBytes = 1 << 20;
  limits.maxAudioBytes = 4 << 20;
  limits.chunkBytes = 4096;
  auto opened = ProjectArchiveReader::openBytes(bytes, limits);
  if (!opened.ok()) return 0;
  ProjectArchiveReader& reader = *opened.value();
  for (const auto& entry : reader.entries()) {
    if (entry.kind == ProjectArchiveReader::Kind::ignored) continue;
    if (entry.name.contains('/') || entry.name.contains('\\') || entry.name.contains(QLatin1String("..")))
      __builtin_trap();
    if (entry.kind == ProjectArchiveReader::Kind::stemAudio && !isSafeStemKey(entry.stemKey)) __builtin_trap();
    if (entry.kind == ProjectArchiveReader::Kind::projectJson) {
      auto text = reader.readAll(entry, limits.maxProjectJsonBytes);
      if (!text.ok()) continue;
      if (text->size() != entry.sizeBytes) __builtin_trap();
      auto parsed = json::parseBounded(std::string_view(text->constData(), std::size_t(text->size())));
      if (parsed.ok() && parsed->is_object()) (void)ProjectDocument::fromJson(parsed.value());
    } else {
      QBuffer out;
      out.open(QIODevice::WriteOnly);
      if (reader.copyTo(entry, out).ok() && out.size() != entry.sizeBytes) __builtin_trap();
    }
  }
  return 0;
}
