/*
 * Builds the workstation page around one TonvikDAWState that it owns: a row of tools, a status
 * line, the timeline canvas and a notice bar. Control runs in a circle. A click or shortcut
 * changes the state or launches a coroutine, the state answers with its coalesced `changed`
 * signal, and refresh() then rewrites the widgets from the state. The widgets therefore hold no
 * truth of their own, and a new control needs both a handler and a line in refresh(). The
 * coroutines can outlive the page, so they test a QPointer after waiting.
 */
#include "main/workstation_placeholder.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/async.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "screens/notice_bar.h"
#include "services/backend_client.h"
#include "ui/synth_settings_dialog.h"
#include "ui/restore_stems_dialog.h"
#include "ui/timeline/pitch_color_key_dialog.h"
#include "ui/timeline/timeline_canvas.h"
#include "ui/workspace_dialogs.h"
#include "ui/upload_dialogs_qt.h"
#include "ui/project_dialogs_qt.h"

namespace tonvik {

namespace {

QToolButton* toolButton(const QString& text, const QString& tooltip, const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setObjectName(name);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  return b;
}

// One key for the layer, the channel record and the volume call. It must stay equal to the name
// that getChannelState() starts muted.
const QString kSynth = QStringLiteral("synth");

}  // namespace

// The client may be null: the e-mail label is then empty and signOut() returns at once.
WorkstationPlaceholder::WorkstationPlaceholder(BackendClient* client, QWidget* parent)
    : QWidget(parent),
      client_(client),
      state_(std::make_unique<TonvikDAWState>()),
      emailLabel_(new QLabel(client ? client->currentUserEmail() : QString(), this)),
      signOutButton_(new QPushButton(QStringLiteral("Sign Out"), this)) {
  setObjectName(QStringLiteral("WorkstationPlaceholder"));
  emailLabel_->setObjectName(QStringLiteral("workstationEmail"));
  signOutButton_->setObjectName(QStringLiteral("signOutButton"));
  setFocusProxy(signOutButton_);

  uploadButton_ = new QPushButton(QStringLiteral("Load New Audio"), this);
  uploadButton_->setObjectName(QStringLiteral("uploadButton"));
  uploadButton_->setToolTip(QStringLiteral("Load New Audio (Ctrl+O)"));
  stemSelector_ = new QComboBox(this);
  stemSelector_->setObjectName(QStringLiteral("stemSelector"));
  stemSelector_->setToolTip(QStringLiteral("Stem shown on the timeline"));
  stemSelector_->setMinimumContentsLength(10);
  playButton_ = toolButton(QStringLiteral("▶"), QStringLiteral("Play / Pause"), QStringLiteral("playButton"), this);
  dragModeSelector_ = new QComboBox(this);
  dragModeSelector_->setObjectName(QStringLiteral("dragModeSelector"));
  dragModeSelector_->setToolTip(QStringLiteral("Drag Pitch Mode"));
  // The mode travels as item data, not as the row number: the handler casts it back and refresh()
  // looks it up with findData(), so rows can be reordered freely.
  dragModeSelector_->addItem(QStringLiteral("Normal (Off)"), static_cast<int>(DragMode::off));
  dragModeSelector_->addItem(QStringLiteral("Semitone Drag"), static_cast<int>(DragMode::semitone));
  dragModeSelector_->addItem(QStringLiteral("Micro-Tuning Drag"), static_cast<int>(DragMode::microTuning));
  cutButton_ = toolButton(QStringLiteral("✂"), QStringLiteral("Cut / Mute Region (Tap to delete cut)"),
                          QStringLiteral("cutButton"), this);
  cutButton_->setCheckable(true);
  synthButton_ =
      toolButton(QStringLiteral("Synth"), QStringLiteral("Hear the synth layer"), QStringLiteral("synthButton"), this);
  synthButton_->setCheckable(true);
  auto* synthSettings = toolButton(QStringLiteral("⚙"), QStringLiteral("Synth Audio Settings"),
                                   QStringLiteral("synthSettingsButton"), this);
  undoButton_ = toolButton(QStringLiteral("↶"), QStringLiteral("Undo"), QStringLiteral("undoButton"), this);
  redoButton_ = toolButton(QStringLiteral("↷"), QStringLiteral("Redo"), QStringLiteral("redoButton"), this);
  hideButton_ = toolButton(QStringLiteral("Hide Track"), QStringLiteral("Hide the selected stem's track"),
                           QStringLiteral("hideTrackButton"), this);
  // The text stays empty here because refresh() writes it with the current count.
  restoreButton_ =
      toolButton(QString(), QStringLiteral("Restore Hidden Stems"), QStringLiteral("restoreStemsButton"), this);
  newProjectButton_ = toolButton(QStringLiteral("New Project"), QStringLiteral("New Project (Clear Workspace)"),
                                 QStringLiteral("newProjectButton"), this);
  auto* colorKey = toolButton(QStringLiteral("Color Key"), QStringLiteral("Pitch Color Key"),
                              QStringLiteral("colorKeyButton"), this);
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("workstationStatus"));
  // The canvas keeps using this state, which is why the destructor has to take the canvas down
  // first.
  canvas_ = new timeline::TimelineCanvasWidget(*state_, this);
  notices_ = new NoticeBar(this);

  auto* tools = new QHBoxLayout;
  tools->addWidget(uploadButton_);
  tools->addWidget(stemSelector_);
  tools->addWidget(playButton_);
  tools->addSpacing(12);
  tools->addWidget(dragModeSelector_);
  tools->addWidget(cutButton_);
  tools->addWidget(synthButton_);
  tools->addWidget(synthSettings);
  tools->addSpacing(12);
  tools->addWidget(undoButton_);
  tools->addWidget(redoButton_);
  tools->addSpacing(12);
  tools->addWidget(hideButton_);
  tools->addWidget(restoreButton_);
  tools->addWidget(newProjectButton_);
  tools->addWidget(makeSaveProjectButton(*state_, this));
  tools->addWidget(makeLoadProjectButton(*state_, this));
  tools->addWidget(colorKey);
  tools->addStretch();
  tools->addWidget(emailLabel_);
  tools->addWidget(signOutButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addLayout(tools);
  layout->addWidget(statusLabel_);
  layout->addWidget(canvas_, 1);
  layout->addWidget(notices_);

  TonvikDAWState& s = *state_;
  s.api().setDialogs(makeQtUploadDialogs());
  connect(signOutButton_, &QPushButton::clicked, this, [this] { launchDetached(signOut()); });
  connect(uploadButton_, &QPushButton::clicked, this,
          [this] { launchDetached(state_->api().loadFileAndAnalyze(this)); });
  // `activated` fires only for a choice by the user, not for setCurrentIndex(), so refresh() can
  // set the row without coming back here. The row shows the label, while its data holds the stem
  // key.
  connect(stemSelector_, &QComboBox::activated, this, [this](int index) {
    const QString stem = stemSelector_->itemData(index).toString();
    state_->update([&] { state_->selectedStem = stem; });
  });
  connect(playButton_, &QToolButton::clicked, this, [this] { state_->audio().toggleMasterTransport(); });
  // Drag and cut exclude each other. Choosing Semitone Drag while cutting ends cut mode; choosing
  // Normal (Off) leaves cut mode as it is.
  connect(dragModeSelector_, &QComboBox::activated, this, [this](int index) {
    const auto mode = static_cast<DragMode>(dragModeSelector_->itemData(index).toInt());
    state_->update([&] {
      state_->dragMode = mode;
      if (mode != DragMode::off) state_->isCutMode = false;
    });
  });
  // Toggles the state's flag rather than reading the button, whose check mark refresh() sets
  // again. Leaving cut mode does not bring an earlier drag mode back.
  connect(cutButton_, &QToolButton::clicked, this, [this] {
    state_->update([&] {
      state_->isCutMode = !state_->isCutMode;
      if (state_->isCutMode) state_->dragMode = DragMode::off;
    });
  });
  // `clicked` carries the new check state and is not emitted by setChecked(), so the call in
  // refresh() cannot start the layer again.
  connect(synthButton_, &QToolButton::clicked, this, [this](bool on) { launchDetached(setSynthLayer(on)); });
  connect(synthSettings, &QToolButton::clicked, this, [this] {
    SynthSettingsCallbacks callbacks;
    callbacks.settingsChanged = [this](const SynthSettings& settings) {
      state_->update([&] { state_->synthSettings = settings; });
    };
    // Changed settings are only stored above; the audio side is asked to take them up when the
    // dialog closes.
    callbacks.onClose = [this] { launchDetached(state_->audio().refreshSynthLayerIfActive()); };
    callbacks.onPreview = [this] {
      QPointer<WorkstationPlaceholder> self(this);
      // The page is passed as a parameter because parameters are copied into the coroutine's
      // frame. A capture would live in the temporary lambda, which is gone once the coroutine
      // first suspends.
      launchDetached([](QPointer<WorkstationPlaceholder> page) -> QCoro::Task<> {
        co_await page->setSynthLayer(true);
        // The page may have closed during the wait, so the pointer is tested first. Playback
        // already running is left alone.
        if (page && !page->state_->isPlaying) co_await page->state_->audio().playAllPlayers();
      }(self));
    };
    showSynthSettingsDialog(state_->synthSettings, !state_->rawNotes().empty(), std::move(callbacks), this);
  });
  connect(undoButton_, &QToolButton::clicked, this, [this] { state_->undo(); });
  connect(redoButton_, &QToolButton::clicked, this, [this] { state_->redo(); });
  connect(hideButton_, &QToolButton::clicked, this,
          [this] { launchDetached(hideChannelWithConfirmation(this, *state_, state_->selectedStem)); });
  connect(restoreButton_, &QToolButton::clicked, this, [this] { showRestoreStemsDialog(*state_, this); });
  connect(newProjectButton_, &QToolButton::clicked, this,
          [this] { launchDetached(newProjectWithConfirmation(this, *state_)); });
  connect(colorKey, &QToolButton::clicked, this, [this] { timeline::showPitchColorKeyDialog(this); });
  auto* openKey = new QShortcut(QKeySequence::Open, this);
  // The button's enabled state doubles as the guard for the shortcut. Undo and redo below do the
  // same, so keys obey the busy and empty-history rules set in refresh().
  connect(openKey, &QShortcut::activated, this, [this] {
    if (uploadButton_->isEnabled()) uploadButton_->click();
  });
  auto* undoKey = new QShortcut(QKeySequence::Undo, this);
  connect(undoKey, &QShortcut::activated, this, [this] {
    if (undoButton_->isEnabled()) state_->undo();
  });
  auto* redoKey = new QShortcut(QKeySequence::Redo, this);
  connect(redoKey, &QShortcut::activated, this, [this] {
    if (redoButton_->isEnabled()) state_->redo();
  });
  connect(&s, &TonvikDAWStateBase::changed, this, &WorkstationPlaceholder::refresh);
  connect(&s, &TonvikDAWStateBase::noticeRequested, this, [this](const QString& message) {
    notices_->showNotice(message, NoticeKind::plain, timings().noticeDuration);
  });
  // Must come last, since it touches nearly every widget made above. No `changed` signal has
  // arrived yet, so this call gives the first texts and enabled states.
  refresh();
}

// Members are destroyed before QWidget deletes its children, so without the explicit delete the
// canvas would outlive `state_`. Deleting a child also detaches it from its parent, so it is not
// deleted twice. dispose() follows because it releases the scroll controllers.
WorkstationPlaceholder::~WorkstationPlaceholder() {
  // The canvas reads the state until it goes.
  delete canvas_;
  canvas_ = nullptr;
  state_->dispose();
}

QCoro::Task<> WorkstationPlaceholder::setSynthLayer(bool on) {
  // The synth channel starts muted like the other guide layers; this switch
  // is its mute until the mixer shows the channel.
  QPointer<WorkstationPlaceholder> self(this);
  // Written before the wait, so a gain worked out while the source is being toggled already sees
  // the new mute.
  state_->getChannelState(kSynth).isMuted = !on;
  if (on) {
    co_await state_->audio().togglePlaybackSource();
    // If the page closed during the wait, `state_` went with it and nothing below may run.
    if (!self) co_return;
  } else {
    // No voice is stopped here; the mute set above reaches it through the volume calls below.
    state_->update([&] { state_->activeLayers.remove(kSynth); });
  }
  if (state_->synthHandle) state_->audio().updateStemVolume(kSynth);
  state_->audio().refreshAllVolumes();
}

// Copies state to widgets and never calls update(), so it cannot trigger itself. It runs in full
// on each notification.
void WorkstationPlaceholder::refresh() {
  const TonvikDAWState& s = *state_;
  const bool busy = s.isBusy();
  uploadButton_->setEnabled(!busy);
  playButton_->setEnabled(!busy);
  playButton_->setText(s.isPlaying ? QStringLiteral("⏸") : QStringLiteral("▶"));
  // registerUndoSnapshot() clears the redo stack, so Redo greys out after a new edit.
  undoButton_->setEnabled(!s.undoStack.empty() && !busy);
  redoButton_->setEnabled(!s.redoStack.empty() && !busy);
  cutButton_->setChecked(s.isCutMode);
  // A selection alone is not enough: deleteChannel() moves the channel to the hidden list but
  // leaves `selectedStem` set. After hiding the selected stem the search finds nothing and the
  // button goes off.
  hideButton_->setEnabled(!s.selectedStem.isEmpty() && !busy &&
                          std::any_of(s.channels.begin(), s.channels.end(),
                                      [&](const AudioChannel& c) { return c.stemKey == s.selectedStem; }));
  restoreButton_->setText(QStringLiteral("Restore Hidden Stems (%1)").arg(s.hiddenChannels.size()));
  restoreButton_->setEnabled(!s.hiddenChannels.empty() && !busy);
  newProjectButton_->setEnabled(!busy);
  // Checked only when the layer is active and also unmuted. The call goes through `state_` because
  // getChannelState() may create the record, which the const `s` does not allow.
  synthButton_->setChecked(s.activeLayers.contains(kSynth) && !state_->getChannelState(kSynth).isMuted);
  dragModeSelector_->setCurrentIndex(dragModeSelector_->findData(static_cast<int>(s.dragMode)));

  QStringList keys;
  for (const AudioChannel& c : s.channels) keys << c.stemKey;
  QStringList shown;
  for (int i = 0; i < stemSelector_->count(); ++i) shown << stemSelector_->itemData(i).toString();
  // Rebuilt only when the keys or their order differ, so ordinary redraws do not disturb the list.
  // With rows a, b and b now hidden, a differs from a, b and the list is refilled.
  if (keys != shown) {
    stemSelector_->clear();
    for (const AudioChannel& c : s.channels) stemSelector_->addItem(c.label, c.stemKey);
  }
  // findData() gives -1 for an empty or hidden selection, and the box then shows no row.
  stemSelector_->setCurrentIndex(stemSelector_->findData(s.selectedStem));
  stemSelector_->setEnabled(stemSelector_->count() > 0);

  // "Unknown File" is the state's default name, which resetToNewProject() puts back, so it stands
  // for no song. With song.wav and stem bass the line reads "song.wav  [STEM: BASS]".
  QString status =
      s.originalFileName == QLatin1String("Unknown File") ? QStringLiteral("No File Loaded") : s.originalFileName;
  if (!s.selectedStem.isEmpty() && s.originalFileName != QLatin1String("Unknown File"))
    status += QStringLiteral("  [STEM: %1]").arg(s.selectedStem.toUpper());
  // The flag is tested as well as the text, so a message left from a finished job is not shown.
  if (s.isProcessing && !s.statusMessage.isEmpty()) status += QStringLiteral("  —  ") + s.statusMessage;
  if (s.isRenderingSynth && !s.synthStatusMessage.isEmpty()) status += QStringLiteral("  —  ") + s.synthStatusMessage;
  statusLabel_->setText(status);
}

QCoro::Task<void> WorkstationPlaceholder::signOut() {
  if (!client_) co_return;
  QPointer<WorkstationPlaceholder> self(this);
  // Disabled before the wait, so a second click cannot start another sign-out.
  signOutButton_->setEnabled(false);
  const auto result = co_await client_->signOut();
  // On success the gate replaces this page; on failure it stays usable.
  if (!result) {
    // Uses only the local result, so the failure is logged even when the page has gone; the button
    // below needs the page.
    qWarning().noquote() << QStringLiteral("Sign-out failed: %1").arg(result.error().toString());
    if (self) signOutButton_->setEnabled(true);
  }
}

}  // namespace tonvik
