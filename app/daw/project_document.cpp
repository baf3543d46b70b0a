/*
 * Converts project and autosave documents between JSON and typed fields. Reading is tolerant: the
 * fromJson functions go key by key, and the helpers skip or replace values of the wrong type
 * instead of failing the whole document. Collections keyed by stem stop at kMaxDocumentStems.
 * Writing goes through a text sink in pieces, so large parts need not exist as one string; the
 * history stacks are written as arrays of JSON texts, the form readHistoryStack parses back.
 */
#include "daw/project_document.h"

#include <algorithm>

namespace tonvik {

namespace {

// Null means the key is absent or the value is not an object; a key holding JSON null still gives
// a pointer. The pointer leads into the given object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A list of stem key → list, keeping only the elements `keep` accepts.
template <typename Keep>
SharedJsonMap readStemLists(const Json& object, Keep keep) {
  SharedJsonMap out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end() && out.size() < kMaxDocumentStems; ++it) {
    // A value that is not a list still yields its stem with an empty one: {"bass": [{}, 3],
    // "drums": 5} read as notes gives bass one note and drums none.
    Json list = Json::array();
    if (it->is_array()) {
      for (const Json& element : *it)
        if (keep(element)) list.push_back(element);
    }
    out.insertOrAssign(toQ(it.key()), std::move(list));
  }
  return out;
}

std::vector<HistoryEntry> readHistoryStack(const Json& history, const char* key) {
  std::vector<HistoryEntry> stack;
  const Json* list = member(history, key);
  if (!list || !list->is_array()) return stack;
  for (const Json& text : *list) {
    if (!text.is_string()) continue;
    // The texts come from the same file: they get the same depth bound.
    auto parsed = json::parseBounded(text.get_ref<const std::string&>());
    // A text that does not parse becomes an empty entry, so the other steps keep their places in
    // the stack; elements that are not strings are dropped altogether.
    stack.push_back(parsed.ok() ? HistoryEntry::fromJson(std::move(parsed).value()) : HistoryEntry());
  }
  return stack;
}

Json listOrEmpty(const Json& document, const char* key) {
  const Json* value = member(document, key);
  return value && value->is_array() ? *value : Json::array();
}

double latestNoteEnd(const SharedJsonMap& notes) {
  // The floor for songs without a stored length: notes ending at 12 give 30, notes ending at 47.5
  // give 47.5.
  double latest = 30.0;
  for (const auto& [stem, list] : notes)
    for (const Json& note : list) latest = std::max(latest, NoteView(note).endTime());
  return latest;
}

}  // namespace

// Notes are objects, while contour points are arrays; elements of any other shape are left out.
SharedJsonMap readStemNotes(const Json& object) {
  return readStemLists(object, [](const Json& note) { return note.is_object(); });
}

SharedJsonMap readStemContours(const Json& object) {
  return readStemLists(object, [](const Json& point) { return point.is_array(); });
}

OrderedMap<QString, ChannelState> readMixerState(const Json& object) {
  OrderedMap<QString, ChannelState> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end() && out.size() < kMaxDocumentStems; ++it)
    out.insertOrAssign(toQ(it.key()), ChannelState::fromJson(*it));
  return out;
}

QStringList readKeyList(const Json& array) {
  QStringList out;
  if (!array.is_array()) return out;
  for (const Json& key : array) {
    if (out.size() >= qsizetype(kMaxDocumentStems)) break;
    // Keeps the first occurrence and its order: ["bass", "bass", 7, "drums"] gives bass, drums.
    // Only accepted keys count towards the limit.
    if (key.is_string() && !out.contains(toQ(key.get<std::string>()))) out << toQ(key.get<std::string>());
  }
  return out;
}

std::vector<Marker> readMarkers(const Json& array) {
  std::vector<Marker> out;
  if (!array.is_array()) return out;
  for (const Json& m : array) out.push_back(Marker::fromJson(m));
  return out;
}

AutosaveDocument AutosaveDocument::fromJson(const Json& d) {
  AutosaveDocument a;
  a.timestamp = json::text(d, "timestamp");
  // Passing the field's own current value as the fallback keeps the defaults in one place, the
  // struct's initialisers.
  a.taskId = json::text(d, "task_id", a.taskId);
  if (const Json* job = member(d, "job_id"); job && job->is_string()) a.jobId = toQ(job->get<std::string>());
  a.projectName = json::text(d, "project_name", a.projectName);
  // Records only that the key is present, whatever its value; the name itself is read separately
  // on the next line.
  a.hasOriginalFile = member(d, "original_file") != nullptr;
  a.originalFileName = json::text(d, "original_file", a.originalFileName);
  a.originalMixLocalPath = json::text(d, "original_mix_local_path");
  a.songDurationSec = json::number(d, "song_duration", a.songDurationSec);
  if (const Json* mixer = member(d, "mixer_state")) a.mixerState = readMixerState(*mixer);
  a.targetStems = readKeyList(listOrEmpty(d, "target_stems_selection"));
  a.generatedStems = readKeyList(listOrEmpty(d, "generated_stems"));
  if (const Json* notes = member(d, "all_stems_notes")) a.allStemsNotes = readStemNotes(*notes);
  if (const Json* xray = member(d, "all_stems_continuous_xray")) a.allStemsContinuousXray = readStemContours(*xray);
  a.activeEditableStem = json::text(d, "active_editable_stem");
  if (const Json* paths = member(d, "cached_stem_paths"); paths && paths->is_object()) {
    // Entries that are not strings are skipped, so they do not use up the stem limit.
    for (auto it = paths->begin(); it != paths->end() && a.cachedStemPaths.size() < kMaxDocumentStems; ++it)
      if (it->is_string()) a.cachedStemPaths.insertOrAssign(toQ(it.key()), toQ(it->get<std::string>()));
  }
  a.zoomX = json::number(d, "zoom_x", a.zoomX);
  a.zoomY = json::number(d, "zoom_y", a.zoomY);
  if (const Json* markers = member(d, "markers")) a.markers = readMarkers(*markers);
  return a;
}

ProjectDocument ProjectDocument::fromJson(const Json& d) {
  ProjectDocument p;
  p.projectName = json::text(d, "project_name", p.projectName);
  p.originalFileName = json::text(d, "original_file", p.originalFileName);
  p.originalFilePath = json::text(d, "original_file_path");
  // A document without this key counts as having its original mix, unlike the dual contour flag,
  // which is off unless stated.
  p.isOriginalMixAvailable = json::flag(d, "is_original_mix_available", true);
  p.isDualContourActive = json::flag(d, "is_dual_contour_active", false);
  p.dualContour1 = listOrEmpty(d, "dual_contour_1");
  p.dualContour2 = listOrEmpty(d, "dual_contour_2");
  p.identicalRegions = listOrEmpty(d, "identical_match_regions");
  p.dualLabel1 = json::text(d, "dual_label_1");
  p.dualLabel2 = json::text(d, "dual_label_2");
  if (const Json* mixer = member(d, "mixer_state")) p.mixerState = readMixerState(*mixer);
  if (const Json* rms = member(d, "stem_rms_data"); rms && rms->is_object()) {
    for (auto it = rms->begin(); it != rms->end() && p.stemRmsData.size() < kMaxDocumentStems; ++it) {
      // Each element adds one value, with 0.0 as the fallback, so a bad element does not shift the
      // rest of the envelope. A value that is not a list leaves the envelope empty.
      std::vector<double> envelope;
      if (it->is_array())
        for (const Json& v : *it) envelope.push_back(json::asNumber(v, 0.0));
      p.stemRmsData.insertOrAssign(toQ(it.key()), std::move(envelope));
    }
  }
  p.targetStems = readKeyList(listOrEmpty(d, "target_stems_selection"));
  p.generatedStems = readKeyList(listOrEmpty(d, "generated_stems"));
  if (const Json* notes = member(d, "all_stems_notes")) p.allStemsNotes = readStemNotes(*notes);
  if (const Json* xray = member(d, "all_stems_continuous_xray")) p.allStemsContinuousXray = readStemContours(*xray);
  // Must follow the reading of allStemsNotes, because the fallback length is computed from those
  // notes.
  p.songDurationSec = json::optionalNumber(d, "song_duration").value_or(latestNoteEnd(p.allStemsNotes));
  p.activeEditableStem = json::text(d, "active_editable_stem");
  // Without a history object all four stacks stay empty.
  if (const Json* history = member(d, "history")) {
    p.undoStack = readHistoryStack(*history, "undo_stack");
    p.redoStack = readHistoryStack(*history, "redo_stack");
    p.undoStackContinuous = readHistoryStack(*history, "undo_stack_continuous");
    p.redoStackContinuous = readHistoryStack(*history, "redo_stack_continuous");
  }
  if (const Json* markers = member(d, "markers")) p.markers = readMarkers(*markers);
  return p;
}

// Keys come out in the order of head. A deferred part is written only if its key is also in head,
// where the value is a mere placeholder: the producer's output replaces it and must be one
// complete JSON value.
void DocumentSnapshot::encodeTo(const TextSink& sink) const {
  sink("{");
  bool first = true;
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (!first) sink(",");
    first = false;
    // Dumping the key as a JSON value adds its quotes and escapes.
    sink(Json(it.key()).dump());
    sink(":");
    auto producer = std::find_if(deferred.begin(), deferred.end(), [&](const auto& d) { return d.first == it.key(); });
    if (producer != deferred.end())
      producer->second(sink);
    else
      sink(it->dump());
  }
  sink("}");
}

// Holds the whole text in memory; encodeTo avoids that for large documents.
std::string DocumentSnapshot::encode() const {
  std::string out;
  encodeTo([&out](std::string_view piece) { out += piece; });
  return out;
}

void encodeHistoryStackTo(const std::vector<HistoryEntry>& stack, const TextSink& sink) {
  sink("[");
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) sink(",");
    // Each entry is stored as a JSON string holding its text.
    sink("\"");
    // Text arrives in pieces and each is escaped as it passes, so the quotes are written outside
    // the call, once per entry. An entry text of {"a":1} is stored as "{\"a\":1}".
    stack[i].writeText([&sink](std::string_view piece) { json::writeEscapedStringContent(piece, sink); });
    sink("\"");
  }
  sink("]");
}

// An empty stack gives "[]".
std::string encodeHistoryStack(const std::vector<HistoryEntry>& stack) {
  std::string out;
  encodeHistoryStackTo(stack, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace tonvik
