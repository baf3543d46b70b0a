#pragma once
// One mixer strip (label, meter, plug-in slots, mute and solo, fader, pan) in
// the docked mixer, the studio mixer sheet or the drum group, and the drum
// group itself: a "DRUM BUS" strip that works as a VCA over the five pieces,
// whose strips show while the group is expanded.
#include <QColor>
#include <QFrame>
#include <QString>
#include <array>

#include "daw/mixer_operations.h"

class QLabel;
class QSlider;
class QToolButton;

namespace tonvik {

class TonvikDAWState;

namespace mixer {

class ChannelVuMeter;
class PluginSlot;

enum class StripForm { docked, studio, drum };

// The flat text buttons of strips and chips (mute, solo, nudge, expand).
QToolButton* stripButton(const QString& text, const QString& tooltip, QSize size, QWidget* parent);

struct StripSpec {
  QString channel;
  QString label;
  QColor accent;
  StripForm form = StripForm::docked;
  MixerOperations::StripKind kind = MixerOperations::StripKind::channel;
  QString icon;  // the drum group's header symbol
};

class ChannelStrip : public QFrame {
  Q_OBJECT
 public:
  ChannelStrip(TonvikDAWState& state, StripSpec spec, QWidget* parent = nullptr);

  const StripSpec& spec() const { return spec_; }
  // Brings every control to the channel's record without acting on it.
  void refresh();

  ChannelVuMeter* meter() const { return meter_; }
  QSlider* fader() const { return fader_; }
  QSlider* panSlider() const { return pan_; }
  QLabel* volumeLabel() const { return volumeText_; }
  QLabel* panLabel() const { return panText_; }
  QToolButton* muteButton() const { return mute_; }
  QToolButton* soloButton() const { return solo_; }
  QToolButton* expandButton() const { return expand_; }
  PluginSlot* slot(int index) const { return slots_[static_cast<std::size_t>(index - 1)]; }  // 1..4

  static constexpr int kFaderSteps = 1500;  // 0..1.5 in thousandths
  static constexpr int kPanSteps = 1000;    // -1..1 in thousandths

 signals:
  void expandToggled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isDrum() const { return spec_.form == StripForm::drum; }
  bool isMaster() const { return spec_.kind == MixerOperations::StripKind::master; }
  bool isBus() const { return spec_.kind == MixerOperations::StripKind::drumBus; }
  bool showsPan() const;
  void faderMoved(int position);
  void faderReset();
  void panMoved(int position);
  void panReset();
  void slotChosen(int slot, const QString& plugin);
  MixerOperations::PanScope panScope() const;

  TonvikDAWState& state_;
  StripSpec spec_;
  QLabel* label_ = nullptr;
  ChannelVuMeter* meter_ = nullptr;
  std::array<PluginSlot*, 4> slots_{};
  QToolButton* mute_ = nullptr;
  QToolButton* solo_ = nullptr;
  QToolButton* expand_ = nullptr;
  QSlider* fader_ = nullptr;
  QLabel* volumeText_ = nullptr;
  QSlider* pan_ = nullptr;
  QLabel* panText_ = nullptr;
};

class DrumSubmixerGroupWidget : public QWidget {
  Q_OBJECT
 public:
  explicit DrumSubmixerGroupWidget(TonvikDAWState& state, QWidget* parent = nullptr);

  bool isExpanded() const { return isExpanded_; }
  void setExpanded(bool expanded);
  void refresh();
  ChannelStrip* bus() const { return bus_; }
  ChannelStrip* piece(const QString& key) const;

  struct Piece {
    QString key;
    QString label;
    QColor colour;
    QString icon;
  };
  static const std::vector<Piece>& drumPieces();

 private:
  TonvikDAWState& state_;
  bool isExpanded_ = false;
  ChannelStrip* bus_ = nullptr;
  std::vector<ChannelStrip*> pieces_;
};

}  // namespace mixer
}  // namespace tonvik
