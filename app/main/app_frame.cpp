/*
 * Keeps a stack of full-window pages over one root screen and sets the application-wide look and
 * drag scrolling. The root sits at index 0 and the page with the highest index is the one shown;
 * pushing, removing and changing the root each restore that order. A widget inside the frame can
 * find it through of() and open a page with pushPage().
 */
#include "main/app_frame.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScroller>
#include <QStackedWidget>
#include <QStyleFactory>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tonvik {
namespace {

// Grabs the left-button scroll gesture for every scroll area as it is first
// shown; editable text keeps its mouse selection.
class DragScrollEnabler : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Installed on the application, so it sees the events of every widget; it only watches, and
  // passes each event on through the base class.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* area = qobject_cast<QAbstractScrollArea*>(watched); area && !area->property("tonvikDrag").isValid()) {
        // The property marks the area as handled, so showing it again does not grab the gesture
        // twice. Whether a text is editable is therefore judged once, at its first show.
        area->setProperty("tonvikDrag", true);
        if (!isEditableText(area)) QScroller::grabGesture(area->viewport(), QScroller::LeftMouseButtonGesture);
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  static bool isEditableText(QAbstractScrollArea* area) {
    if (auto* te = qobject_cast<QTextEdit*>(area)) return !te->isReadOnly();
    if (auto* pe = qobject_cast<QPlainTextEdit*>(area)) return !pe->isReadOnly();
    return false;
  }
};

}  // namespace

AppFrame::AppFrame(QWidget* parent) : QWidget(parent), stack_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("AppFrame"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(stack_);
  // Child widgets without a locale of their own inherit this one.
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  // A page that goes away uncovers the one below it.
  connect(stack_, &QStackedWidget::widgetRemoved, this, [this] {
    // With the root and two pages, removing the upper page leaves a count of 2 and shows index 1.
    // An empty stack has no index to select.
    if (stack_->count() > 0) stack_->setCurrentIndex(stack_->count() - 1);
  });
}

AppFrame* AppFrame::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (auto* frame = qobject_cast<AppFrame*>(w)) return frame;
  return nullptr;
}

void AppFrame::pushPage(QWidget* page) {
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  page->setFocus(Qt::OtherFocusReason);
}

void AppFrame::popToRoot() {
  // Runs from the top down because a removal shifts the indices above it, while those still to be
  // visited keep their place.
  for (int i = stack_->count() - 1; i >= 0; --i) {
    QWidget* w = stack_->widget(i);
    if (w == root_) continue;
    stack_->removeWidget(w);
    // Deferred, so that a page may call this from one of its own handlers.
    w->deleteLater();
  }
  if (root_) stack_->setCurrentWidget(root_);
}

// Null when the stack is empty or holds nothing above the root.
QWidget* AppFrame::topPage() const {
  QWidget* top = stack_->count() > 0 ? stack_->widget(stack_->count() - 1) : nullptr;
  return top == root_ ? nullptr : top;
}

void AppFrame::setRootScreen(QWidget* screen) {
  if (root_) {
    stack_->removeWidget(root_);
    root_->deleteLater();
  }
  root_ = screen;
  // Inserting at 0 puts the new root beneath pages that are already open, and selecting the last
  // index keeps the topmost of them in view.
  stack_->insertWidget(0, screen);
  stack_->setCurrentIndex(stack_->count() - 1);
}

void AppFrame::applyTheme(QApplication& app) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor surface(0x12, 0x12, 0x12);
  const QColor raised(0x1E, 0x1E, 0x1E);
  const QColor text(0xE6, 0xE6, 0xE6);
  const QColor disabled(0x77, 0x77, 0x77);
  const QColor primary(0x90, 0xCA, 0xF9);  // the dark theme's primary tint
  p.setColor(QPalette::Window, surface);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, raised);
  p.setColor(QPalette::AlternateBase, surface);
  p.setColor(QPalette::ToolTipBase, raised);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, raised);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, primary);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, Qt::black);
  p.setColor(QPalette::PlaceholderText, disabled);
  // Must follow the calls above: setColor without a group sets the role for all groups, and would
  // overwrite these disabled colours.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  app.setPalette(p);
}

void AppFrame::enableDragScrolling(QApplication& app) {
  // Keeps it to one filter per process; later calls return at once. The application owns the
  // filter.
  static DragScrollEnabler* enabler = nullptr;
  if (enabler) return;
  enabler = new DragScrollEnabler(&app);
  app.installEventFilter(enabler);
}

}  // namespace tonvik
