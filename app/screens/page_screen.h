#pragma once
// A page opened over the workstation (account, feedback, about, dashboard): a
// title bar with a back arrow and room for actions, and the page's body
// below. The page does not know where it is shown; whoever opened it closes
// it on `closeRequested`.
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace tonvik {

class PageScreen : public QWidget {
  Q_OBJECT
 public:
  PageScreen(const QString& title, QWidget* parent = nullptr);

  QLabel* titleLabel() const { return title_; }
  QToolButton* backButton() const { return back_; }

 signals:
  void closeRequested();

 protected:
  // The bar's colours (the dashboard's is dark red).
  void setBarStyle(const QString& background, const QString& ink);
  // Adds a button at the right end of the title bar.
  QToolButton* addBarAction(const QString& symbol, const QString& tooltip);
  // The turning indicator a page shows while it waits for its data.
  QProgressBar* busyIndicator(const QString& objectName);
  // Where the page's content goes, under the bar.
  QVBoxLayout* body() const { return body_; }

 private:
  QWidget* bar_;
  QHBoxLayout* barRow_;
  QLabel* title_;
  QToolButton* back_;
  QVBoxLayout* body_;
};

}  // namespace tonvik
