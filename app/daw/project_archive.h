#pragma once
// The ZIP container of ".tvp" project archives: writing one through a
// seekable device, and reading one that may come from anywhere. A reader
// checks every entry when it opens (names, sizes, methods, encryption,
// duplicates) so that a flow can refuse an archive before it changes
// anything; entries are then read in bounded pieces.
//
// Thread: any, one object per thread at a time (the flows use a worker).
#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "core/result.h"

class QIODevice;
struct zip;
struct zip_source;

namespace tonvik {

namespace archive_names {
inline constexpr const char* kProjectJson = "project.json";
inline constexpr const char* kOriginalAudio = "original_audio.dat";
}  // namespace archive_names

struct ArchiveLimits {
  qint64 maxProjectJsonBytes = qint64(256) << 20;
  qint64 maxAudioBytes = qint64(2) << 30;
  // Deflate reaches about 1:1000 on degenerate input; notes reach about 1:40.
  // Above this ratio (for entries large enough to matter) the entry is a bomb.
  double maxCompressionRatio = 200.0;
  qint64 ratioCheckFromBytes = qint64(1) << 20;
  int maxEntries = 4096;
  // The piece size of every read.
  qint64 chunkBytes = qint64(1) << 20;
};

// Audio entries are named "{stem}.{extension}" with one of these extensions.
bool isProjectAudioExtension(const QString& extensionLower);
// Stem keys that may become part of a file name: letters, digits, "_" and
// "-", at most 64 characters.
bool isSafeStemKey(const QString& key);

class ProjectArchiveReader {
 public:
  enum class Kind { projectJson, originalAudio, stemAudio, ignored };
  struct Entry {
    QString name;
    Kind kind = Kind::ignored;
    QString stemKey;    // stemAudio: the name without its extension
    QString extension;  // stemAudio: lower case, without the dot
    qint64 sizeBytes = 0;
    qint64 compressedBytes = 0;
    quint64 index = 0;
  };

  ~ProjectArchiveReader();
  ProjectArchiveReader(const ProjectArchiveReader&) = delete;
  ProjectArchiveReader& operator=(const ProjectArchiveReader&) = delete;

  // Opens and checks the archive. An entry name that could leave a folder
  // (separators, "..", absolute, a drive letter) or does not name a project
  // part is listed as ignored and is never read.
  static Result<std::unique_ptr<ProjectArchiveReader>> openFile(const QString& path, ArchiveLimits limits = {});
  // The same over bytes in memory; they must outlive the reader.
  static Result<std::unique_ptr<ProjectArchiveReader>> openBytes(const QByteArray& bytes, ArchiveLimits limits = {});

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(Kind kind) const;

  // The whole entry in memory; refused above `maxBytes`.
  Result<QByteArray> readAll(const Entry& entry, qint64 maxBytes);
  // Streams the entry to `out` in pieces of `chunkBytes`; refused when the
  // data runs past the size its header declared.
  Result<void> copyTo(const Entry& entry, QIODevice& out);

 private:
  ProjectArchiveReader(zip* archive, ArchiveLimits limits) : zip_(archive), limits_(limits) {}
  static Result<std::unique_ptr<ProjectArchiveReader>> adopt(zip* archive, ArchiveLimits limits);
  Result<void> checkEntries();
  template <typename Sink>
  Result<void> stream(const Entry& entry, Sink&& sink);

  zip* zip_;
  ArchiveLimits limits_;
  std::vector<Entry> entries_;
};

// Writes an archive through a seekable device, entries in the order they are
// added. Files are read in pieces when `finish` writes, never held whole.
class ProjectArchiveWriter {
 public:
  explicit ProjectArchiveWriter(QIODevice& device);
  ~ProjectArchiveWriter();
  ProjectArchiveWriter(const ProjectArchiveWriter&) = delete;
  ProjectArchiveWriter& operator=(const ProjectArchiveWriter&) = delete;

  // Deflated. The bytes are shared, not copied, until `finish`.
  Result<void> addCompressed(const QString& name, const QByteArray& bytes);
  // Stored as they are.
  Result<void> addStored(const QString& name, const QByteArray& bytes);
  Result<void> addStoredFile(const QString& name, const QString& path);
  // Deflated, read in pieces while `finish` writes.
  Result<void> addCompressedFile(const QString& name, const QString& path);
  Result<void> finish();

 private:
  struct Sink;
  Result<void> add(const QString& name, zip_source* source, bool compress);
  std::unique_ptr<Sink> sink_;
  zip* zip_ = nullptr;
  QString openError_;
  std::vector<QByteArray> keepAlive_;
};

}  // namespace tonvik
