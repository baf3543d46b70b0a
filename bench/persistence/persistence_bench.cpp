// What keeping a large project costs: saving a ".tvp" archive of about 1 GB
// of stems against a plain copy of the same files in the same run, the
// memory the save needs, the autosave's share of the UI thread for 8 stems of
// 5 000 notes with contours (and the worker's encoding and writing; the
// edit before it pays for the copy of the stem it changes), and
// loading the archive back into a fresh workstation on the engine's offline
// backend. Files are made in a temporary folder; TONVIK_BENCH_STEM_MB sets
// the size of each of the 8 stems (default 128).
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <random>
#include <unistd.h>

#include "audio/audio_engine.h"
#include "core/settings.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"

using namespace tonvik;

namespace {

constexpr int kStems = 8;
constexpr int kNotesPerStem = 5000;
constexpr int kContourPoints = 40;

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a flow on the event loop to its end.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  QEventLoop loop;
  auto driver = [&]() -> QCoro::Task<> {
    result.emplace(co_await std::move(task));
    loop.quit();
  }();
  if (!result) loop.exec();
  return std::move(*result);
}

void run(QCoro::Task<> task) {
  bool done = false;
  QEventLoop loop;
  auto driver = [&]() -> QCoro::Task<> {
    co_await std::move(task);
    done = true;
    loop.quit();
  }();
  if (!done) loop.exec();
}

// The peak resident size since the last reset, in MB.
double peakRssMb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

void resetPeakRss() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// A 16-bit stereo 44.1 kHz WAV of a slow sweep, written in pieces.
void writeWav(const QString& path, qint64 bytes) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  const quint32 dataBytes = quint32(bytes - 44) & ~3u;
  auto u32 = [&](quint32 v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](quint16 v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF");
  u32(36 + dataBytes);
  f.write("WAVEfmt ");
  u32(16), u16(1), u16(2), u32(44100), u32(44100 * 4), u16(4), u16(16);
  f.write("data");
  u32(dataBytes);
  std::vector<qint16> block(1 << 19);
  double phase = 0;
  for (quint32 written = 0; written < dataBytes;) {
    for (std::size_t i = 0; i < block.size(); i += 2) {
      phase += 0.02 + 0.00000001 * written;
      block[i] = block[i + 1] = qint16(8000 * std::sin(phase));
    }
    const quint32 n = std::min<quint32>(dataBytes - written, quint32(block.size() * 2));
    f.write(reinterpret_cast<const char*>(block.data()), n);
    written += n;
  }
}

Json stemNotes(int stem) {
  std::mt19937 rng(20261215 + stem);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json notes = Json::array();
  for (int k = 0; k < kNotesPerStem; ++k) {
    Json contour = Json::array();
    for (int p = 0; p < kContourPoints; ++p) contour.push_back(std::round(3000.0 * std::sin(p * 0.4 + k)) / 100.0);
    Json n = Json::object();
    n[note_keys::kStartTime] = k * 0.06;
    n[note_keys::kEndTime] = k * 0.06 + 0.05;
    n[note_keys::kActualMidi] = 48.0 + std::floor(24.0 * unit(rng)) + 0.3 * (unit(rng) - 0.5);
    n[note_keys::kSemitoneShift] = 0;
    n[note_keys::kCentsShift] = 0;
    n[note_keys::kTimeRatio] = 1.0;
    n[note_keys::kVibratoScale] = 1.0;
    n[note_keys::kDriftScale] = 1.0;
    n[note_keys::kIsMuted] = false;
    n[note_keys::kIsDeleted] = false;
    n[note_keys::kAmplitude] = 0.8;
    n[note_keys::kContour] = std::move(contour);
    n[note_keys::kXrayCents] = 12.5;
    n[note_keys::kForensics] = {{"is_analyzed", true}, {"tuning_probability", 0.9}};
    notes.push_back(std::move(n));
  }
  return notes;
}

// Copies the files one after another into one file and syncs it: what a
// plain copy of the same bytes costs on this disk.
double copySeconds(const QStringList& files, const QString& target) {
  const auto t0 = std::chrono::steady_clock::now();
  QFile out(target);
  out.open(QIODevice::WriteOnly);
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (const QString& path : files) {
    QFile in(path);
    in.open(QIODevice::ReadOnly);
    for (qint64 n; (n = in.read(chunk.data(), chunk.size())) > 0;) out.write(chunk.constData(), n);
  }
  out.flush();
  ::fsync(out.handle());
  return secondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  DeploymentSettings settings = DeploymentSettings::defaults();
  settings.documentsDir = dir.filePath(QStringLiteral("documents"));
  QDir().mkpath(settings.documentsDir);
  setSettings(settings);
  setAudioBackend(engine::BackendKind::Offline);
  if (!ensureAudioEngine().ok()) {
    std::fprintf(stderr, "persistence_bench: the audio engine did not start\n");
    return 1;
  }
  const qint64 stemMb = qEnvironmentVariableIsSet("TONVIK_BENCH_STEM_MB")
                            ? qEnvironmentVariable("TONVIK_BENCH_STEM_MB").toLongLong()
                            : 128;

  auto state = std::make_unique<TonvikDAWState>();
  state->currentTaskId = QStringLiteral("bench");
  QStringList files;
  qint64 totalBytes = 0;
  for (int i = 0; i < kStems; ++i) {
    const QString key = QStringLiteral("stem%1").arg(i);
    const QString path = dir.filePath(QStringLiteral("documents/bench_%1.wav").arg(key));
    writeWav(path, stemMb << 20);
    files << path;
    totalBytes += QFileInfo(path).size();
    state->generatedStems.insert(key);
    state->stemFilePaths.insertOrAssign(key, path);
    state->allStemsNotes.insertOrAssign(key, stemNotes(i));
    Json xray = Json::array();
    for (int p = 0; p < 20000; ++p) xray.push_back(Json::array({p * 0.01, 60.0 + std::sin(p * 0.1)}));
    state->allStemsContinuousXray.insertOrAssign(key, std::move(xray));
  }
  state->selectedStem = QStringLiteral("stem0");
  const double totalMb = double(totalBytes) / double(1 << 20);
  std::printf("stems=%d stem_mb=%lld total_mb=%.0f notes=%d\n", kStems, stemMb, totalMb, kStems * kNotesPerStem);

  // ---- Autosave: the UI thread takes the snapshot, a worker encodes and writes.
  auto t0 = std::chrono::steady_clock::now();
  DocumentSnapshot first = state->persistence().autosaveSnapshot();
  const double coldMs = secondsSince(t0) * 1000.0;
  state->registerUndoSnapshot();
  // The first change after a snapshot gives the project its own copy of the
  // changed stem: that copy is paid here, in the edit, not by the autosave.
  t0 = std::chrono::steady_clock::now();
  (*state->allStemsNotes.edit("stem0"))[7]["cents_shift"] = 15;
  const double editMs = secondsSince(t0) * 1000.0;
  t0 = std::chrono::steady_clock::now();
  DocumentSnapshot edited = state->persistence().autosaveSnapshot();
  const double uiMs = secondsSince(t0) * 1000.0;
  t0 = std::chrono::steady_clock::now();
  const std::string text = edited.encode();
  const double encodeMs = secondsSince(t0) * 1000.0;
  t0 = std::chrono::steady_clock::now();
  run(state->persistence().performAutoSave());
  const double wholeMs = secondsSince(t0) * 1000.0;
  std::printf("autosave_mb=%.1f\n", double(text.size()) / double(1 << 20));
  std::printf("autosave_ui_ms=%.1f\n", uiMs);
  std::printf("autosave_ui_cold_ms=%.1f\n", coldMs);
  std::printf("edit_after_snapshot_ms=%.1f\n", editMs);
  std::printf("autosave_worker_encode_ms=%.1f\n", encodeMs);
  std::printf("autosave_total_ms=%.1f\n", wholeMs);

  // ---- Archive against a plain copy.
  const QString archive = dir.filePath(QStringLiteral("bench.tvp"));
  resetPeakRss();
  const double rssBefore = peakRssMb();
  t0 = std::chrono::steady_clock::now();
  auto saved = run(state->persistence().packageProjectToPath(archive));
  const double saveSec = secondsSince(t0);
  const double peakMb = peakRssMb();
  if (!saved.ok()) {
    std::fprintf(stderr, "persistence_bench: save failed: %s\n", qPrintable(saved.error()));
    return 1;
  }
  const double archiveMb = double(QFileInfo(archive).size()) / double(1 << 20);
  const double copySec = copySeconds(files, dir.filePath(QStringLiteral("copy.bin")));
  QFile::remove(dir.filePath(QStringLiteral("copy.bin")));
  std::printf("archive_mb=%.0f\n", archiveMb);
  std::printf("archive_mb_per_s=%.0f\n", archiveMb / saveSec);
  std::printf("copy_mb_per_s=%.0f\n", totalMb / copySec);
  std::printf("archive_peak_rss_mb=%.0f\n", peakMb);
  std::printf("archive_rss_before_mb=%.0f\n", rssBefore);

  // ---- Loading it into a fresh workstation.
  state.reset();
  for (const QString& f : files) QFile::remove(f);
  auto fresh = std::make_unique<TonvikDAWState>();
  t0 = std::chrono::steady_clock::now();
  run(fresh->persistence().loadTonvikProjectFromPath(archive));
  const double loadSec = secondsSince(t0);
  std::printf("load_s=%.2f\n", loadSec);
  std::printf("loaded_stems=%lld\n", static_cast<long long>(fresh->stemSources.size()));
  fresh.reset();
  shutdownAudioEngine();
  return 0;
}
