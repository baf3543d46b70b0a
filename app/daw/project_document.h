#pragma once
// The two JSON documents that keep a project: the autosave
// ("tonvik_autosave.json") and the "project.json" of an archive. Reading
// turns a parsed document into a record with every default applied, so a
// flow can check a document completely before it touches the open project;
// a record never fails to read, whatever the document holds.
//
// Writing goes through a snapshot: the small fields are copied on the UI
// thread, the large ones are shared history entries, and the text is made
// later on a worker.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/ordered_map.h"
#include "core/shared_json_map.h"
#include "models/channel_state.h"
#include "models/edit_history.h"
#include "models/note_record.h"

namespace tonvik {

// Maps of stems read from a document hold at most this many keys: the
// state's ordered maps look keys up one by one.
inline constexpr std::size_t kMaxDocumentStems = 512;

// Stem key → note list (only map-valued notes) or contour list (only list
// points); a value that is not a list becomes an empty list.
SharedJsonMap readStemNotes(const Json& object);
SharedJsonMap readStemContours(const Json& object);
// Channel name → record, for "mixer_state".
OrderedMap<QString, ChannelState> readMixerState(const Json& object);
// The string members of an array, in order, without repeats.
QStringList readKeyList(const Json& array);
std::vector<Marker> readMarkers(const Json& array);

struct AutosaveDocument {
  QString timestamp;  // as written; empty when missing
  QString taskId = QStringLiteral("recovered_task_id");
  std::optional<QString> jobId;
  QString projectName = QStringLiteral("Recovered Session");
  QString originalFileName = QStringLiteral("Recovered Audio");
  bool hasOriginalFile = false;
  QString originalMixLocalPath;
  double songDurationSec = 30.0;
  std::optional<OrderedMap<QString, ChannelState>> mixerState;
  QStringList targetStems;
  QStringList generatedStems;
  SharedJsonMap allStemsNotes;
  SharedJsonMap allStemsContinuousXray;
  QString activeEditableStem;
  // Stem key → path as stored; re-rooting is the restore's business.
  OrderedMap<QString, QString> cachedStemPaths;
  double zoomX = 50.0;
  double zoomY = 8.0;
  std::optional<std::vector<Marker>> markers;

  static AutosaveDocument fromJson(const Json& document);
};

struct ProjectDocument {
  QString projectName = QStringLiteral("Tonvik_Session");
  QString originalFileName = QStringLiteral("Unknown File");
  QString originalFilePath;
  // "song_duration", or the latest note end but at least 30 s.
  double songDurationSec = 30.0;
  bool isOriginalMixAvailable = true;
  std::optional<OrderedMap<QString, ChannelState>> mixerState;
  OrderedMap<QString, std::vector<double>> stemRmsData;
  QStringList targetStems;
  QStringList generatedStems;
  SharedJsonMap allStemsNotes;
  SharedJsonMap allStemsContinuousXray;
  QString activeEditableStem;
  std::vector<HistoryEntry> undoStack, redoStack, undoStackContinuous, redoStackContinuous;
  std::optional<std::vector<Marker>> markers;
  bool isDualContourActive = false;
  Json dualContour1 = Json::array();
  Json dualContour2 = Json::array();
  Json identicalRegions = Json::array();
  QString dualLabel1;
  QString dualLabel2;

  static ProjectDocument fromJson(const Json& document);
};

// A document waiting to be encoded: `head` holds every key in its order;
// the keys named in `deferred` are written from their producer instead of
// the value in `head`. Producers run on the encoding thread and may only
// read what they captured.
struct DocumentSnapshot {
  Json head = Json::object();
  std::vector<std::pair<std::string, std::function<void(const TextSink&)>>> deferred;

  // The same text `head.dump()` would give with the deferred values in place.
  std::string encode() const;
  // The same text in pieces, in order, so a large document never has to be
  // held whole.
  void encodeTo(const TextSink& sink) const;
};

// The JSON text of a history stack: an array of the entries' texts.
std::string encodeHistoryStack(const std::vector<HistoryEntry>& stack);
void encodeHistoryStackTo(const std::vector<HistoryEntry>& stack, const TextSink& sink);

}  // namespace tonvik
