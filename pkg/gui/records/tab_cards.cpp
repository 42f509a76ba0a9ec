#include "pkg/gui/records/tab_cards.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <QWidget>
#include <fmt/format.h>

#include "pkg/core/records.h"
#include "pkg/gui/common/dialogs.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {
namespace {

constexpr int kCardPadding = 10;
constexpr int kCornerRadius = 8;

// Shows one half of an add card instead of the other. The keys follow: from
// the half's own controls to the first control of the other, in Tab order,
// instead of on to whatever comes after the half that goes.
void SwapHalves(QWidget* from, QWidget* to) {
  QWidget* focus = from->window()->focusWidget();
  const bool keys = focus && from->isAncestorOf(focus);
  to->show();
  if (keys) {
    for (QWidget* w = to->nextInFocusChain(); w && w != to; w = w->nextInFocusChain()) {
      if (to->isAncestorOf(w) && w->isVisibleTo(to) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        w->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  from->hide();
}

std::string CssColour(std::string_view name) {
  const QColor c = customDarkTheme().Color(name, ThemeVariant::Dark);
  return fmt::format("rgba({}, {}, {}, {})", c.red(), c.green(), c.blue(), c.alpha());
}

// Keeps the control in focus in view inside a scroll area: when the focus
// comes to it, and when the content changes size around it (a form that
// unfolds). Each time after the layouts have placed it. Not for a focus that
// a mouse press gives: the list would move before the release, taking the
// button from under the pointer, and the click would be lost.
class FocusInView final : public QObject {
 public:
  explicit FocusInView(QScrollArea* scroll) : QObject(scroll), scroll_(scroll) {
    scroll->widget()->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (QGuiApplication::mouseButtons() == Qt::NoButton) Later(now);
    });
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) Later(QApplication::focusWidget());
    return false;
  }

 private:
  void Later(QWidget* w) {
    if (!w || !scroll_->widget() || !scroll_->widget()->isAncestorOf(w)) return;
    QMetaObject::invokeMethod(
        this,
        [this, focused = QPointer<QWidget>(w)] {
          if (focused && focused->hasFocus()) scroll_->ensureWidgetVisible(focused);
        },
        Qt::QueuedConnection);
  }
  QScrollArea* scroll_;
};

}  // namespace

QWidget* NewCardListScreen(std::string_view title, std::string_view subtitle, QVBoxLayout** cards) {
  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(NewLabel(title, Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel(subtitle, Emphasis::Subtle));
  v->addWidget(NewSeparator());

  auto* holder = new QWidget();
  auto* box = new QVBoxLayout(holder);
  box->setObjectName("cards");
  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  // No Tab stop of its own, where its focus would show nowhere: the cards'
  // controls take the keys, and the list scrolls to the one in focus,
  // however the keys got there (Tab from the tab strip, a form unfolding).
  // After the layouts have caught up with what was just shown.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(holder);
  // At the window's minimum a record's card and the folded add card stay in
  // sight whole.
  {
    QFrame* card = NewRecordCard("sampleCard", {"", "📁", "Name", "Kind", "Connection"}, nullptr, nullptr, nullptr);
    AddCard add("sampleAddCard", "Add New", "Add New");
    for (QWidget* w : {static_cast<QWidget*>(card), add.widget()}) {
      w->setParent(holder);
      w->hide();
    }
    const QMargins m = box->contentsMargins();
    const QSize c = PolishedSizeHint(card), a = PolishedSizeHint(add.widget());
    const int width = std::max(PolishedMinimumSizeHint(card).width(), PolishedMinimumSizeHint(add.widget()).width());
    KeepInView(scroll, {width + m.left() + m.right(), c.height() + box->spacing() + a.height() + m.top() + m.bottom()});
    delete card;
    delete add.widget();
  }
  new FocusInView(scroll);  // owned by the scroll area
  v->addWidget(scroll, 1);
  *cards = box;
  return screen;
}

QFrame* NewCardFrame(const char* objectName, std::string_view outline, int width) {
  auto* card = new QFrame();
  card->setObjectName(objectName);
  card->setProperty("outline", Q(outline));
  card->setProperty("outlineWidth", width);
  card->setStyleSheet(Q(fmt::format("QFrame#{} {{ background-color: {}; border: {}px solid {}; border-radius: {}px; }}",
                                    objectName, CssColour("inputBackground"), width, CssColour(outline),
                                    kCornerRadius)));
  return card;
}

QPushButton* NewIconButton(std::string_view icon, const char* objectName, std::function<void()> on_tap) {
  QPushButton* b = NewButton("", icon, Emphasis::Subtle, std::move(on_tap));
  b->setObjectName(objectName);
  b->setProperty("iconName", Q(icon));
  // Drawn on a visible background at rest, not only under the pointer.
  b->setProperty("iconOnly", true);
  return b;
}

QLineEdit* NewEntry(const char* objectName, std::string_view placeholder, bool secret) {
  auto* e = new QLineEdit();
  e->setObjectName(objectName);
  e->setPlaceholderText(Q(placeholder));
  if (secret) e->setEchoMode(QLineEdit::Password);
  return e;
}

QComboBox* NewChoice(const char* objectName, const std::vector<std::string>& options, std::string_view chosen) {
  auto* c = new QComboBox();
  c->setObjectName(objectName);
  c->setPlaceholderText(QStringLiteral("(Select one)"));
  // Options may be names of any length.
  KeepChoiceNarrow(c);
  for (const auto& o : options) c->addItem(Q(o));
  Choose(c, chosen);
  return c;
}

std::vector<std::string> Texts(std::span<const std::string_view> options) {
  return std::vector<std::string>(options.begin(), options.end());
}

std::string ChosenText(const QComboBox* choice) {
  return choice->currentIndex() < 0 ? std::string() : S(choice->currentText());
}

void Choose(QComboBox* choice, std::string_view text) {
  // By position, not by findText: two options may read alike, and the first wins.
  for (int i = 0; i < choice->count(); ++i) {
    if (S(choice->itemText(i)) == text) {
      choice->setCurrentIndex(i);
      return;
    }
  }
  choice->setCurrentIndex(-1);
}

void SetOptions(QComboBox* choice, const std::vector<std::string>& options) {
  choice->clear();
  for (const auto& o : options) choice->addItem(Q(o));
  choice->setCurrentIndex(options.empty() ? -1 : 0);
}

QFrame* NewRecordCard(const char* objectName, const RecordCardTexts& t, std::function<void()> on_test,
                      std::function<void()> on_edit, std::function<void()> on_delete) {
  QFrame* card = NewCardFrame(objectName, "separator", 1);
  card->setProperty("recordID", Q(t.id));
  auto* h = new QHBoxLayout(card);
  h->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);

  QLabel* sign = NewLabel(t.sign);
  sign->setObjectName("sign");
  h->addWidget(sign);
  auto* texts = new QVBoxLayout();
  // Long texts end in "…" (the whole text in the tooltip) instead of
  // widening the card and pushing its buttons out of view.
  QLabel* name = NewShortenedLabel(t.name, Emphasis::Normal, {.bold = true});
  name->setObjectName("name");
  QLabel* kind = NewShortenedLabel(t.kind, Emphasis::Subtle);
  kind->setObjectName("kind");
  QLabel* connection = NewShortenedLabel(t.connection, Emphasis::Subtle);
  connection->setObjectName("connection");
  texts->addWidget(name);
  texts->addWidget(kind);
  texts->addWidget(connection);
  h->addLayout(texts, 1);

  h->addWidget(NewIconButton("check", "testButton", std::move(on_test)));
  h->addWidget(NewIconButton("edit", "editButton", std::move(on_edit)));
  h->addWidget(NewIconButton("delete", "deleteButton", std::move(on_delete)));
  return card;
}

void ShowRenameDialog(Dialogs& dialogs, const std::string& title, const std::string& current,
                      std::function<void(const std::string&)> on_rename) {
  auto* content = new QWidget();
  auto* form = new QFormLayout(content);
  QLineEdit* entry = NewEntry("name", "");
  entry->setText(Q(current));
  FitEntryToText(entry);
  form->addRow(NewLabel("Name"), entry);
  QPointer<QLineEdit> name(entry);
  dialogs.ShowCustom(title, "Save", "Cancel", content, [name, fn = std::move(on_rename)](bool save) {
    if (!save || !name) return;
    const std::string text = S(name->text());
    if (!text.empty()) fn(text);
  });
}

AddCard::AddCard(const char* objectName, std::string_view button, std::string_view title) {
  root_ = new QWidget();
  root_->setObjectName(objectName);
  auto* v = new QVBoxLayout(root_);
  v->setContentsMargins(0, 0, 0, 0);

  folded_ = NewCardFrame("addCardFolded", "primary", 1);
  auto* fv = new QHBoxLayout(folded_);
  fv->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  // The halves, not `this`: the card may outlive the object that built it.
  unfold_ = NewButton(button, "add", Emphasis::Prominent, nullptr);
  unfold_->setObjectName("unfold");
  fv->addStretch(1);
  fv->addWidget(unfold_);
  fv->addStretch(1);
  v->addWidget(folded_);

  unfolded_ = NewCardFrame("addCardForm", "primary", 2);
  form_ = new QVBoxLayout(unfolded_);
  form_->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  form_->addWidget(NewLabel(title, Emphasis::Normal, {.bold = true}));
  form_->addWidget(NewSeparator());
  v->addWidget(unfolded_);
  unfolded_->hide();
  QObject::connect(unfold_, &QPushButton::clicked, root_,
                   [folded = folded_, unfolded = unfolded_] { SwapHalves(folded, unfolded); });
}

void AddCard::Fold() {
  SwapHalves(unfolded_, folded_);
  root_->update();
}

void AddCard::Unfold() {
  SwapHalves(folded_, unfolded_);
  root_->update();
}

bool AddCard::Unfolded() const { return !unfolded_->isHidden(); }

void AddCard::AddRows(std::initializer_list<std::pair<std::string_view, QWidget*>> rows) {
  auto* grid = new QFormLayout();
  for (const auto& [label, field] : rows) grid->addRow(NewLabel(label), field);
  form_->addLayout(grid);
  form_->addWidget(NewSeparator());
}

void AddCard::AddSection(QWidget* section) {
  form_->addWidget(section);
  form_->addWidget(NewSeparator());
}

void AddCard::AddButtons(std::string_view add, std::string_view add_icon, std::function<void()> on_cancel,
                         std::function<void()> on_add) {
  auto* row = new QHBoxLayout();
  QPushButton* cancel = NewButton("Cancel", "cancel", Emphasis::Subtle, std::move(on_cancel));
  cancel->setObjectName("cancel");
  QPushButton* confirm = NewButton(add, add_icon, Emphasis::Prominent, std::move(on_add));
  confirm->setObjectName("add");
  row->addWidget(cancel);
  row->addWidget(confirm);
  row->addStretch(1);
  form_->addLayout(row);
}

KindRows::KindRows(const char* objectName) {
  root_ = new QWidget();
  root_->setObjectName(objectName);
  grid_ = new QGridLayout(root_);
  grid_->setContentsMargins(0, 0, 0, 0);
}

void KindRows::AddRow(const std::string& label, QWidget* field) {
  QLabel* l = NewLabel(label);
  l->setParent(root_);
  field->setParent(root_);
  l->hide();
  field->hide();
  by_label_[label] = rows_.size();
  rows_.emplace_back(l, field);
}

void KindRows::SetKindRows(std::string_view kind, std::vector<std::string> labels) {
  kinds_[std::string(kind)] = std::move(labels);
}

void KindRows::Show(std::string_view kind) {
  for (auto& [label, field] : rows_) {
    grid_->removeWidget(label);
    grid_->removeWidget(field);
    label->hide();
    field->hide();
  }
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) return;
  int row = 0;
  QWidget* before = nullptr;
  for (const auto& name : it->second) {
    auto& [label, field] = rows_[by_label_.at(name)];
    grid_->addWidget(label, row, 0);
    grid_->addWidget(field, row, 1);
    label->show();
    field->show();
    // Tab goes down the rows as shown: fields shared between kinds were
    // made in one order and are shown in another.
    if (before) QWidget::setTabOrder(before, field);
    before = field;
    ++row;
  }
  root_->update();
}

std::string AmbiguousRecordText(std::string_view what, const std::string& id) {
  return fmt::format(
      "several {} have the identifier \"{}\" and this card can no longer tell which one is its own; nothing was "
      "changed. Give each its own identifier in the configuration file",
      what, id);
}

std::string FreeRecordID(const std::string& id, const std::vector<std::string>& taken) {
  auto free = [&](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), candidate) == taken.end();
  };
  if (free(id)) return id;
  const std::size_t dash = id.rfind('-');
  std::int64_t seconds = -1;
  if (dash != std::string::npos) {
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(id.data() + dash + 1, last, seconds);
    if (ec != std::errc() || end != last) seconds = -1;
  }
  if (seconds < 0 || seconds == std::numeric_limits<std::int64_t>::max()) {
    // Not "<prefix>-<seconds>": a count after it instead.
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{}-{}", id, n);
      if (free(candidate)) return candidate;
    }
  }
  const std::string prefix = id.substr(0, dash + 1);
  for (std::int64_t s = seconds + 1;; ++s) {
    std::string candidate = fmt::format("{}{}", prefix, s);
    if (free(candidate)) return candidate;
  }
}

void ShowChosenKind(KindRows& rows, const QComboBox* kind, QLineEdit* port) {
  const std::string k = ChosenText(kind);
  rows.Show(k);
  if (k == core::kDataSourceMySQL) port->setText(QStringLiteral("3306"));
  if (k == core::kDataSourcePostgreSQL) port->setText(QStringLiteral("5432"));
}

}  // namespace orvane::gui
