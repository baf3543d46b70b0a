/*
 * Shows a modal-looking sheet over the window for inspecting and editing one note of one stem.
 * Opening it copies the note's editable values into working_; the controls change that copy and
 * call refresh(), which redraws labels and buttons from it together with the stored record. The
 * project's note changes in save() or revertPitch(), which take an undo snapshot, write, notify
 * and close. The record is looked up again by stem and index whenever it is needed, since the
 * lists can change while the sheet is open.
 */
#include "ui/timeline/note_editor_sheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"
#include "ui/timeline/display_notes.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

constexpr int kMaxSheetWidthPx = 640;

QString colorCss(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Replaces the label's whole style sheet, so using it on a label made by caption() would also drop
// the bold weight.
void setTextColor(QLabel* label, const QColor& c) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colorCss(c)));
}

// Deviation up to 10 cents reads as accurate, up to 25 as human, beyond as off.
QColor deviationColor(double cents) {
  const double a = std::abs(cents);
  if (a <= 10.0) return palette::kTealAccent;
  if (a <= 25.0) return palette::kAmberAccent;
  return palette::kRedAccent;
}

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: white; font-weight: bold;"));
  return label;
}

QSlider* slider(int min, int max, QWidget* parent, const QString& name) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setRange(min, max);
  s->setObjectName(name);
  return s;
}

// Sliders hold whole hundredths of a scale: 0.8 becomes 80, and the slider handlers divide by 100
// to get back.
int sliderFromScale(double scale) { return static_cast<int>(std::lround(scale * 100.0)); }
QString percent(double scale) { return QStringLiteral("%1%").arg(std::lround(scale * 100.0)); }

}  // namespace

QString NoteInspector::noteName(const Json& note) {
  const NoteView v(note);
  // Uses the stored semitone shift and leaves cents out: 60.4 shifted by 2 is 62.4 and is named as
  // note 62. Pending slider changes therefore don't alter the name.
  return midiNoteName(static_cast<int>(roundHalfAway(v.actualMidi() + v.semitoneShift())));
}

// The signed mean of the contour, in cents, so swings to both sides cancel: 10, -10 and 30 give
// 10. Without a contour it falls back to the distance from the nearest semitone, where 60.3 gives
// about +30 and 60.7 about -30.
double NoteInspector::measuredDeviationCents(const Json& note) {
  const NoteView v(note);
  const std::vector<double> contour = v.contour();
  if (contour.empty()) return (v.actualMidi() - static_cast<double>(roundHalfAway(v.actualMidi()))) * 100.0;
  double sum = 0.0;
  for (double c : contour) sum += c;
  return sum / static_cast<double>(contour.size());
}

QString NoteInspector::signedCents(int cents) {
  // Zero gets no sign, and negative numbers bring their own minus.
  return cents >= 1 ? QStringLiteral("+%1").arg(cents) : QString::number(cents);
}

// Returns null without opening anything when there is no window, no note list for the selected
// stem, or the index is out of range. The sheet deletes itself on closing, so the returned pointer
// must not be kept beyond that.
NoteInspector* NoteInspector::show(QWidget* context, TonvikDAWState& state, int noteIndex) {
  QWidget* window = context ? context->window() : nullptr;
  if (!window) return nullptr;
  const Json* notes = state.allStemsNotes.get(state.selectedStem);
  if (!notes || !notes->is_array() || noteIndex < 0 || noteIndex >= static_cast<int>(notes->size())) return nullptr;
  auto* sheet = new NoteInspector(window, state, state.selectedStem, noteIndex);
  // Qualified because the static show() above hides QWidget's own. Focus is then taken so that
  // Escape reaches keyPressEvent.
  sheet->QWidget::show();
  sheet->raise();
  sheet->setFocus();
  return sheet;
}

// The widget covers the whole window and holds the visible sheet as a child. The stem is fixed
// here, so selecting another stem later does not redirect the edits.
NoteInspector::NoteInspector(QWidget* window, TonvikDAWState& state, QString stem, int noteIndex)
    : QWidget(window), state_(state), stem_(std::move(stem)), noteIndex_(noteIndex) {
  setObjectName(QStringLiteral("noteInspector"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);

  const Json& note = *record();
  const NoteView v(note);
  // From here on edits live in working_, which is why Cancel needs no undo. originalCents stays as
  // loaded for the comparison line and the revert button, while newCents follows the slider and
  // the snap action.
  working_.originalCents = static_cast<int>(roundHalfAway(v.centsShift()));
  working_.newCents = working_.originalCents;
  working_.vibratoScale = v.vibratoScale();
  working_.driftScale = v.driftScale();
  working_.timeRatio = v.timeRatio();
  working_.isMuted = v.isMuted();
  working_.isDeleted = v.isDeleted();
  working_.tuningProbability = v.isAnalyzed() ? v.tuningProbability() : 0.0;

  // The order matters: refresh() needs the widgets, placeSheet() measures a sheet whose labels are
  // already filled, and the animation below takes the placed position as its end.
  buildSheet();
  refresh();
  placeSheet();

  // Rises from the bottom edge.
  auto* rise = new QPropertyAnimation(sheet_, "pos", this);
  rise->setDuration(static_cast<int>(timings().sheetRise.count()));
  // Starts just below the bottom edge at the final x, so the movement is purely vertical.
  rise->setStartValue(QPoint(sheet_->x(), height()));
  rise->setEndValue(sheet_->pos());
  rise->setEasingCurve(QEasingCurve::OutCubic);
  rise->start(QAbstractAnimation::DeleteWhenStopped);
}

// Null when the stem has no list, the list has become too short, or the entry is not an object.
// Callers fetch it anew instead of storing the pointer, which a change to the list could leave
// stale.
const Json* NoteInspector::record() const {
  const Json* notes = state_.allStemsNotes.get(stem_);
  if (!notes || !notes->is_array() || noteIndex_ >= static_cast<int>(notes->size())) return nullptr;
  const Json& note = (*notes)[static_cast<size_t>(noteIndex_)];
  return note.is_object() ? &note : nullptr;
}

// The check through record() comes first, so editElement is called with an index known to exist.
Json* NoteInspector::editRecord() {
  if (!record()) return nullptr;
  return state_.allStemsNotes.editElement(stem_, static_cast<size_t>(noteIndex_));
}

void NoteInspector::buildSheet() {
  sheet_ = new QWidget(this);
  sheet_->setObjectName(QStringLiteral("noteInspectorSheet"));
  sheet_->setAttribute(Qt::WA_StyledBackground);
  sheet_->setStyleSheet(
      QStringLiteral("#noteInspectorSheet { background: #1E1E24; border-top-left-radius: 16px;"
                     " border-top-right-radius: 16px; }"
                     "QLabel { color: white; }"));
  auto* column = new QVBoxLayout(sheet_);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);

  // Header: name, deviation and X-Ray on the left; the pitch actions on the right.
  auto* header = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  auto* nameRow = new QHBoxLayout;
  nameLabel_ = new QLabel(sheet_);
  nameLabel_->setObjectName(QStringLiteral("inspectorNoteName"));
  QFont big = nameLabel_->font();
  big.setPointSizeF(24);
  big.setBold(true);
  nameLabel_->setFont(big);
  deviationLabel_ = new QLabel(sheet_);
  deviationLabel_->setObjectName(QStringLiteral("inspectorDeviation"));
  nameRow->addWidget(nameLabel_);
  nameRow->addWidget(deviationLabel_);
  nameRow->addStretch();
  left->addLayout(nameRow);
  xrayLabel_ = new QLabel(sheet_);
  xrayLabel_->setObjectName(QStringLiteral("inspectorXray"));
  forensicLabel_ = new QLabel(sheet_);
  forensicLabel_->setObjectName(QStringLiteral("inspectorForensics"));
  left->addWidget(xrayLabel_);
  left->addWidget(forensicLabel_);
  header->addLayout(left, 1);
  auto* right = new QVBoxLayout;
  revertButton_ = new QPushButton(QStringLiteral("Revert Pitch"), sheet_);
  revertButton_->setObjectName(QStringLiteral("inspectorRevert"));
  revertButton_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 6px;"
                                              " padding: 4px 10px; background: transparent; }")
                                   .arg(palette::kRedAccent.name()));
  snapButton_ = new QPushButton(QStringLiteral("Snap to Scale"), sheet_);
  snapButton_->setObjectName(QStringLiteral("inspectorSnap"));
  right->addWidget(revertButton_);
  right->addWidget(snapButton_);
  header->addLayout(right);
  column->addLayout(header);

  // Micro tuning.
  column->addWidget(caption(QStringLiteral("Micro Tuning (Cents)"), sheet_));
  centsLine_ = new QLabel(sheet_);
  centsLine_->setObjectName(QStringLiteral("inspectorCentsLine"));
  column->addWidget(centsLine_);
  auto* centsRow = new QHBoxLayout;
  centsRow->addWidget(new QLabel(QStringLiteral("-100"), sheet_));
  centsSlider_ = slider(-100, 100, sheet_, QStringLiteral("inspectorCentsSlider"));
  centsRow->addWidget(centsSlider_, 1);
  centsRow->addWidget(new QLabel(QStringLiteral("+100"), sheet_));
  centsValue_ = new QLabel(sheet_);
  centsValue_->setObjectName(QStringLiteral("inspectorCentsValue"));
  centsValue_->setMinimumWidth(48);
  centsRow->addWidget(centsValue_);
  column->addLayout(centsRow);

  // The label and slider are passed as references to member pointers, so the row fills in the
  // members used later by refresh() and the connections. The name gets a suffix for each:
  // inspectorVibrato yields inspectorVibratoValue and inspectorVibratoSlider.
  auto addScaleRow = [&](const QString& title, QLabel*& value, QSlider*& s, int min, int max, const QString& name) {
    auto* row = new QHBoxLayout;
    row->addWidget(caption(title, sheet_));
    row->addStretch();
    value = new QLabel(sheet_);
    value->setObjectName(name + QStringLiteral("Value"));
    row->addWidget(value);
    column->addLayout(row);
    s = slider(min, max, sheet_, name + QStringLiteral("Slider"));
    column->addWidget(s);
  };
  addScaleRow(QStringLiteral("Vibrato Width"), vibratoValue_, vibratoSlider_, 0, 200,
              QStringLiteral("inspectorVibrato"));
  addScaleRow(QStringLiteral("Pitch Drift"), driftValue_, driftSlider_, 0, 200, QStringLiteral("inspectorDrift"));
  // The range stands for ratios from 0.5 to 2.0; unlike the two scales above, it can't reach zero.
  addScaleRow(QStringLiteral("Time Stretch / Warp"), stretchValue_, stretchSlider_, 50, 200,
              QStringLiteral("inspectorStretch"));

  // Bottom row.
  auto* bottom = new QHBoxLayout;
  muteButton_ = new QToolButton(sheet_);
  muteButton_->setObjectName(QStringLiteral("inspectorMute"));
  muteButton_->setCheckable(true);
  deleteButton_ = new QToolButton(sheet_);
  deleteButton_->setObjectName(QStringLiteral("inspectorDelete"));
  deleteButton_->setCheckable(true);
  deleteButton_->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), sheet_);
  cancelButton_->setObjectName(QStringLiteral("inspectorCancel"));
  saveButton_ = new QPushButton(QStringLiteral("Save Changes"), sheet_);
  saveButton_->setObjectName(QStringLiteral("inspectorSave"));
  saveButton_->setDefault(true);
  bottom->addWidget(muteButton_);
  bottom->addWidget(deleteButton_);
  bottom->addStretch();
  bottom->addWidget(cancelButton_);
  bottom->addWidget(saveButton_);
  column->addLayout(bottom);

  // Set before the signals are connected, so loading doesn't write rounded or clamped values back
  // into working_. A stored vibrato scale of 2.5 puts the slider at its end, 200, yet stays 2.5
  // and is saved as such unless the slider is moved.
  centsSlider_->setValue(working_.newCents);
  vibratoSlider_->setValue(sliderFromScale(working_.vibratoScale));
  driftSlider_->setValue(sliderFromScale(working_.driftScale));
  stretchSlider_->setValue(sliderFromScale(working_.timeRatio));

  connect(centsSlider_, &QSlider::valueChanged, this, [this](int v) {
    working_.newCents = v;
    refresh();
  });
  connect(vibratoSlider_, &QSlider::valueChanged, this, [this](int v) {
    working_.vibratoScale = v / 100.0;
    refresh();
  });
  connect(driftSlider_, &QSlider::valueChanged, this, [this](int v) {
    working_.driftScale = v / 100.0;
    refresh();
  });
  connect(stretchSlider_, &QSlider::valueChanged, this, [this](int v) {
    working_.timeRatio = v / 100.0;
    refresh();
  });
  connect(snapButton_, &QPushButton::clicked, this, [this] {
    const Json* note = record();
    if (!note) return;
    // Cancels the average deviation: a mean of +23.4 cents gives a new shift of -23. The shift is
    // replaced, not added to, and remains pending until it is saved.
    working_.newCents = -static_cast<int>(roundHalfAway(measuredDeviationCents(*note)));
    refresh();
  });
  // The click has already flipped the button's own checked state; refresh() then sets it from
  // working_, which is the value that counts. setChecked() doesn't emit clicked, so this can't
  // loop.
  connect(muteButton_, &QToolButton::clicked, this, [this] {
    working_.isMuted = !working_.isMuted;
    refresh();
  });
  connect(deleteButton_, &QToolButton::clicked, this, [this] {
    working_.isDeleted = !working_.isDeleted;
    refresh();
  });
  connect(revertButton_, &QPushButton::clicked, this, &NoteInspector::revertPitch);
  connect(cancelButton_, &QPushButton::clicked, this, &NoteInspector::closeSheet);
  connect(saveButton_, &QPushButton::clicked, this, &NoteInspector::save);
}

// Called after each change to working_ by the controls. Name, deviation and X-Ray lines come from
// the stored record, the remaining values mostly from working_. If the record is gone, the display
// is left as it was.
void NoteInspector::refresh() {
  const Json* note = record();
  if (!note) return;
  const NoteView v(*note);
  nameLabel_->setText(noteName(*note));
  const double c = measuredDeviationCents(*note);
  deviationLabel_->setText(c >= 0 ? QStringLiteral("+%1¢").arg(oneDecimal(c))
                                  : QStringLiteral("%1¢").arg(oneDecimal(c)));
  setTextColor(deviationLabel_, deviationColor(c));

  const auto contourIt = note->find(note_keys::kContour);
  // Three cases follow: no contour list means the analysis is pending or off, an empty list hides
  // the line, and a filled one shows the average. The forensic label is hidden beforehand so that
  // text from an earlier pass can't linger.
  const bool hasContourList = contourIt != note->end() && contourIt->is_array();
  forensicLabel_->hide();
  if (!hasContourList) {
    xrayLabel_->setText(state_.isXrayMode ? QStringLiteral("X-Ray: processing...")
                                          : QStringLiteral("X-Ray not enabled"));
    setTextColor(xrayLabel_, palette::withOpacity(palette::kWhite, 54));
    xrayLabel_->show();
  } else if (contourIt->empty()) {
    xrayLabel_->hide();
  } else {
    const std::vector<double> contour = v.contour();
    // Averages absolute values, unlike the signed mean in the header. A contour of 20 and -20
    // shows a deviation of 0 but a drift of 20, which is above 15 and so red.
    double drift = 0.0;
    for (double x : contour) drift += std::abs(x);
    drift /= static_cast<double>(contour.size());
    xrayLabel_->setText(QStringLiteral("X-Ray avg drift: %1¢").arg(oneDecimal(drift)));
    setTextColor(xrayLabel_, drift > 15.0 ? palette::kRedAccent : palette::kTealAccent);
    xrayLabel_->show();
    // Needed because a note without analysis carries probability 0.0 here, which would otherwise
    // read as natural. Values from 0.3 to 0.85, both included, show no verdict.
    if (v.isAnalyzed()) {
      if (working_.tuningProbability > 0.85) {
        forensicLabel_->setText(QStringLiteral("Mechanical Tuning Detected"));
        setTextColor(forensicLabel_, palette::kRedAccent);
        forensicLabel_->show();
      } else if (working_.tuningProbability < 0.3) {
        forensicLabel_->setText(QStringLiteral("Natural Human Wobble"));
        setTextColor(forensicLabel_, palette::kTealAccent);
        forensicLabel_->show();
      }
    }
  }

  // Depends on the stored pitch changes, so moving the cents slider alone doesn't bring the button
  // up.
  revertButton_->setVisible(v.semitoneShift() != 0.0 || working_.originalCents != 0);
  centsLine_->setText(QStringLiteral("Original: %1¢  |  New: %2¢")
                          .arg(signedCents(working_.originalCents), signedCents(working_.newCents)));
  setTextColor(centsLine_, palette::withOpacity(palette::kWhite, 70));
  centsValue_->setText(signedCents(working_.newCents) + QStringLiteral("¢"));
  // Brings the slider along after a snap. Signals are blocked because the slider clamps to its
  // range: for -130 it would stop at -100 and report that back, overwriting newCents.
  if (centsSlider_->value() != working_.newCents) {
    const QSignalBlocker block(centsSlider_);
    centsSlider_->setValue(working_.newCents);
  }
  vibratoValue_->setText(percent(working_.vibratoScale));
  // The exact comparison works for the slider, since position 0 divided by 100 is exactly 0.0.
  driftValue_->setText(working_.driftScale == 0.0 ? QStringLiteral("Flattened") : percent(working_.driftScale));
  stretchValue_->setText(percent(working_.timeRatio));

  muteButton_->setChecked(working_.isMuted);
  muteButton_->setToolTip(working_.isMuted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  muteButton_->setIcon(style()->standardIcon(working_.isMuted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
  deleteButton_->setChecked(working_.isDeleted);
  deleteButton_->setToolTip(working_.isDeleted ? QStringLiteral("Restore") : QStringLiteral("Delete"));
}

// Runs at opening and whenever the window is resized. In a 1000 by 700 window with a preferred
// height of 420, the sheet is 640 wide at x = 180, y = 280; in a smaller window it shrinks to fit.
void NoteInspector::placeSheet() {
  setGeometry(parentWidget()->rect());
  const int w = std::min(width(), kMaxSheetWidthPx);
  const int h = std::min(height(), sheet_->sizeHint().height());
  sheet_->setGeometry((width() - w) / 2, height() - h, w, h);
}

void NoteInspector::save() {
  // If the note has disappeared, the sheet closes before a snapshot is taken, so no empty undo
  // step is left behind.
  if (!record()) return closeSheet();
  state_.registerUndoSnapshot();
  // Looked up after the snapshot: the snapshot now shares the stem's list,
  // and the record to change is in the project's own copy.
  if (Json* note = editRecord()) {
    (*note)[note_keys::kCentsShift] = working_.newCents;
    (*note)[note_keys::kVibratoScale] = working_.vibratoScale;
    (*note)[note_keys::kDriftScale] = working_.driftScale;
    (*note)[note_keys::kTimeRatio] = working_.timeRatio;
    (*note)[note_keys::kIsMuted] = working_.isMuted;
    (*note)[note_keys::kIsDeleted] = working_.isDeleted;
  }
  state_.notifyChanged();
  closeSheet();
}

// Acts at once on the stored note, without waiting for Save. Just the two pitch fields are reset;
// pending changes to vibrato, drift, timing, mute or delete are dropped as the sheet closes.
void NoteInspector::revertPitch() {
  if (!record()) return closeSheet();
  state_.registerUndoSnapshot();
  if (Json* note = editRecord()) {
    (*note)[note_keys::kSemitoneShift] = 0;
    (*note)[note_keys::kCentsShift] = 0;
  }
  state_.notifyChanged();
  closeSheet();
}

void NoteInspector::dismiss() { closeSheet(); }

void NoteInspector::closeSheet() {
  // Deletion after close() is deferred, so a second request can still arrive; the flag makes it do
  // nothing.
  if (closing_) return;
  closing_ = true;
  // Stops window resizes from placing a sheet that is already on its way out.
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  close();
}

void NoteInspector::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // the scrim: black at 54 %
}

void NoteInspector::mousePressEvent(QMouseEvent* event) {
  // A press on the scrim dismisses the sheet; the sheet's own area keeps it.
  if (!sheet_->geometry().contains(event->position().toPoint())) closeSheet();
}

void NoteInspector::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    closeSheet();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool NoteInspector::eventFilter(QObject* watched, QEvent* event) {
  // The overlay isn't in a layout, so it has to follow the window's size itself. The event then
  // continues to the window as usual.
  if (watched == parentWidget() && event->type() == QEvent::Resize) placeSheet();
  return QWidget::eventFilter(watched, event);
}

}  // namespace tonvik::timeline
