#pragma once
// Inspection mode's help overlay. A TonvikHelpTarget attaches to one control
// of the workstation (a button, a slider, a whole bar) without touching its
// layout: while the state's `isHelpMode` is on, the control is outlined and a
// click (left or right) on it, or on anything inside it, opens the help sheet
// of its topic instead of acting. With the mode off the control is left
// exactly as it is.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "ui/bottom_sheet.h"

namespace tonvik {

class TonvikDAWStateBase;

struct HelpTopic {
  QString title;
  QString description;
  QString tapAction;
  QString relatedState;
};

// Every documented control's topic, in the order the screen shows them.
const std::vector<HelpTopic>& helpTopics();
// The topic with this title; an empty topic (titled as asked) when unknown.
HelpTopic helpTopic(const QString& title);

class TonvikHelpTarget : public QObject {
  Q_OBJECT
 public:
  // Owned by `control`. The state must outlive the control.
  TonvikHelpTarget(QWidget* control, HelpTopic topic, const TonvikDAWStateBase& state);
  ~TonvikHelpTarget() override;
  // What a left click on the control does in inspection mode: open the help
  // (every control), or still act, leaving the help to a right click or a
  // long press (the main menu, which holds the switch that ends the mode).
  enum class ClickInInspection { opensHelp, acts };
  static TonvikHelpTarget* attach(QWidget* control, const QString& topicTitle, const TonvikDAWStateBase& state,
                                  ClickInInspection click = ClickInInspection::opensHelp);
  // The target a control (or the nearest wrapped ancestor) carries; none when unwrapped.
  static TonvikHelpTarget* of(QWidget* widget);

  const HelpTopic& topic() const { return topic_; }
  QWidget* control() const { return control_; }
  bool isOutlined() const;
  // Opens the topic's sheet over the control's window.
  QWidget* showHelpModal();
  // One section of the sheet: a small bold heading in `colour` above `text`.
  static QWidget* infoSection(const QString& heading, const QString& text, const QColor& colour, QWidget* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QWidget* widget);
  void syncMode();
  bool ownsEventsOf(QObject* watched) const;

  QPointer<QWidget> control_;
  HelpTopic topic_;
  const TonvikDAWStateBase& state_;
  QPointer<QWidget> outline_;
  QTimer longPress_;
  QPointer<QWidget> pressedWidget_;
  QPoint pressStartGlobal_;
  bool helpMode_ = false;
  bool clicksAct_ = false;
  bool sendingRelease_ = false;  // our own release to the pressed widget passes untouched
  bool swallowRelease_ = false;  // the user's release after a long press opened the help
};

// The sheet rising from the bottom of `host` with the topic's title, a close
// button and its three sections; a click outside the panel closes it too.
class HelpSheet : public BottomSheet {
  Q_OBJECT
 public:
  HelpSheet(const HelpTopic& topic, QWidget* host);
  QWidget* panel() const { return panel_; }

 protected:
  QRect panelGeometry() const override;

 private:
  QWidget* panel_;
};

}  // namespace tonvik
