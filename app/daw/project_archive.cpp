/*
 * Reads and writes the ZIP form of a project through libzip. Opening a reader, from a path or from
 * memory, ends in adopt, where checkEntries classifies and bounds the entries before the caller
 * gets an object; readAll and copyTo then both go through stream, which holds the data to the size
 * recorded at opening. The writer gives libzip a Sink that gathers output for the device, and its
 * add methods register sources that finish turns into the archive. A writer destroyed before
 * finish succeeds discards its libzip handle. Failures come back as text in a Result.
 */
#include "daw/project_archive.h"

#include <QFile>
#include <QIODevice>
#include <QSet>
#include <cerrno>
#include <zip.h>

namespace tonvik {

namespace {

// Consumes the error: the text is copied first because zip_error_fini may free the string behind
// it. Callers must not release the same error again.
QString zipErrorText(zip_error_t* error) {
  const QString text = QString::fromUtf8(zip_error_strerror(error));
  zip_error_fini(error);
  return text;
}

// Why an archive could not be opened, in the reader's words where libzip's
// would puzzle.
QString openErrorText(zip_error_t* error) {
  // This branch bypasses zipErrorText, so it has to release the error itself; either way it is
  // released exactly once.
  if (zip_error_code_zip(error) == ZIP_ER_EXISTS) {
    zip_error_fini(error);
    return QStringLiteral("the archive holds two entries of the same name");
  }
  return QStringLiteral("not a readable archive (%1)").arg(zipErrorText(error));
}

QString archiveErrorText(zip_t* archive) { return QString::fromUtf8(zip_strerror(archive)); }

// A name that could point outside the folder it is unpacked into.
bool couldLeaveFolder(const QString& name) {
  // An empty name counts as unsafe too, and both separators are refused on every platform, since
  // an archive may be unpacked on another one.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return true;
  // Matches two dots anywhere, so a harmless "mix..wav" is turned down as well.
  if (name.contains(QLatin1String(".."))) return true;
  // Catches drive-relative names such as "C:bass.wav", which contain no separator. The size test
  // must come first, because at(1) needs two characters.
  return name.size() >= 2 && name.at(1) == QLatin1Char(':');
}

}  // namespace

// The comparison is exact, so callers lower the case first, as checkEntries does; "WAV" itself
// would not match.
bool isProjectAudioExtension(const QString& ext) {
  return ext == QLatin1String("ogg") || ext == QLatin1String("wav") || ext == QLatin1String("flac") ||
         ext == QLatin1String("mp3") || ext == QLatin1String("opus");
}

bool isSafeStemKey(const QString& key) {
  if (key.isEmpty() || key.size() > 64) return false;
  // isLetterOrNumber accepts letters of every script, hence the extra ASCII bound: "bass_2"
  // passes, "é" does not. A dot is refused too, so a key can never carry an extension of its own.
  for (QChar c : key)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-')) return false;
  return true;
}

// ---- Reading

ProjectArchiveReader::~ProjectArchiveReader() {
  if (zip_) zip_discard(zip_);
}

Result<std::unique_ptr<ProjectArchiveReader>> ProjectArchiveReader::openFile(const QString& path,
                                                                             ArchiveLimits limits) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip run stricter consistency checks while opening, so a contradictory
  // archive fails here rather than during a later read.
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return Error{openErrorText(&error)};
  }
  return adopt(archive, limits);
}

Result<std::unique_ptr<ProjectArchiveReader>> ProjectArchiveReader::openBytes(const QByteArray& bytes,
                                                                              ArchiveLimits limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's; the source only points
  // into it.
  zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
  if (!source) return Error{QStringLiteral("not a readable archive (%1)").arg(zipErrorText(&error))};
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // zip_open_from_source takes over the source only when it succeeds, so after a failure it must
    // be freed here.
    zip_source_free(source);
    return Error{openErrorText(&error)};
  }
  zip_error_fini(&error);
  return adopt(archive, limits);
}

Result<std::unique_ptr<ProjectArchiveReader>> ProjectArchiveReader::adopt(zip_t* archive, ArchiveLimits limits) {
  // The reader owns the handle before any check runs, so a refused archive is discarded by the
  // destructor on the early return.
  std::unique_ptr<ProjectArchiveReader> reader(new ProjectArchiveReader(archive, limits));
  if (auto checked = reader->checkEntries(); !checked.ok()) return Error{checked.error()};
  return reader;
}

Result<void> ProjectArchiveReader::checkEntries() {
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  if (count < 0) return Error{QStringLiteral("the archive lists no entries")};
  if (count > limits_.maxEntries)
    return Error{QStringLiteral("the archive has %1 entries, more than %2").arg(count).arg(limits_.maxEntries)};
  // Two sets, because "bass.ogg" and "bass.wav" are different names but the same stem, and either
  // kind of clash refuses the archive.
  QSet<QString> names;
  QSet<QString> stems;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, zip_uint64_t(i), 0, &st) != 0)
      return Error{QStringLiteral("entry %1 is unreadable (%2)").arg(i).arg(archiveErrorText(zip_))};
    const unsigned needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    // libzip fills only the fields flagged in valid; the size, ratio and method checks below would
    // otherwise rest on unset values.
    if ((st.valid & needed) != needed) return Error{QStringLiteral("entry %1 has an incomplete header").arg(i)};
    Entry e;
    e.name = QString::fromUtf8(st.name);
    e.index = quint64(i);
    // Must precede the signed casts: a size above the qint64 maximum would turn negative and slip
    // under every limit below.
    if (st.size > quint64(std::numeric_limits<qint64>::max()) ||
        st.comp_size > quint64(std::numeric_limits<qint64>::max()))
      return Error{QStringLiteral("entry %1 declares an impossible size").arg(e.name)};
    e.sizeBytes = qint64(st.size);
    e.compressedBytes = qint64(st.comp_size);
    if (names.contains(e.name)) return Error{QStringLiteral("the archive holds two entries of the same name")};
    names.insert(e.name);

    // An unsafe name keeps the default kind, ignored, whatever it resembles. With dot > 0, ".ogg"
    // has no stem and is ignored too, and so is "a.b.wav", whose stem "a.b" is not a valid key.
    if (!couldLeaveFolder(e.name)) {
      if (e.name == QLatin1String(archive_names::kProjectJson)) {
        e.kind = Kind::projectJson;
      } else if (e.name == QLatin1String(archive_names::kOriginalAudio)) {
        e.kind = Kind::originalAudio;
      } else if (const int dot = e.name.lastIndexOf(QLatin1Char('.')); dot > 0) {
        const QString stem = e.name.left(dot);
        const QString ext = e.name.mid(dot + 1).toLower();
        if (isProjectAudioExtension(ext) && isSafeStemKey(stem)) {
          if (stems.contains(stem))
            return Error{QStringLiteral("the archive holds two audio entries for %1").arg(stem)};
          stems.insert(stem);
          e.kind = Kind::stemAudio;
          e.stemKey = stem;
          e.extension = ext;
        }
      }
    }
    // Ignored entries are still listed, and they have already counted towards maxEntries and the
    // duplicate check, but the checks below do not apply to them.
    if (e.kind == Kind::ignored) {
      entries_.push_back(e);
      continue;
    }
    // Only what will be read has to be readable.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return Error{QStringLiteral("entry %1 is encrypted").arg(e.name)};
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return Error{QStringLiteral("entry %1 uses an unsupported compression method").arg(e.name)};
    const qint64 limit = e.kind == Kind::projectJson ? limits_.maxProjectJsonBytes : limits_.maxAudioBytes;
    if (e.sizeBytes > limit)
      return Error{
          QStringLiteral("entry %1 is %2 bytes, more than the %3 allowed").arg(e.name).arg(e.sizeBytes).arg(limit)};
    // With the default limits, 2 MiB from 8 KiB is a ratio of 256 and is refused, while 2 MiB from
    // 16 KiB is 128 and passes. The zero test comes first to keep the division defined.
    if (e.sizeBytes >= limits_.ratioCheckFromBytes &&
        (e.compressedBytes == 0 || double(e.sizeBytes) / double(e.compressedBytes) > limits_.maxCompressionRatio))
      return Error{QStringLiteral("entry %1 expands implausibly (%2 bytes from %3)")
                       .arg(e.name)
                       .arg(e.sizeBytes)
                       .arg(e.compressedBytes)};
    entries_.push_back(e);
  }
  return {};
}

// Returns the first match in archive order, or null. The pointer leads into entries_, so it lasts
// only as long as the reader; to see all stems, walk entries() instead.
const ProjectArchiveReader::Entry* ProjectArchiveReader::find(Kind kind) const {
  for (const Entry& e : entries_)
    if (e.kind == kind) return &e;
  return nullptr;
}

template <typename Sink>
Result<void> ProjectArchiveReader::stream(const Entry& entry, Sink&& sink) {
  // The entry must come from this reader, because its index is what selects the data in the
  // archive.
  if (entry.kind == Kind::ignored) return Error{QStringLiteral("entry %1 is not part of a project").arg(entry.name)};
  zip_file_t* file = zip_fopen_index(zip_, entry.index, 0);
  if (!file) return Error{QStringLiteral("entry %1 cannot be opened (%2)").arg(entry.name, archiveErrorText(zip_))};
  // One byte more than the declared size, where the piece limit allows, lets an overrun show in
  // the first read: 10 declared bytes get an 11-byte buffer, and an empty entry gets 2.
  QByteArray chunk(int(std::min<qint64>(limits_.chunkBytes, std::max<qint64>(entry.sizeBytes, 1) + 1)),
                   Qt::Uninitialized);
  qint64 total = 0;
  Result<void> outcome;
  for (;;) {
    const zip_int64_t n = zip_fread(file, chunk.data(), zip_uint64_t(chunk.size()));
    if (n < 0) {
      outcome =
          Error{QStringLiteral("entry %1 is damaged (%2)").arg(entry.name, QString::fromUtf8(zip_file_strerror(file)))};
      break;
    }
    if (n == 0) break;
    total += n;
    // Checked before the sink sees the piece, so the sink never receives more than the declared
    // size in total.
    if (total > entry.sizeBytes) {
      outcome = Error{QStringLiteral("entry %1 runs past its declared size").arg(entry.name)};
      break;
    }
    if (auto taken = sink(chunk.constData(), qint64(n)); !taken.ok()) {
      outcome = taken;
      break;
    }
  }
  // Every way out of the loop passes here, so the file is closed once. The length test after it
  // runs only without an earlier error, which it would otherwise replace.
  zip_fclose(file);
  if (outcome.ok() && total != entry.sizeBytes)
    outcome =
        Error{QStringLiteral("entry %1 is truncated (%2 of %3 bytes)").arg(entry.name).arg(total).arg(entry.sizeBytes)};
  return outcome;
}

Result<QByteArray> ProjectArchiveReader::readAll(const Entry& entry, qint64 maxBytes) {
  // Refusing on the declared size comes before reserve, so maxBytes also bounds the allocation.
  if (entry.sizeBytes > maxBytes)
    return Error{QStringLiteral("entry %1 is larger than %2 bytes").arg(entry.name).arg(maxBytes)};
  QByteArray out;
  out.reserve(qsizetype(entry.sizeBytes));
  auto read = stream(entry, [&out](const char* data, qint64 n) -> Result<void> {
    out.append(data, qsizetype(n));
    return {};
  });
  if (!read.ok()) return Error{read.error()};
  return out;
}

Result<void> ProjectArchiveReader::copyTo(const Entry& entry, QIODevice& outDevice) {
  // A short write counts as a failure and stops the stream. Pieces written before an error stay in
  // the device, so the caller must drop the partial output.
  return stream(entry, [&outDevice](const char* data, qint64 n) -> Result<void> {
    if (outDevice.write(data, n) != n) return Error{outDevice.errorString()};
    return {};
  });
}

// ---- Writing

// libzip's view of the device: the archive is written once, front to back,
// with seeks back to complete each entry's header. libzip hands over a few
// kilobytes at a time; they are gathered into large writes, which a 1 GB
// archive otherwise spends a hundred thousand system calls on.
struct ProjectArchiveWriter::Sink {
  static constexpr qsizetype kGatherBytes = qsizetype(1) << 20;
  QIODevice* device = nullptr;
  // Bytes libzip considers written but the device has not received; the logical position is the
  // device's position plus this size.
  QByteArray pending;
  zip_error_t error;
  Sink() { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }

  // Keeps the error for libzip, which fetches it afterwards through ZIP_SOURCE_ERROR.
  zip_int64_t fail(int code) {
    zip_error_set(&error, code, EIO);
    return -1;
  }

  // Empties the buffer even when the write fails, so those bytes are not tried again.
  bool flush() {
    if (pending.isEmpty()) return true;
    const bool written = device->write(pending) == pending.size();
    pending.resize(0);
    return written;
  }

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<Sink*>(userdata);
    QIODevice& dev = *self->device;
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      // This exact pair, ZIP_ER_READ with ENOENT, is how libzip recognises a source that does not
      // exist yet; other errors would make the opening fail.
      case ZIP_SOURCE_STAT:
        // A new archive: nothing to read first.
        zip_error_set(&self->error, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
        self->pending.reserve(kGatherBytes);
        return dev.seek(0) ? 0 : self->fail(ZIP_ER_SEEK);
      case ZIP_SOURCE_WRITE: {
        // With 1,000,000 bytes pending, a piece of 60,000 would pass 1,048,576, so the buffer is
        // flushed first and the piece starts a new one.
        if (self->pending.size() + qsizetype(len) > kGatherBytes && !self->flush()) return self->fail(ZIP_ER_WRITE);
        // A piece this large goes straight to the device. Order is kept, because anything pending
        // was flushed by the line above.
        if (qsizetype(len) >= kGatherBytes) {
          const qint64 n = dev.write(static_cast<const char*>(data), qint64(len));
          return n == qint64(len) ? zip_int64_t(n) : self->fail(ZIP_ER_WRITE);
        }
        self->pending.append(static_cast<const char*>(data), qsizetype(len));
        return zip_int64_t(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &self->error);
        if (!args) return -1;
        // Pending bytes belong at the old position, so they go out before the seek; this also
        // makes dev.pos() correct for SEEK_CUR.
        if (!self->flush()) return self->fail(ZIP_ER_WRITE);
        qint64 target = args->offset;
        if (args->whence == SEEK_CUR) target += dev.pos();
        if (args->whence == SEEK_END) target += dev.size();
        return target >= 0 && dev.seek(target) ? 0 : self->fail(ZIP_ER_SEEK);
      }
      // With the device at 4096 and 300 bytes pending, libzip must be told 4396, as it records
      // such offsets in the archive.
      case ZIP_SOURCE_TELL_WRITE: return dev.pos() + self->pending.size();
      case ZIP_SOURCE_COMMIT_WRITE: return self->flush() ? 0 : self->fail(ZIP_ER_WRITE);
      case ZIP_SOURCE_ROLLBACK_WRITE: self->pending.resize(0); return 0;
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_CLOSE:
        // Putting the file in place (or not) is the caller's atomic write.
        return 0;
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

ProjectArchiveWriter::ProjectArchiveWriter(QIODevice& device) : sink_(std::make_unique<Sink>()) {
  // Set before the source is opened, since libzip already calls back during zip_open_from_source
  // and the callback dereferences the device.
  sink_->device = &device;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&Sink::callback, sink_.get(), &error);
  if (source) zip_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip_) {
    if (source) zip_source_free(source);
    // A constructor cannot return a Result, so the reason is kept and the add methods and finish
    // report it.
    openError_ = zipErrorText(&error);
    return;
  }
  zip_error_fini(&error);
}

ProjectArchiveWriter::~ProjectArchiveWriter() {
  // Runs before the members are destroyed, so sink_ is still alive for the callbacks that
  // discarding triggers.
  if (zip_) zip_discard(zip_);
}

Result<void> ProjectArchiveWriter::add(const QString& name, zip_source_t* source, bool compress) {
  if (!source) return Error{QStringLiteral("cannot add %1 (%2)").arg(name, archiveErrorText(zip_))};
  // On success the archive owns the source; on failure it is still ours to free. No overwrite flag
  // is given, so a repeated name fails here.
  const zip_int64_t index = zip_file_add(zip_, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Error{QStringLiteral("cannot add %1 (%2)").arg(name, archiveErrorText(zip_))};
  }
  // A fast level: the notes shrink about tenfold at it, and the save waits
  // for the compressor on every byte of project.json.
  const zip_uint32_t level = compress ? 3 : 0;
  if (zip_set_file_compression(zip_, zip_uint64_t(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, level) != 0)
    return Error{QStringLiteral("cannot set the compression of %1 (%2)").arg(name, archiveErrorText(zip_))};
  return {};
}

Result<void> ProjectArchiveWriter::addCompressed(const QString& name, const QByteArray& bytes) {
  if (!zip_) return Error{openError_};
  // libzip keeps a bare pointer until finish, so this shared copy holds the data alive. Growth of
  // the vector moves the QByteArray objects, not the bytes they point to.
  keepAlive_.push_back(bytes);
  return add(name, zip_source_buffer(zip_, keepAlive_.back().constData(), zip_uint64_t(bytes.size()), 0), true);
}

Result<void> ProjectArchiveWriter::addStored(const QString& name, const QByteArray& bytes) {
  if (!zip_) return Error{openError_};
  keepAlive_.push_back(bytes);
  return add(name, zip_source_buffer(zip_, keepAlive_.back().constData(), zip_uint64_t(bytes.size()), 0), false);
}

Result<void> ProjectArchiveWriter::addStoredFile(const QString& name, const QString& path) {
  if (!zip_) return Error{openError_};
  // Start 0 and length -1 mean the whole file. Its content is needed when finish writes, so the
  // file must stay in place until then.
  return add(name, zip_source_file(zip_, QFile::encodeName(path).constData(), 0, -1), false);
}

Result<void> ProjectArchiveWriter::addCompressedFile(const QString& name, const QString& path) {
  if (!zip_) return Error{openError_};
  return add(name, zip_source_file(zip_, QFile::encodeName(path).constData(), 0, -1), true);
}

Result<void> ProjectArchiveWriter::finish() {
  if (!zip_) return Error{openError_};
  if (zip_close(zip_) != 0) {
    const QString reason = archiveErrorText(zip_);
    return Error{reason};
  }
  // A successful zip_close has freed the handle, so it is cleared to keep the destructor from
  // discarding it again. After a failure the handle remains and the destructor releases it.
  zip_ = nullptr;
  return {};
}

}  // namespace tonvik
