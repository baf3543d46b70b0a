#pragma once
// The meter bridge above the timeline: a scrolling row of stem chips that
// select the stem being edited, each with its mute, solo and level meter,
// and, when switched on in the main menu, nudge buttons for the stem's start.
// A long press (or the chip's context menu) offers to hide the track.
#include <QFrame>
#include <QString>
#include <QTimer>
#include <map>
#include <vector>

class QAction;
class QHBoxLayout;
class QLabel;
class QToolButton;

namespace tonvik {

class TonvikDAWState;

namespace mixer {

class ChannelVuMeter;

class StemChip : public QFrame {
  Q_OBJECT
 public:
  StemChip(TonvikDAWState& state, QString stem, QWidget* parent = nullptr);
  void refresh();

  const QString& stem() const { return stem_; }
  // The chip's face: a click selects the stem, a long press asks to hide it.
  QToolButton* selectButton() const { return select_; }
  QToolButton* muteButton() const { return mute_; }
  QToolButton* soloButton() const { return solo_; }
  ChannelVuMeter* meter() const { return meter_; }
  QWidget* nudgeRow() const { return nudgeRow_; }
  QToolButton* nudgeMinus() const { return minus_; }
  QToolButton* nudgePlus() const { return plus_; }
  QLabel* offsetLabel() const { return offset_; }
  // "Hide Track" of the chip's context menu.
  QAction* hideAction() const { return hideAction_; }

 private:
  void askToHide();

  TonvikDAWState& state_;
  QString stem_;
  QToolButton* select_ = nullptr;
  QToolButton* mute_ = nullptr;
  QToolButton* solo_ = nullptr;
  ChannelVuMeter* meter_ = nullptr;
  QWidget* nudgeRow_ = nullptr;
  QToolButton* minus_ = nullptr;
  QToolButton* plus_ = nullptr;
  QLabel* offset_ = nullptr;
  QAction* hideAction_ = nullptr;
  QTimer longPress_;
  bool longPressed_ = false;
};

class MeterBridge : public QWidget {
  Q_OBJECT
 public:
  explicit MeterBridge(TonvikDAWState& state, QWidget* parent = nullptr);
  // Rebuilds the chips when the stems or their order changed, else brings
  // each chip up to date.
  void refresh();
  StemChip* chip(const QString& stem) const;
  std::vector<QString> chipOrder() const { return order_; }

 private:
  TonvikDAWState& state_;
  QHBoxLayout* row_ = nullptr;
  std::vector<QString> order_;
  std::map<QString, StemChip*> chips_;
};

}  // namespace mixer
}  // namespace tonvik
