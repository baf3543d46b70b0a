#pragma once
// "About / FAQ": a text the operators keep in the backend's "app_content"
// table under a key, so it changes without a new build. Fetched each time the
// page is built; a progress indicator until it arrives.
#include <QCoroTask>

#include "screens/page_screen.h"

class QLabel;
class QProgressBar;
class QScrollArea;

namespace tonvik {

class AboutInfoScreen : public PageScreen {
  Q_OBJECT
 public:
  AboutInfoScreen(QString contentKey, QString title, QWidget* parent = nullptr);

  QProgressBar* progress() const { return progress_; }
  QLabel* text() const { return text_; }
  bool isLoading() const;

 private:
  QCoro::Task<> load();

  QString contentKey_;
  QWidget* waiting_ = nullptr;
  QProgressBar* progress_;
  QScrollArea* scroll_;
  QLabel* text_;
};

}  // namespace tonvik
