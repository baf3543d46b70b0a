// The ".tvp" container: what the writer puts down, and what the reader
// refuses from an archive made by someone else.
#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zip.h>

#include "core/files.h"
#include "daw/project_archive.h"

using namespace tonvik;
using Kind = ProjectArchiveReader::Kind;

namespace {

// An entry written as just a name and bytes keeps compress at false and goes in through addStored;
// the entries given true go in through addCompressed.
struct Part {
  QString name;
  QByteArray bytes;
  bool compress = false;
};

// Returns the bytes of a finished archive held in memory. finish() has to run before buffer.data()
// is taken, or the copy would lack whatever finish() still writes. Failures are reported with
// EXPECT, because ASSERT cannot be used in a function that returns a value, so the bytes come back
// even after a failed add.
QByteArray writeArchive(const std::vector<Part>& parts) {
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  ProjectArchiveWriter writer(buffer);
  for (const Part& p : parts) {
    auto added = p.compress ? writer.addCompressed(p.name, p.bytes) : writer.addStored(p.name, p.bytes);
    EXPECT_TRUE(added.ok()) << added.error().toStdString();
  }
  auto finished = writer.finish();
  EXPECT_TRUE(finished.ok()) << finished.error().toStdString();
  return buffer.data();
}

// Replaces every occurrence of a byte string of the same length: entry names
// appear in the local and the central header alike.
QByteArray patched(QByteArray bytes, const QByteArray& from, const QByteArray& to) {
  // A zip refers to its parts by byte offset, so a name of another length would shift what follows
  // it and break the archive for the wrong reason.
  EXPECT_EQ(from.size(), to.size());
  return bytes.replace(from, to);
}

// Sets the "encrypted" bit of every header (local at +6, central at +8).
QByteArray markedEncrypted(QByteArray bytes) {
  // indexOf gives -1 when no signature is left, which ends the loop; stepping on by 4 keeps it
  // from finding the same header again. The scan runs over raw bytes, so it suits archives whose
  // entry data does not contain the signature itself.
  for (qsizetype at = 0; (at = bytes.indexOf(QByteArray("PK\x03\x04", 4), at)) >= 0; at += 4)
    bytes[at + 6] = char(bytes[at + 6] | 1);
  for (qsizetype at = 0; (at = bytes.indexOf(QByteArray("PK\x01\x02", 4), at)) >= 0; at += 4)
    bytes[at + 8] = char(bytes[at + 8] | 1);
  return bytes;
}

const QByteArray kJson = R"({"project_name":"A"})";

// The archive is examined twice: through the project's own reader, then through libzip directly,
// so the compression method of each entry is checked without relying on what the reader reports.
TEST(ProjectArchive, WritesEntriesInOrderWithJsonDeflatedAndAudioStored) {
  const QByteArray audio(300000, 'a');  // compressible: it must still be stored
  const QByteArray bytes = writeArchive({{"project.json", kJson, true},
                                         {"original_audio.dat", audio},
                                         {"vocals.ogg", "v-bytes"},
                                         {"drums.flac", "d-bytes"}});
  auto reader = ProjectArchiveReader::openBytes(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().toStdString();
  const auto& entries = (*reader)->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "project.json");
  EXPECT_EQ(entries[0].kind, Kind::projectJson);
  EXPECT_EQ(entries[1].kind, Kind::originalAudio);
  // A compressed size of exactly 300000 shows that the audio was stored; deflate would shrink a
  // run of one letter to a tiny fraction of that.
  EXPECT_EQ(entries[1].compressedBytes, audio.size());
  // The stem key is the entry name without its extension: "vocals.ogg" gives "vocals", and
  // "drums.flac" gives "drums" with "flac" kept as the extension.
  EXPECT_EQ(entries[2].stemKey, "vocals");
  EXPECT_EQ(entries[3].stemKey, "drums");
  EXPECT_EQ(entries[3].extension, "flac");

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so bytes keeps ownership and must outlive raw. Once
  // the open succeeds, raw owns src, and zip_discard releases both without writing anything.
  zip_source_t* src = zip_source_buffer_create(bytes.constData(), bytes.size(), 0, &error);
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(raw, nullptr);
  zip_stat_t st;
  zip_stat_index(raw, 0, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  for (zip_uint64_t i = 1; i < 4; ++i) {
    zip_stat_index(raw, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
  }
  zip_discard(raw);

  auto text = (*reader)->readAll(entries[0], 1 << 20);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kJson);
  QBuffer out;
  out.open(QIODevice::WriteOnly);
  ASSERT_TRUE((*reader)->copyTo(entries[1], out).ok());
  EXPECT_EQ(out.data(), audio);
}

// A bad name does not make the whole archive unreadable: it still opens, and the entry is kept out
// of the stems. The last name shows that a hyphen, an underscore and a digit are acceptable in a
// stem key.
TEST(ProjectArchive, NamesThatCouldLeaveTheFolderAreNeverRead) {
  const QByteArray bytes = writeArchive({{"project.json", kJson, true},
                                         {"../up.ogg", "x"},
                                         {"/abs.ogg", "x"},
                                         {"C:drive.ogg", "x"},
                                         {"sub/dir.ogg", "x"},
                                         {"back\\slash.ogg", "x"},
                                         {"..", "x"},
                                         {"notes.txt", "x"},
                                         {"ok-stem_2.wav", "x"}});
  auto reader = ProjectArchiveReader::openBytes(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().toStdString();
  QStringList stems;
  for (const auto& e : (*reader)->entries()) {
    if (e.kind == Kind::stemAudio) stems << e.stemKey;
    if (e.kind == Kind::ignored) {
      QBuffer out;
      out.open(QIODevice::WriteOnly);
      // The refusal has to come before the first byte is written, so the output must still be
      // empty after the failed copy.
      EXPECT_FALSE((*reader)->copyTo(e, out).ok()) << e.name.toStdString();
      EXPECT_TRUE(out.data().isEmpty());
    }
  }
  // Comparing the whole list catches both an extra stem let through and the valid one being
  // dropped.
  EXPECT_EQ(stems, QStringList{"ok-stem_2"});
}

TEST(ProjectArchive, RefusesArchivesThatCannotBeReadSafely) {
  // Both audio names have nine characters, so the duplicate case can patch one into the other
  // without moving any offset.
  const QByteArray good = writeArchive({{"project.json", kJson, true}, {"aaaaa.ogg", "1"}, {"bbbbb.ogg", "2"}});
  ArchiveLimits small;
  small.maxAudioBytes = 1000;
  small.maxProjectJsonBytes = 1000;
  struct Case {
    const char* what;
    QByteArray bytes;
    ArchiveLimits limits;
    const char* error;
  };
  // Truncation loses the directory at the end of the zip. The JSON limit applies to the expanded
  // size: 2000 spaces deflate to far less than 1000 bytes and are still refused. The last case
  // holds 8 MiB of spaces under the default limits, and its expected message is the one about
  // expansion, not the one about size.
  const std::vector<Case> cases = {
      {"not a zip", "just some text", {}, "not a readable archive"},
      {"truncated", good.left(good.size() / 2), {}, "not a readable archive"},
      {"duplicate names", patched(good, "bbbbb.ogg", "aaaaa.ogg"), {}, "two entries of the same name"},
      {"one stem twice", writeArchive({{"vocals.ogg", "1"}, {"vocals.wav", "2"}}), {}, "two audio entries for vocals"},
      {"encrypted", markedEncrypted(good), {}, "is encrypted"},
      {"audio over the limit", writeArchive({{"big.ogg", QByteArray(2000, 'x')}}), small, "more than the 1000 allowed"},
      {"json over the limit", writeArchive({{"project.json", QByteArray(2000, ' '), true}}), small,
       "more than the 1000 allowed"},
      {"compression bomb", writeArchive({{"project.json", QByteArray(8 << 20, ' '), true}}), {}, "expands implausibly"},
  };
  for (const Case& c : cases) {
    auto reader = ProjectArchiveReader::openBytes(c.bytes, c.limits);
    // ASSERT stops here if an archive is accepted, because the next line needs a failed result to
    // read an error from.
    ASSERT_FALSE(reader.ok()) << c.what;
    EXPECT_TRUE(reader.error().contains(QLatin1String(c.error))) << c.what << ": " << reader.error().toStdString();
  }
}

// A device that records the size of every write.
class RecordingDevice : public QBuffer {
 public:
  std::vector<qint64> writes;

 protected:
  // Notes the length and then passes the data on, so the copied content can still be compared with
  // the source.
  qint64 writeData(const char* data, qint64 len) override {
    writes.push_back(len);
    return QBuffer::writeData(data, len);
  }
};

TEST(ProjectArchive, EntriesAreCopiedInBoundedPieces) {
  // The size is 20497 bytes: with pieces of 4096 that makes five full writes and a sixth of 17
  // bytes.
  const QByteArray audio(5 * 4096 + 17, 'q');
  const QByteArray bytes = writeArchive({{"vocals.ogg", audio}});
  ArchiveLimits limits;
  limits.chunkBytes = 4096;
  auto reader = ProjectArchiveReader::openBytes(bytes, limits);
  ASSERT_TRUE(reader.ok());
  RecordingDevice out;
  out.open(QIODevice::WriteOnly);
  ASSERT_TRUE((*reader)->copyTo((*reader)->entries()[0], out).ok());
  EXPECT_EQ(out.data(), audio);
  EXPECT_EQ(out.writes.size(), 6u);
  for (qint64 n : out.writes) EXPECT_LE(n, 4096);
}

TEST(ProjectArchive, FilesAreStreamedIntoAnArchiveOnDisk) {
  QTemporaryDir dir;
  const QString audioPath = dir.filePath("stem.wav");
  const QByteArray audio(1 << 20, 's');
  ASSERT_TRUE(writeFileAtomically(audioPath, audio).ok());
  const QString archive = dir.filePath("p.tvp");
  // The callback writes the archive straight to the device it is given. Each step returns its
  // error at once, and finish() comes last, so its result decides whether the write as a whole
  // succeeded.
  auto written = writeFileAtomically(archive, [&](QIODevice& device) -> Result<void> {
    ProjectArchiveWriter writer(device);
    if (auto r = writer.addCompressed("project.json", kJson); !r.ok()) return r;
    if (auto r = writer.addStoredFile("vocals.wav", audioPath); !r.ok()) return r;
    return writer.finish();
  });
  ASSERT_TRUE(written.ok()) << written.error().toStdString();
  auto reader = ProjectArchiveReader::openFile(archive);
  ASSERT_TRUE(reader.ok()) << reader.error().toStdString();
  ASSERT_EQ((*reader)->entries().size(), 2u);
  auto back = (*reader)->readAll((*reader)->entries()[1], 2 << 20);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), audio);
}

}  // namespace
