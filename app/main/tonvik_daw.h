#pragma once
// The workstation screen the session gate shows a signed-in user: application
// bar (brand, status line, main menu), tool strip with the meter bridge, zoom
// row, minimap, transport row with the ruler, the canvas between the vertical
// zoom and the side bar's marker, loop, trim and history tools, and the
// notices. Every control is brought up to date from the state on each
// coalesced redraw; nothing is rebuilt that did not change. The screen owns
// the workstation state for as long as it is shown, so every sign-in starts a
// fresh project.
#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAction;
class QHBoxLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace tonvik {

class BackendClient;
class NoticeBar;
class TonvikDAWState;
namespace mixer {
class BouncingEqIndicator;
class MeterBridge;
class MixerPanel;
class StudioMixerSheet;
}  // namespace mixer
namespace pedagogy {
class LiveModeSwitch;
}  // namespace pedagogy
namespace timeline {
class MacroMinimapWidget;
class TimelineCanvasWidget;
class TimelineRulerWidget;
}  // namespace timeline

class TonvikDAW : public QWidget {
  Q_OBJECT
 public:
  explicit TonvikDAW(BackendClient* client, QWidget* parent = nullptr);
  ~TonvikDAW() override;

  TonvikDAWState& state() { return *state_; }
  timeline::TimelineCanvasWidget* canvas() const { return canvas_; }
  timeline::MacroMinimapWidget* minimap() const { return minimap_; }
  timeline::TimelineRulerWidget* ruler() const { return ruler_; }
  NoticeBar* notices() const { return notices_; }
  mixer::MixerPanel* dockedMixer() const { return dockedMixer_; }
  mixer::MeterBridge* meterBridge() const { return stemChips_; }
  // The studio mixer sheet while it is open.
  mixer::StudioMixerSheet* studioMixer() const;
  // Opens the studio mixer over the screen (the tool button on narrow windows).
  void showStudioMixer();
  // The launch animation's layer over the whole screen; none once it is gone.
  QWidget* launchLayer() const { return launchLayer_; }
  QMenu* mainMenu() const { return mainMenu_; }
  // The main menu's entry with this value ("new_project", "logout", …).
  QAction* menuEntry(const QString& value) const;
  // A control of the screen by its tooltip text ("Add Marker", "Undo", …).
  QToolButton* control(const QString& tooltip) const;

  // Runs the main menu's entry `value`.
  void handleMenuSelection(const QString& value);
  // Every notice of the workstation: orange on black for a while, or in the
  // preview style (white on deep purple) with "Ok" starting playback.
  void showSaveConfirmation(const QString& message, bool isPreview = false);

  // Opens a page over the workstation (in the application frame when there is
  // one); it closes on its back arrow and goes with the workstation.
  void openPage(QWidget* page);
  // The page opened last while it is open.
  QWidget* openedPage() const { return openedPage_; }

  // Entries whose operations are not part of this build yet stay disabled;
  // the operations that exist register here ("load", "save_as", …).
  void setMenuOperation(const QString& value, std::function<void()> run);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Start-up in order: life-cycle events, the launch animation, the ruler
  // kept in step with the canvas, the drum pieces' meter levels, the restore
  // of the last session's autosave.
  void initState();
  void startLaunchAnimation();
  void endLaunchAnimation();
  void buildMainMenu();
  QWidget* buildToolGroup();
  QWidget* buildSideBar();
  QWidget* buildMeterBridge();
  void refresh();
  void refreshMenu();
  void refreshStatus();
  void refreshMeterBridge();
  void refreshMarkerMenus();
  void updateTitle();
  // Landscape when the window is wider than tall: bar heights, the logo, where
  // the status line and the tool group sit, the side bar's width.
  void applyOrientation(bool landscape);
  // Lines the ruler and the minimap up with the roll's left and right edges.
  void alignTimeStrips();
  static constexpr int kZoomYSliderWidthPx = 24;
  static constexpr int kPlayButtonWidthPx = 46;
  // The account, feedback, about and administrator pages, and the help
  // topics of the screen's documented controls.
  void installPagesAndHelp();
  QCoro::Task<> setSynthLayer(bool on);
  QCoro::Task<> signOut();

  BackendClient* client_;
  std::unique_ptr<TonvikDAWState> state_;
  std::map<QString, QAction*> menuEntries_;
  std::map<QString, std::function<void()>> operations_;

  QLabel* logo_ = nullptr;
  QLabel* brandText_ = nullptr;
  QHBoxLayout* appBarRow_ = nullptr;
  QWidget* statusLine_ = nullptr;
  QWidget* portraitStatusBar_ = nullptr;
  QHBoxLayout* toolStripRow_ = nullptr;
  QWidget* toolGroup_ = nullptr;
  QWidget* toolSeparator_ = nullptr;
  QScrollArea* portraitToolBar_ = nullptr;
  QWidget* sideBar_ = nullptr;
  QWidget* sideBarGap_ = nullptr;
  QHBoxLayout* minimapRow_ = nullptr;
  std::optional<bool> orientation_;
  QLabel* statusFile_ = nullptr;
  QLabel* statusProject_ = nullptr;
  QProgressBar* statusProgress_ = nullptr;
  mixer::BouncingEqIndicator* statusActivity_ = nullptr;
  QLabel* statusMessage_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QMenu* mainMenu_ = nullptr;

  QToolButton* studioMixerButton_ = nullptr;
  QToolButton* cutButton_ = nullptr;
  QToolButton* dragModeButton_ = nullptr;
  QToolButton* previewButton_ = nullptr;
  QToolButton* xrayButton_ = nullptr;
  QToolButton* dualButton_ = nullptr;
  QToolButton* aiButton_ = nullptr;
  QWidget* meterBridge_ = nullptr;
  mixer::MeterBridge* stemChips_ = nullptr;
  QToolButton* synthChip_ = nullptr;

  QSlider* zoomXSlider_ = nullptr;
  QSlider* zoomYSlider_ = nullptr;
  timeline::MacroMinimapWidget* minimap_ = nullptr;
  QToolButton* playButton_ = nullptr;
  QScrollArea* rulerView_ = nullptr;
  timeline::TimelineRulerWidget* ruler_ = nullptr;
  QStackedWidget* canvasArea_ = nullptr;
  timeline::TimelineCanvasWidget* canvas_ = nullptr;
  QWidget* generatePage_ = nullptr;
  QPushButton* generateButton_ = nullptr;
  QWidget* dualLegend_ = nullptr;
  QLabel* dualLabel1_ = nullptr;
  QLabel* dualLabel2_ = nullptr;

  QToolButton* addMarkerButton_ = nullptr;
  QToolButton* gotoMarkerButton_ = nullptr;
  QToolButton* loopRegionButton_ = nullptr;
  QToolButton* toggleLoopButton_ = nullptr;
  QToolButton* undoButton_ = nullptr;
  QToolButton* redoButton_ = nullptr;
  mixer::MixerPanel* dockedMixer_ = nullptr;
  QPointer<mixer::StudioMixerSheet> studioSheet_;
  NoticeBar* notices_ = nullptr;
  QPointer<QWidget> launchLayer_;
  pedagogy::LiveModeSwitch* liveMode_ = nullptr;
  QPointer<QWidget> openedPage_;
};

}  // namespace tonvik
