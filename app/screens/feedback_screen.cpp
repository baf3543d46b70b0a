/*
 * Shows the posts of a feedback board as cards, lets the signed-in user vote on them and opens a
 * dialog for adding one. posts_ is the single source for the display: fetchFeedbackBoard replaces
 * it, toggleVote edits it in place, and redraw rebuilds the cards from it. Card clicks go back
 * into toggleVote, and a saved post makes the dialog ask the board to fetch again. The coroutines
 * hold QPointers, because the screen or dialog may be destroyed while a request is running, and
 * test them before touching members.
 */
#include "screens/feedback_screen.h"

#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "services/backend_client.h"

namespace tonvik {

namespace {

const QString kPosts = QStringLiteral("feedback_posts");
const QString kVotes = QStringLiteral("feedback_votes");
constexpr const char* kBlueAccent = "#448AFF";

// Plain text format keeps a label taken from backend data, such as an unknown status, from being
// read as markup.
QLabel* chip(const QString& text, const QString& ink, const QString& background, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 6px; "
                                  "font-size: 10px; font-weight: bold;")
                       .arg(ink, background));
  return l;
}

}  // namespace

// ---- Board

FeedbackScreen::FeedbackScreen(BackendClient* client, QWidget* parent)
    : PageScreen(QStringLiteral("Community Feedback"), parent),
      client_(client),
      progress_(busyIndicator(QStringLiteral("feedbackProgress"))),
      empty_(new QLabel(QStringLiteral("No feedback yet. Be the first!"), this)),
      list_(new QScrollArea(this)),
      newPost_(new QPushButton(QStringLiteral("+  New Post"), this)) {
  setObjectName(QStringLiteral("FeedbackScreen"));
  QToolButton* refresh = addBarAction(QStringLiteral("⟳"), QStringLiteral("Refresh"));
  connect(refresh, &QToolButton::clicked, this, [this] { launchDetached(fetchFeedbackBoard()); });
  empty_->setObjectName(QStringLiteral("feedbackEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  list_->setObjectName(QStringLiteral("feedbackList"));
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  // These three share the body, and redraw shows exactly one of them at a time.
  body()->addWidget(progress_, 1, Qt::AlignCenter);
  body()->addWidget(empty_, 1);
  body()->addWidget(list_, 1);
  newPost_->setObjectName(QStringLiteral("newPostButton"));
  newPost_->setStyleSheet(
      QStringLiteral("QPushButton { background: #1DE9B6; color: black; border-radius: 20px; padding: 10px 18px; "
                     "font-weight: bold; }"));
  newPost_->adjustSize();
  // The button is in no layout: it floats over the list, so it needs its own size here, its
  // position from resizeEvent and raise to stay on top.
  newPost_->raise();
  connect(newPost_, &QPushButton::clicked, this, [this] { showAddPostDialog(); });
  // isLoading_ starts as true, so this first call shows the busy indicator.
  redraw();
  launchDetached(fetchFeedbackBoard());
}

// A failed fetch leaves posts_ as it was, so the earlier cards come back once loading ends. With
// no earlier posts, the empty text appears instead.
QCoro::Task<> FeedbackScreen::fetchFeedbackBoard() {
  QPointer<FeedbackScreen> self(this);
  isLoading_ = true;
  redraw();
  // Starting from an error lets a missing client take the same failure path as a refused request.
  BackendResult<Json> rows = BackendError::clientError(QStringLiteral("no backend client"));
  if (client_) {
    RestQuery query = client_->from(kPosts);
    // The embedded feedback_votes(user_id) gives each post an array of its voters' ids; buildCard
    // takes the count from its length and hasVoted searches it.
    query.select(QStringLiteral("*, feedback_votes(user_id)")).order(QStringLiteral("created_at"), false, true);
    rows = co_await query.execute();
  }
  if (!self) co_return;
  // Only an array is stored, since redraw and toggleVote both loop over posts_ as a list of posts.
  if (rows && rows->is_array()) {
    posts_ = std::move(rows).value();
  } else {
    qWarning().noquote() << QStringLiteral("Error fetching feedback: %1")
                                .arg(rows ? QStringLiteral("not a list of posts") : rows.error().toString());
  }
  isLoading_ = false;
  redraw();
}

// hasVoted is the state before the click: true withdraws the vote, false adds one. A post showing
// 3 votes shows 4 straight after a click with false. postId is taken by value so that it lives in
// the coroutine across the awaits.
QCoro::Task<> FeedbackScreen::toggleVote(QString postId, bool hasVoted) {
  QPointer<FeedbackScreen> self(this);
  const QString userId = client_ ? client_->currentUserId() : QString();
  // A user id can only come from a live client, so passing this check also means client_ is set
  // for the requests below.
  if (userId.isEmpty()) co_return;
  // Shown before the backend answers; a refusal reloads the board, which undoes it.
  const std::string uid = toStd(userId);
  for (Json& post : posts_) {
    if (json::text(post, "id") != postId) continue;
    // A missing or malformed vote list becomes an empty array, so the code below can loop over it
    // or append to it.
    if (!post.contains("feedback_votes") || !post["feedback_votes"].is_array()) post["feedback_votes"] = Json::array();
    Json& votes = post["feedback_votes"];
    if (hasVoted) {
      // Copying everybody else's votes drops each entry of this user, even if there were
      // duplicates.
      Json kept = Json::array();
      for (const Json& v : votes)
        if (json::text(v, "user_id") != userId) kept.push_back(v);
      votes = std::move(kept);
    } else {
      Json vote = Json::object();
      vote["user_id"] = uid;
      votes.push_back(std::move(vote));
    }
  }
  redraw();
  BackendResult<void> outcome{};
  if (hasVoted) {
    RestQuery query = client_->from(kVotes);
    // Both filters are needed: with post_id alone the delete would address everybody's votes on
    // the post.
    query.eq(QStringLiteral("post_id"), postId).eq(QStringLiteral("user_id"), userId);
    outcome = co_await query.remove();
  } else {
    Json row = Json::object();
    row["post_id"] = toStd(postId);
    row["user_id"] = uid;
    outcome = co_await client_->from(kVotes).insert(std::move(row));
  }
  // On success the local edit already matches what was sent, so no reload is needed.
  if (!self || outcome) co_return;
  qWarning().noquote() << QStringLiteral("Error toggling vote: %1").arg(outcome.error().toString());
  co_await fetchFeedbackBoard();
}

// The dialog deletes itself when it closes, so the returned pointer must not be kept beyond that.
// open() does not block, and the caller gets the dialog while it is still showing.
AddPostDialog* FeedbackScreen::showAddPostDialog() {
  auto* dialog = new AddPostDialog(this, client_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

// Underscores become spaces and letters capitals, so "in_progress" gives "IN PROGRESS".
QString FeedbackScreen::statusChipText(const QString& status) {
  if (status.isEmpty() || status == QLatin1String("open")) return {};
  return status.toUpper().replace(QLatin1Char('_'), QLatin1Char(' '));
}

QString FeedbackScreen::categoryChipText(const QString& category) {
  return category == QLatin1String("bug") ? QStringLiteral("BUG") : QStringLiteral("FEATURE");
}

// False for a signed-out user or a post without a vote array, so the arrow is then drawn grey.
bool FeedbackScreen::hasVoted(const Json& post) const {
  const QString userId = client_ ? client_->currentUserId() : QString();
  if (userId.isEmpty()) return false;
  const auto it = post.find("feedback_votes");
  if (it == post.end() || !it->is_array()) return false;
  for (const Json& v : *it)
    if (json::text(v, "user_id") == userId) return true;
  return false;
}

// Matches the postId property that buildCard sets. Searching direct children is enough, because
// redraw adds each card straight to cards_.
QWidget* FeedbackScreen::card(const QString& postId) const {
  if (!cards_) return nullptr;
  for (QWidget* w : cards_->findChildren<QWidget*>(QStringLiteral("feedbackCard"), Qt::FindDirectChildrenOnly))
    if (w->property("postId").toString() == postId) return w;
  return nullptr;
}

// Builds one card as a snapshot of the post: nothing in it updates later, and a change shows only
// when redraw builds new cards.
QWidget* FeedbackScreen::buildCard(const Json& post, QWidget* parent) {
  const QString postId = json::text(post, "id");
  const bool voted = hasVoted(post);
  const auto votesIt = post.find("feedback_votes");
  const int votes = votesIt != post.end() && votesIt->is_array() ? static_cast<int>(votesIt->size()) : 0;

  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("feedbackCard"));
  card->setProperty("postId", postId);
  // The id selector keeps the background and rounding on the card itself; a bare rule would be
  // inherited by its labels.
  card->setStyleSheet(QStringLiteral("#feedbackCard { background: #1E1E1E; border-radius: 8px; }"));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 12, 12, 12);

  auto* voteColumn = new QVBoxLayout;
  auto* arrow = new QToolButton(card);
  arrow->setObjectName(QStringLiteral("voteButton"));
  arrow->setText(QStringLiteral("▲"));
  arrow->setAutoRaise(true);
  arrow->setStyleSheet(QStringLiteral("color: %1; font-size: 18px;").arg(voted ? kBlueAccent : "#9E9E9E"));
  auto* count = new QLabel(QString::number(votes), card);
  count->setObjectName(QStringLiteral("voteCount"));
  count->setAlignment(Qt::AlignCenter);
  count->setStyleSheet(voted ? QStringLiteral("color: %1; font-weight: bold;").arg(kBlueAccent)
                             : QStringLiteral("color: #DDD;"));
  voteColumn->addWidget(arrow, 0, Qt::AlignHCenter);
  voteColumn->addWidget(count, 0, Qt::AlignHCenter);
  voteColumn->addStretch();
  row->addLayout(voteColumn);
  // The handler remembers the vote state this card was drawn with. After a toggle, redraw builds a
  // card holding the opposite state, so the next click reverses the vote.
  connect(arrow, &QToolButton::clicked, this, [this, postId, voted] { launchDetached(toggleVote(postId, voted)); });

  auto* text = new QVBoxLayout;
  auto* chips = new QHBoxLayout;
  // Any category other than "bug" gets the teal colours, in step with categoryChipText, which
  // labels it FEATURE.
  const bool bug = json::text(post, "category") == QLatin1String("bug");
  QLabel* category =
      bug ? chip(categoryChipText(QStringLiteral("bug")), QStringLiteral("#FF5252"), QStringLiteral("#3D1F1F"), card)
          : chip(categoryChipText(json::text(post, "category")), QStringLiteral("#1DE9B6"), QStringLiteral("#123B35"),
                 card);
  category->setObjectName(QStringLiteral("categoryChip"));
  chips->addWidget(category);
  const QString status = statusChipText(json::text(post, "status"));
  if (!status.isEmpty()) {
    QLabel* s = chip(status, QStringLiteral("#EEE"), QStringLiteral("#616161"), card);
    s->setObjectName(QStringLiteral("statusChip"));
    chips->addWidget(s);
  }
  chips->addStretch();
  text->addLayout(chips);
  auto* title = new QLabel(json::text(post, "title"), card);
  title->setObjectName(QStringLiteral("postTitle"));
  // Title and description are typed by users, so both are shown literally, tags included.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: white;"));
  auto* description = new QLabel(json::text(post, "description"), card);
  description->setObjectName(QStringLiteral("postDescription"));
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  description->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
  text->addWidget(title);
  text->addWidget(description);
  row->addLayout(text, 1);
  return card;
}

// Call this after any change to isLoading_ or posts_. While loading it only switches visibility
// and leaves the old cards in place; with posts to show it rebuilds them all.
void FeedbackScreen::redraw() {
  progress_->setVisible(isLoading_);
  empty_->setVisible(!isLoading_ && posts_.empty());
  list_->setVisible(!isLoading_ && !posts_.empty());
  if (!isLoading_ && !posts_.empty()) {
    // The position is read before the old cards go and put back afterwards, so a vote far down the
    // list does not jump to the top. setValue clamps it if the new list is shorter.
    const int scrolled = list_->verticalScrollBar() ? list_->verticalScrollBar()->value() : 0;
    cards_ = new QWidget;
    auto* column = new QVBoxLayout(cards_);
    // The deep bottom margin lets the last card scroll clear of the floating button.
    column->setContentsMargins(16, 16, 16, 72);
    column->setSpacing(12);
    for (const Json& post : posts_) column->addWidget(buildCard(post, cards_));
    column->addStretch();
    list_->setWidget(cards_);  // deletes the previous cards
    list_->verticalScrollBar()->setValue(scrolled);
  }
  newPost_->raise();
}

void FeedbackScreen::resizeEvent(QResizeEvent* event) {
  PageScreen::resizeEvent(event);
  newPost_->adjustSize();
  // Keeps the button 16 pixels from the right and bottom edges: on a screen 800 wide, a button 120
  // wide goes to x = 800 - 120 - 16 = 664.
  newPost_->move(width() - newPost_->width() - 16, height() - newPost_->height() - 16);
}

// ---- Add-post dialog

AddPostDialog::AddPostDialog(FeedbackScreen* board, BackendClient* client)
    : QDialog(board),
      board_(board),
      client_(client),
      category_(new QComboBox(this)),
      title_(new QLineEdit(this)),
      description_(new QPlainTextEdit(this)),
      submit_(new QPushButton(QStringLiteral("Submit"), this)),
      spinner_(new QProgressBar(this)) {
  setObjectName(QStringLiteral("addPostDialog"));
  setWindowTitle(QStringLiteral("Submit Feedback"));
  category_->setObjectName(QStringLiteral("categoryBox"));
  // The second argument is the value stored with the post; category() returns it in place of the
  // visible label.
  category_->addItem(QStringLiteral("Feature Request"), QStringLiteral("feature"));
  category_->addItem(QStringLiteral("Bug Report"), QStringLiteral("bug"));
  title_->setObjectName(QStringLiteral("titleField"));
  title_->setPlaceholderText(QStringLiteral("Title"));
  description_->setObjectName(QStringLiteral("descriptionField"));
  description_->setPlaceholderText(QStringLiteral("Description"));
  // Room for three lines plus 12 pixels for the frame and margins: a line spacing of 16 gives 60.
  description_->setFixedHeight(description_->fontMetrics().lineSpacing() * 3 + 12);
  submit_->setObjectName(QStringLiteral("submitButton"));
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 6);
  spinner_->hide();
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));

  auto* column = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Submit Feedback"), this);
  heading->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold;"));
  column->addWidget(heading);
  column->addWidget(category_);
  column->addWidget(title_);
  column->addWidget(description_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(spinner_);
  buttons->addWidget(submit_);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(submit_, &QPushButton::clicked, this, [this] { launchDetached(submit()); });
}

QString AddPostDialog::category() const { return category_->currentData().toString(); }

// The flag, button and spinner change together here, so they cannot disagree.
void AddPostDialog::setSubmitting(bool on) {
  isSubmitting_ = on;
  submit_->setEnabled(!on);
  spinner_->setVisible(on);
}

// A title that is blank after trimming is ignored without a message, while an empty description is
// accepted.
QCoro::Task<> AddPostDialog::submit() {
  const QString title = title_->text().trimmed();
  if (title.isEmpty() || isSubmitting_) co_return;
  QPointer<AddPostDialog> self(this);
  // Copied out of the member, because the dialog may be gone by the time the board has to be
  // reloaded.
  QPointer<FeedbackScreen> board = board_;
  setSubmitting(true);
  const QString userId = client_ ? client_->currentUserId() : QString();
  // This error stands when nobody is signed in, so that case keeps the dialog open just like a
  // failed insert.
  BackendResult<void> outcome = BackendError::clientError(QStringLiteral("No signed-in user."));
  if (!userId.isEmpty()) {
    // Built key by key: braced JSON inside a coroutine trips the compiler.
    Json row = Json::object();
    row["user_id"] = toStd(userId);
    row["title"] = toStd(title);
    row["description"] = toStd(description_->toPlainText().trimmed());
    row["category"] = toStd(category());
    outcome = co_await client_->from(kPosts).insert(std::move(row));
  }
  if (!outcome) {
    qWarning().noquote() << QStringLiteral("Error submitting post: %1").arg(outcome.error().toString());
    if (self) setSubmitting(false);
    co_return;
  }
  if (self) accept();
  // Runs even if the dialog was closed during the insert, since the post was saved and the board
  // should show it.
  if (board) co_await board->fetchFeedbackBoard();
}

}  // namespace tonvik
