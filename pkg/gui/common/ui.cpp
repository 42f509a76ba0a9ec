/*
 * Builds the shared widgets and helpers the views use. Labels and buttons carry an emphasis as a
 * dynamic property, which the application's style sheet selects on after a re-polish. A string
 * binding holds a locked value and a list of listeners that die with their owner QObject. Icons
 * are looked up by view name, first in the desktop icon theme and then in the style. The style's
 * media glyphs are tinted so they stay visible on a dark theme. Layout clearing, error truncation,
 * plain-text tooltips and queued UI-thread calls complete the set.
 */
#include "pkg/gui/common/ui.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QVBoxLayout>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

namespace orvane::gui {

std::string StringBinding::Get() const {
  // The lock lets Get run on any thread while Set writes on the UI thread.
  std::lock_guard l(mu_);
  return value_;
}

// Only the store happens under the lock. Listeners run after it is released, so a listener that
// calls Get does not deadlock on the non-recursive mutex.
void StringBinding::Set(std::string value) {
  {
    std::lock_guard l(mu_);
    value_ = value;
  }
  // Listeners whose owner has been destroyed are dropped before anyone is notified.
  std::erase_if(listeners_, [](const Listener& li) { return li.owner.isNull(); });
  // A listener may add another while it runs; walk a copy.
  auto listeners = listeners_;
  for (const auto& li : listeners) {
    // The owner is checked again because an earlier listener may have destroyed it during this
    // walk.
    if (li.owner) li.fn(value);
  }
}

void StringBinding::AddListener(QObject* owner, std::function<void(const std::string&)> fn) {
  // Pruning on each add keeps the list from growing with dead entries when no Set ever comes.
  std::erase_if(listeners_, [](const Listener& li) { return li.owner.isNull(); });
  listeners_.push_back({QPointer<QObject>(owner), std::move(fn)});
}

std::shared_ptr<StringBinding> NewStringBinding(std::string initial) {
  return std::make_shared<StringBinding>(std::move(initial));
}

const char* EmphasisName(Emphasis e) {
  switch (e) {
    case Emphasis::Normal: return "normal";
    case Emphasis::Prominent: return "prominent";
    case Emphasis::Subtle: return "subtle";
    case Emphasis::Danger: return "danger";
    case Emphasis::Warning: return "warning";
    case Emphasis::Success: return "success";
  }
  // Reached only for a value outside the enumerators, which is shown as normal.
  return "normal";
}

void SetEmphasis(QWidget* w, Emphasis e) {
  w->setProperty(kEmphasisProperty, QString::fromLatin1(EmphasisName(e)));
  // Dynamic properties take effect in the style sheet only after a re-polish.
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// A missing or unknown property reads as Normal, because only the five other names are matched.
Emphasis GetEmphasis(const QWidget* w) {
  const QString name = w->property(kEmphasisProperty).toString();
  for (Emphasis e : {Emphasis::Prominent, Emphasis::Subtle, Emphasis::Danger, Emphasis::Warning, Emphasis::Success}) {
    if (name == QLatin1String(EmphasisName(e))) return e;
  }
  return Emphasis::Normal;
}

namespace {

void ApplyStyle(QLabel* l, Emphasis e, const TextStyle& style) {
  // Plain text keeps outside strings from being read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The font is replaced only when some field asks for it, so labels otherwise keep the theme's
  // font.
  if (style.bold || style.italic || style.monospace || style.point_size > 0) {
    QFont f = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : l->font();
    f.setBold(style.bold);
    f.setItalic(style.italic);
    // The size field is applied as a pixel size.
    if (style.point_size > 0) f.setPixelSize(style.point_size);
    l->setFont(f);
  }
  if (style.centred) l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(style.wrap);
  SetEmphasis(l, e);
}

}  // namespace

QLabel* NewLabel(std::string_view text, Emphasis e, TextStyle style) {
  auto* l = new QLabel();
  ApplyStyle(l, e, style);
  // The text is set after the plain-text format, so it is never parsed as rich text.
  l->setText(Q(text));
  return l;
}

QLabel* NewBoundLabel(const std::shared_ptr<StringBinding>& binding, Emphasis e, TextStyle style) {
  auto* l = NewLabel(binding->Get(), e, style);
  // The listener is also dropped once the label dies, since the label is its owner. The guard
  // covers a call that arrives while the label is being destroyed.
  QPointer<QLabel> guard(l);
  binding->AddListener(l, [guard](const std::string& v) {
    if (guard) guard->setText(Q(v));
  });
  return l;
}

QPushButton* NewButton(std::string_view text, std::string_view icon, Emphasis e, std::function<void()> on_tap) {
  auto* b = new QPushButton(Q(text));
  if (!icon.empty()) b->setIcon(ThemeIcon(icon));
  // Subtle buttons are flat, so the style sheet alone draws their background.
  if (e == Emphasis::Subtle) b->setFlat(true);
  SetEmphasis(b, e);
  // The button is the connection's context, so the action is disconnected with the button. An
  // empty action connects nothing.
  if (on_tap) QObject::connect(b, &QPushButton::clicked, b, [fn = std::move(on_tap)] { fn(); });
  return b;
}

QFrame* NewSeparator() {
  auto* f = new QFrame();
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  f->setObjectName("separator");
  return f;
}

void AddFlexibleSpace(QBoxLayout* layout) { layout->addStretch(1); }

namespace {

// SourceIn keeps each pixel's alpha and replaces its colour, so the glyph's shape stays and takes
// the new colour. If none of the 16, 24 or 32 pixel sizes renders, the original icon is returned.
QIcon TintedIcon(const QIcon& icon, const QColor& colour) {
  QIcon out;
  for (int size : {16, 24, 32}) {
    QPixmap pm = icon.pixmap(size, size);
    if (pm.isNull()) continue;
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), colour);
    p.end();
    out.addPixmap(pm);
  }
  return out.isNull() ? icon : out;
}

}  // namespace

QIcon ThemeIcon(std::string_view name) {
  struct Entry {
    std::string_view name;
    const char* freedesktop;
    QStyle::StandardPixmap fallback;
  };
  static constexpr Entry kIcons[] = {
      {"add", "list-add", QStyle::SP_FileDialogNewFolder},
      {"refresh", "view-refresh", QStyle::SP_BrowserReload},
      {"play", "media-playback-start", QStyle::SP_MediaPlay},
      {"pause", "media-playback-pause", QStyle::SP_MediaPause},
      {"stop", "media-playback-stop", QStyle::SP_MediaStop},
      {"delete", "edit-delete", QStyle::SP_TrashIcon},
      {"clear", "edit-clear", QStyle::SP_DialogResetButton},
      {"check", "dialog-ok", QStyle::SP_DialogApplyButton},
      {"confirm", "dialog-ok", QStyle::SP_DialogApplyButton},
      {"cancel", "dialog-cancel", QStyle::SP_DialogCancelButton},
      {"edit", "document-edit", QStyle::SP_FileDialogDetailedView},
      {"document-create", "document-new", QStyle::SP_FileIcon},
      {"folder-open", "folder-open", QStyle::SP_DirOpenIcon},
      {"login", "system-log-out", QStyle::SP_DialogYesButton},
      {"computer", "computer", QStyle::SP_ComputerIcon},
      {"menu-drop-down", "go-down", QStyle::SP_ArrowDown},
      {"menu-drop-up", "go-up", QStyle::SP_ArrowUp},
      {"zoom-in", "zoom-in", QStyle::SP_ArrowUp},
      {"zoom-out", "zoom-out", QStyle::SP_ArrowDown},
  };
  // This is a linear search that stops at the first entry with a matching name. A name not in the
  // table returns a null icon.
  for (const auto& e : kIcons) {
    if (e.name != name) continue;
    QIcon themed = QIcon::fromTheme(QString::fromLatin1(e.freedesktop));
    if (!themed.isNull()) return themed;
    QIcon fallback = QApplication::style()->standardIcon(e.fallback);
    // The style's media glyphs are drawn dark, which a dark theme would
    // hide: they take the palette's text colour.
    if (name == "play" || name == "pause" || name == "stop") return TintedIcon(fallback, QApplication::palette().color(QPalette::ButtonText));
    return fallback;
  }
  return {};
}

QWidget* NewPlaceholderScreen(std::string_view title) {
  auto* page = new QWidget();
  auto* v = new QVBoxLayout(page);
  v->addWidget(NewLabel(title, Emphasis::Normal, {.bold = true, .centred = true}));
  v->addStretch(1);
  return page;
}

void ClearLayout(QLayout* layout) {
  if (!layout) return;
  // takeAt(0) is called until it returns null, so the layout ends up empty.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      // Hiding and unparenting at once takes the widget off the screen. Deleting it later lets a
      // widget whose own slot is running empty its container.
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      // A nested layout is its own item.
      ClearLayout(inner);
      delete inner;
      // A nested layout is itself the item taken out, so it has already been deleted and must not
      // be deleted again.
      continue;
    }
    delete item;
  }
}

void SetOnlyContent(QLayout* layout, QWidget* content) {
  ClearLayout(layout);
  if (content) layout->addWidget(content);
}

std::string ErrorPreview(std::string_view text, int max_chars) {
  QString t = Q(text).simplified();
  // Text that fits is returned whole, with its whitespace collapsed to single spaces.
  if (t.size() <= max_chars) return S(t);
  // An error reads "failed to <step>: <cause>": the cause at the end is what
  // the user needs most, so it gets two thirds of the room.
  const int room = std::max(0, max_chars - 3);
  const int head = room / 3;
  // Trimming around the cut can make the result shorter than max_chars.
  return S(t.left(head).trimmed() + QStringLiteral("...") + t.right(room - head).trimmed());
}

QString PlainToolTip(std::string_view text) {
  // "<qt>" makes the toolkit read the tooltip as markup, so the escaped text
  // shows exactly as written, line breaks kept.
  return QStringLiteral("<qt style=\"white-space:pre-wrap\">") + Q(text).toHtmlEscaped() + QStringLiteral("</qt>");
}

void RunOnUiThread(std::function<void()> fn) {
  // The call is queued on the application object, so fn runs later from the event loop, even when
  // called on the UI thread.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void RunOnUiThread(QObject* context, std::function<void()> fn) {
  // The queued call is bound to context, so it is dropped if context is destroyed before the event
  // loop reaches it.
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

namespace {

// An image scaled to fit its area, keeping its proportions, centred.
class ImageView final : public QWidget {
 public:
  ImageView(QPixmap pixmap, QSize min) : pixmap_(std::move(pixmap)) { setMinimumSize(min); }

 protected:
  // For a 200x100 pixmap in a 100x100 widget, the drawing is scaled to 100x50 and placed at (0,
  // 25).
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QSize s = pixmap_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect r((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
    p.drawPixmap(r, pixmap_);
  }
  // The widget asks for no more than its minimum size, and the layout may grow it.
  QSize sizeHint() const override { return minimumSize(); }

 private:
  QPixmap pixmap_;
};

}  // namespace

QWidget* NewImageFromFile(const std::string& path, QSize min) {
  QPixmap pixmap;
  // A file that does not load gives nullptr, which callers must check.
  if (!pixmap.load(Q(path))) return nullptr;
  return new ImageView(std::move(pixmap), min);
}

}  // namespace orvane::gui
