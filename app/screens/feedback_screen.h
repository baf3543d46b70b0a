#pragma once
// "Community Feedback": everybody's bug reports and feature requests with
// their status and up-votes, newest first, read and written straight through
// the backend client ("feedback_posts", "feedback_votes"). A vote shows at
// once and is undone by a reload when the backend refuses it; failures reach
// the console only.
#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include "core/json.h"
#include "screens/page_screen.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tonvik {

class BackendClient;
class FeedbackScreen;

// "Submit Feedback": category, title, description; "Submit" waits for the
// insert and the dialog stays with its contents when it fails.
class AddPostDialog : public QDialog {
  Q_OBJECT
 public:
  AddPostDialog(FeedbackScreen* board, BackendClient* client);

  QComboBox* categoryBox() const { return category_; }
  QLineEdit* titleField() const { return title_; }
  QPlainTextEdit* descriptionField() const { return description_; }
  QPushButton* submitButton() const { return submit_; }
  bool isSubmitting() const { return isSubmitting_; }
  QString category() const;

 private:
  QCoro::Task<> submit();
  void setSubmitting(bool on);

  QPointer<FeedbackScreen> board_;
  QPointer<BackendClient> client_;
  QComboBox* category_;
  QLineEdit* title_;
  QPlainTextEdit* description_;
  QPushButton* submit_;
  QProgressBar* spinner_;
  bool isSubmitting_ = false;
};

class FeedbackScreen : public PageScreen {
  Q_OBJECT
 public:
  FeedbackScreen(BackendClient* client, QWidget* parent = nullptr);

  const Json& posts() const { return posts_; }
  bool isLoading() const { return isLoading_; }

  QCoro::Task<> fetchFeedbackBoard();
  QCoro::Task<> toggleVote(QString postId, bool hasVoted);
  AddPostDialog* showAddPostDialog();

  QPushButton* newPostButton() const { return newPost_; }
  // The card of the post with this id; none while it is not shown.
  QWidget* card(const QString& postId) const;
  // The text of the status chip a post shows; empty for "open" (no chip).
  static QString statusChipText(const QString& status);
  // "BUG" for "bug", "FEATURE" for anything else.
  static QString categoryChipText(const QString& category);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void redraw();
  QWidget* buildCard(const Json& post, QWidget* parent);
  bool hasVoted(const Json& post) const;

  QPointer<BackendClient> client_;
  Json posts_ = Json::array();
  bool isLoading_ = true;
  QProgressBar* progress_;
  QLabel* empty_;
  QScrollArea* list_;
  QWidget* cards_ = nullptr;
  QPushButton* newPost_;
};

}  // namespace tonvik
