/*
 * Keeps the project data that the workstation draws and edits, and tells listeners when it
 * changed. Edits go through update(), which applies the change at once and leaves notifyChanged()
 * to queue a single changed() signal for a whole burst of edits. The note and contour accessors
 * follow the selected stem and fall back to an empty list, while the mixer accessors create
 * channel records and meters on first use. After dispose() the scroll controllers are gone and no
 * further changed() is emitted.
 */
#include "main/tonvik_daw_state_base.h"

#include <QGuiApplication>
#include <QtDebug>
#include <algorithm>
#include <cmath>

#include "core/app_context.h"
#include "core/settings.h"

namespace tonvik {
const QStringList TonvikDAWStateBase::popRockStems = {"vocals", "instrumental", "drums", "bass",
                                                      "guitar", "piano",        "other"};
const QStringList TonvikDAWStateBase::orchestralStems = {"violin", "cello",      "contrabass", "flute",
                                                         "oboe",   "bassoon",    "trumpet",    "trombone",
                                                         "tuba",   "percussion", "orchestral"};
const QStringList TonvikDAWStateBase::forensicStems = {"forensic_id"};

// These records exist from the start, so getChannelState() finds them, and its muted-on-creation
// rule reaches "instrumental" and "synth" only once their records have been removed.
OrderedMap<QString, ChannelState> initialChannelStates() {
  OrderedMap<QString, ChannelState> m;
  for (const char* name : {"master", "synth", "vocals", "instrumental"}) m.insertOrAssign(name, ChannelState{});
  return m;
}

std::vector<Marker> initialMarkers() {
  return {Marker{QStringLiteral("mk_start"), 0.0, QStringLiteral("Start")},
          Marker{QStringLiteral("mk_end"), 30.0, QStringLiteral("End")}};
}

TonvikDAWStateBase::TonvikDAWStateBase(QObject* parent)
    : QObject(parent),
      serviceBaseUrl(settings().serviceBaseUrl),
      markers(initialMarkers()),
      channelStates(initialChannelStates()),
      timelineScroll(std::make_unique<ScrollController>()),
      pitchScroll(std::make_unique<ScrollController>()),
      rulerScroll(std::make_unique<ScrollController>()) {}

TonvikDAWStateBase::~TonvikDAWStateBase() { stopObservingLifecycle(); }

bool TonvikDAWStateBase::isBusy() const {
  return isProcessing || isRenderingStem || isExporting || isRenderingSynth || isXrayProcessing || isImporting;
}

ChannelState& TonvikDAWStateBase::getChannelState(const QString& channelName) {
  // Called for its side effect: a channel that has been looked up also has a meter.
  meterLevel(channelName);
  if (ChannelState* existing = channelStates.get(channelName)) return *existing;
  ChannelState created;
  created.isMuted = channelName == QLatin1String("instrumental") || channelName == QLatin1String("synth") ||
                    channelName == QLatin1String("original");
  channelStates.insertOrAssign(channelName, created);
  return *channelStates.get(channelName);
}

ObservableNumber& TonvikDAWStateBase::meterLevel(const QString& channelName) {
  // The map slot holds a shared pointer, so the returned meter stays at its address when other
  // channels are added.
  auto& slot = meterLevels[channelName];
  if (!slot) slot = std::make_shared<ObservableNumber>(0.0);
  return *slot;
}

void TonvikDAWStateBase::silenceMeters() {
  for (auto& [name, level] : meterLevels)
    if (level) level->setValue(0.0);
}

namespace {

const Json& emptyList() {
  // Static because callers receive a reference that must outlive the call.
  static const Json empty = Json::array();
  return empty;
}

}  // namespace

const Json& TonvikDAWStateBase::rawNotes() const {
  if (!selectedStem.isEmpty())
    if (const Json* notes = allStemsNotes.get(selectedStem); notes && notes->is_array()) return *notes;
  return emptyList();
}

const Json& TonvikDAWStateBase::continuousXray() const {
  if (!selectedStem.isEmpty())
    if (const Json* points = allStemsContinuousXray.get(selectedStem); points && points->is_array()) return *points;
  return emptyList();
}

// With no stem selected, or no array stored for it, the caller gets a scratch list that is emptied
// on each such call. Writes to it never reach the project.
Json& TonvikDAWStateBase::editRawNotes() {
  if (!selectedStem.isEmpty())
    if (const Json* notes = allStemsNotes.get(selectedStem); notes && notes->is_array())
      return *allStemsNotes.edit(selectedStem);
  scratchNotes_ = Json::array();
  return scratchNotes_;
}

// Null when no stem is selected, so check the result before writing.
Json* TonvikDAWStateBase::editRawNote(std::size_t index) {
  return selectedStem.isEmpty() ? nullptr : allStemsNotes.editElement(selectedStem, index);
}

Json& TonvikDAWStateBase::editContinuousXray() {
  if (!selectedStem.isEmpty())
    if (const Json* points = allStemsContinuousXray.get(selectedStem); points && points->is_array())
      return *allStemsContinuousXray.edit(selectedStem);
  scratchXray_ = Json::array();
  return scratchXray_;
}

bool TonvikDAWStateBase::isDrumPiece(const QString& c) {
  return c == QLatin1String("kick") || c == QLatin1String("snare") || c == QLatin1String("hihat") ||
         c == QLatin1String("toms") || c == QLatin1String("cymbals");
}

// Mutes are tested before solo, so a muted channel stays silent even when soloed. A drum piece is
// also scaled by the "drums" bus: kick at 0.8, bus at 0.5 and make-up gain 2.0 give 0.8. A product
// of 5 is cut to 4.
double TonvikDAWStateBase::getEffectiveVolume(const QString& channelName) {
  const ChannelState& cs = getChannelState(channelName);
  if (cs.isMuted) return 0.0;
  // Copied before the bus lookup below, which may insert a record into the same map.
  double v = cs.volume;
  const bool piece = isDrumPiece(channelName);
  if (piece) {
    const ChannelState& bus = getChannelState(QStringLiteral("drums"));
    if (bus.isMuted) return 0.0;
    v *= bus.volume;
  }
  // Soloing "drums" keeps its pieces audible: kick passes and vocals get 0. Soloing only "kick"
  // silences snare.
  if (!soloedChannels.empty() && !soloedChannels.contains(channelName) &&
      !(piece && soloedChannels.contains(QStringLiteral("drums"))))
    return 0.0;
  // Looked up again: the bus's record may have been created meanwhile.
  return std::clamp(v * getChannelState(channelName).makeUpGain(), 0.0, 4.0);
}

std::vector<QString> TonvikDAWStateBase::getStemsWithXray() const {
  std::vector<QString> stems;
  for (const auto& [stem, notes] : allStemsNotes) {
    if (!notes.is_array()) continue;
    // One note with a non-null "contour" is enough to list the stem.
    const bool contoured = std::any_of(notes.begin(), notes.end(), [](const Json& n) {
      return n.is_object() && n.contains("contour") && !n["contour"].is_null();
    });
    if (contoured) stems.push_back(stem);
  }
  return stems;
}

// Pairs with maxMidi(), so a stem added to one needs a matching case in the other. Bass spans 21
// to 72, violin 55 to 108, and an unlisted or empty selection 36 to 84.
int TonvikDAWStateBase::minMidi() const {
  const QString& s = selectedStem;
  if (s == QLatin1String("bass") || s == QLatin1String("contrabass") || s == QLatin1String("tuba")) return 21;
  if (s == QLatin1String("violin") || s == QLatin1String("flute")) return 55;
  if (s == QLatin1String("piano") || s == QLatin1String("original")) return 21;
  return 36;
}

int TonvikDAWStateBase::maxMidi() const {
  const QString& s = selectedStem;
  if (s == QLatin1String("bass") || s == QLatin1String("contrabass") || s == QLatin1String("tuba")) return 72;
  if (s == QLatin1String("violin") || s == QLatin1String("flute")) return 108;
  if (s == QLatin1String("piano") || s == QLatin1String("original")) return 108;
  return 84;
}

// The change has taken effect when this returns, but listeners hear of it later from the event
// loop. An empty function only notifies.
void TonvikDAWStateBase::update(const std::function<void()>& change) {
  if (change) change();
  notifyChanged();
}

void TonvikDAWStateBase::resetAiDetectorState() {
  update([this] {
    isAiInspecting = false;
    aiDetectionResult.reset();
  });
}

void TonvikDAWStateBase::notifyChanged() {
  // While a signal is pending, further calls add nothing: three edits in one handler give one
  // changed().
  if (changePending_ || disposed_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before emitting, so a listener that edits the state queues another signal
        // instead of losing it. The disposed flag is tested again because dispose() may run
        // between queuing and delivery.
        changePending_ = false;
        if (!disposed_) emit changed();
      },
      Qt::QueuedConnection);
}

void TonvikDAWStateBase::logToSupabase(const QString& message, const QString& severity) const {
  // Printed at the level its severity names, so a quiet terminal keeps the warnings and errors.
  const QString line = QStringLiteral("[%1] %2").arg(severity, message);
  // Upper-cased only for the comparison; the printed line and the event log keep the caller's
  // spelling. An unknown severity prints as info.
  const QString level = severity.toUpper();
  if (level == QLatin1String("ERROR") || level == QLatin1String("FATAL"))
    qCritical().noquote() << line;
  else if (level == QLatin1String("WARNING") || level == QLatin1String("WARN"))
    qWarning().noquote() << line;
  else if (level == QLatin1String("DEBUG"))
    qDebug().noquote() << line;
  else
    qInfo().noquote() << line;
  if (auto log = appContext().eventLog) log->record(message, severity);
}

void TonvikDAWStateBase::startObservingLifecycle() {
  // A repeated call must not connect twice, or each state change would be handled twice.
  if (lifecycleConnection_ || !qGuiApp) return;
  lifecycleConnection_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                 [this](Qt::ApplicationState s) { didChangeAppLifecycleState(s); });
}

void TonvikDAWStateBase::stopObservingLifecycle() {
  if (lifecycleConnection_) disconnect(lifecycleConnection_);
  // Clearing the handle lets startObservingLifecycle() connect again.
  lifecycleConnection_ = {};
}

void TonvikDAWStateBase::dispose() {
  if (disposed_) return;
  // Set before the teardown, so nothing it triggers can queue a signal and a nested call returns
  // at once.
  disposed_ = true;
  stopObservingLifecycle();
  if (autoSaveTimer) autoSaveTimer->stop();
  autoSaveTimer.reset();
  timelineScroll.reset();
  pitchScroll.reset();
  rulerScroll.reset();
  introVideo.reset();
}

}  // namespace tonvik
