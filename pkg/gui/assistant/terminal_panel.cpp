// The assistant terminal's floating panel: the bubble that opens it, the
// full console with its header and input area, the minimised bar and the
// four sizes.
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegion>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {

namespace {

const QColor kPanelBg(41, 44, 51);
const QColor kDarkBg(29, 31, 33);
const QColor kFrame(54, 58, 67);
const QColor kPanelFrame(102, 102, 102);
const QColor kHint(197, 200, 198);
const QColor kPreview(234, 234, 234);
const QColor kAccent(136, 161, 187);
const QColor kBadge(173, 149, 184);
const QColor kTitle(255, 120, 50);
const QColor kCloseFill(255, 95, 86), kCloseLine(220, 80, 70);
const QColor kMinFill(255, 189, 46), kMinLine(220, 160, 40);
const QColor kMaxFill(39, 201, 63), kMaxLine(30, 170, 50);

// The standard inset between a frame and its content.
int Spacing() {
  const int s = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
  return s > 0 ? s : 6;
}

// A label that never reads its text as markup (answers and messages go here).
QLabel* PlainLabel(const std::string& text, int pointSize, QColor colour, bool bold = false, bool italic = false,
                   bool mono = false) {
  auto* l = new QLabel(Q(text));
  l->setTextFormat(Qt::PlainText);
  QFont f = mono ? TerminalFont() : l->font();
  f.setPointSize(pointSize);
  f.setBold(bold);
  f.setItalic(italic);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  l->setPalette(pal);
  return l;
}

QPushButton* FlatIconButton(std::string_view icon, std::function<void()> onTap) {
  auto* b = new QPushButton();
  b->setFlat(true);
  b->setIcon(ThemeIcon(icon));
  b->setToolTip(Q(icon));
  QObject::connect(b, &QPushButton::clicked, b, [fn = std::move(onTap)] { fn(); });
  return b;
}

// The overlay takes the pointer only where the panel and the bubble are, so
// the tabs beside the bubble stay reachable.
class OverlayContainer final : public QWidget {
 public:
  void Watch(QWidget* child) {
    child->installEventFilter(this);
    watched_.push_back(child);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide: UpdateMask(); break;
      default: break;
    }
    return false;
  }
  void resizeEvent(QResizeEvent*) override { UpdateMask(); }

 private:
  void UpdateMask() {
    QRegion region;
    for (const auto& w : watched_) {
      if (w && !w->isHidden()) region += w->geometry();
    }
    setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
  }
  std::vector<QPointer<QWidget>> watched_;
};

}  // namespace

QWidget* ChatTerminal::CreateFloatingButton() {
  if (overlayContainer_) return overlayContainer_;
  auto* overlay = new OverlayContainer();
  overlay->setObjectName("assistantOverlay");
  auto* panel = new QWidget(overlay);
  panel->setObjectName("terminalPanel");
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panel->hide();
  // Escape closes the panel wherever its focus is: the input line, the
  // output while an answer keeps the line off, a header button.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel);
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(escape, &QShortcut::activated, panel, guarded([this] { closeTerminal(); }));
  auto* bubble = new DropBubble(guarded([this] { toggleTerminal(); }), overlay);

  auto* v = new QVBoxLayout(overlay);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(panel);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(bubble);
  v->addLayout(row);

  overlay->Watch(panel);
  overlay->Watch(bubble);
  overlayContainer_ = overlay;
  terminalPanel_ = panel;
  dropBubble_ = bubble;
  return overlay;
}

void ChatTerminal::toggleTerminal() {
  if (isOpen()) {
    closeTerminal();
  } else {
    openTerminal();
  }
}

void ChatTerminal::openTerminal() {
  {
    std::lock_guard l(mu_);
    if (isOpen_) return;
    isOpen_ = true;
  }
  if (!terminalPanel_) return;
  if (!outputArea_) {
    setOnlyPanelContent(buildTerminalUI());
    showWelcome();
  }
  terminalPanel_->show();
  terminalPanel_->updateGeometry();
  if (overlayContainer_) overlayContainer_->updateGeometry();
  if (inputEntry_) inputEntry_->setHint("Type a question or command...");
  // A reopened terminal shows its last lines, next to the input line.
  moveCursorToEnd(true);
  focusInput();
}

void ChatTerminal::closeTerminal() {
  {
    std::lock_guard l(mu_);
    isOpen_ = false;
  }
  post([this] {
    if (!terminalPanel_) return;
    terminalPanel_->hide();
    if (overlayContainer_) overlayContainer_->updateGeometry();
  });
}

void ChatTerminal::toggleMinimize() {
  bool minimized;
  {
    std::lock_guard l(mu_);
    isMinimized_ = !isMinimized_;
    minimized = isMinimized_;
  }
  post([this, minimized] {
    if (!terminalPanel_) return;
    setOnlyPanelContent(minimized ? createMinimizedView() : fullPanel_.data());
    if (overlayContainer_) overlayContainer_->updateGeometry();
  });
}

void ChatTerminal::setOnlyPanelContent(QWidget* content) {
  if (!terminalPanel_ || !content) return;
  QLayout* layout = terminalPanel_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget(); w && w != content) {
      w->hide();
      // The full panel is kept for later; a minimised bar is made anew.
      if (w != fullPanel_) w->deleteLater();
    }
    delete item;
  }
  layout->addWidget(content);
  content->show();
}

void ChatTerminal::applySize() {
  if (!sizeLayout_ || !sizedPanel_) return;
  const PanelSize s = terminalSizes[sizeIndex_];
  sizeLayout_->SetSize(s.width, s.height);
  sizedPanel_->updateGeometry();
  if (terminalPanel_) terminalPanel_->updateGeometry();
  if (overlayContainer_) overlayContainer_->updateGeometry();
}

void ChatTerminal::enlarge() {
  if (sizeIndex_ < 3) {
    ++sizeIndex_;
    applySize();
  }
}

void ChatTerminal::shrink() {
  if (sizeIndex_ > 0) {
    --sizeIndex_;
    applySize();
  }
}

QWidget* ChatTerminal::buildTerminalUI() {
  const int spacing = Spacing();

  auto* output = newReadOnlyEntry();
  // Rows of its own font, whatever that is here: twelve where the window
  // has room, and at least three, so that a small window still shows the
  // input line with the last lines above it.
  output->setPreferredRows(12);
  output->setMinimumRows(3);
  outputArea_ = output;

  auto* body = new RoundedFrame(kDarkBg, kFrame, 1, 8, spacing);
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);  // the frame pads its content
  bodyLayout->addWidget(output, 1);
  bodyLayout->addWidget(createInputArea());

  auto* panel = new RoundedFrame(kPanelBg, kPanelFrame, 1, 16, spacing);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 0, 0, 0);  // the frame pads its content
  panelLayout->addWidget(createHeader());
  panelLayout->addWidget(body, 1);

  auto* sized = new QWidget();
  const PanelSize s = terminalSizes[sizeIndex_];
  auto* sizeLayout = new FixedSizeLayout(s.width, s.height, sized);
  sizeLayout->addWidget(panel);
  sizedPanel_ = sized;
  sizeLayout_ = sizeLayout;

  auto* full = new QWidget();
  // Ctrl+End takes the output to its end wherever the panel's focus is.
  // One shortcut for all its keys: two with the same keys would cancel out.
  QList<QKeySequence> endKeys = QKeySequence::keyBindings(QKeySequence::MoveToEndOfDocument);
  if (!endKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_End))) endKeys.append(QKeySequence(Qt::CTRL | Qt::Key_End));
  auto* toEnd = new QShortcut(full);
  toEnd->setKeys(endKeys);
  toEnd->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(toEnd, &QShortcut::activated, full, guarded([this] {
                     if (outputArea_) outputArea_->GoToEnd();
                   }));
  auto* row = new QHBoxLayout(full);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(sized);
  fullPanel_ = full;
  return full;
}

QWidget* ChatTerminal::createHeader() {
  auto* bar = new RoundedFrame(kDarkBg, kFrame, 0.5, 12, Spacing());
  bar->setFloor(QSize(0, 44));  // taller when its titles need it
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);  // the frame pads its content

  auto* lights = new QHBoxLayout();
  lights->setSpacing(6);
  lights->addWidget(new TappableCircle(kCloseFill, kCloseLine, 12, guarded([this] { closeTerminal(); })));
  lights->addWidget(new TappableCircle(kMinFill, kMinLine, 12, guarded([this] { toggleMinimize(); })));
  lights->addWidget(new TappableCircle(kMaxFill, kMaxLine, 12, guarded([this] { enlarge(); })));
  row->addLayout(lights);
  row->addStretch(1);

  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  auto* title = PlainLabel("AI Assistant", 13, kTitle, true);
  title->setAlignment(Qt::AlignCenter);
  auto* subtitle = PlainLabel("orvane-sync", 10, kHint);
  subtitle->setAlignment(Qt::AlignCenter);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  row->addLayout(titles);
  row->addStretch(1);

  row->addWidget(FlatIconButton("zoom-out", guarded([this] { shrink(); })));
  row->addWidget(FlatIconButton("zoom-in", guarded([this] { enlarge(); })));
  row->addWidget(FlatIconButton("delete", guarded([this] { clearChat(); })));
  row->addWidget(FlatIconButton("add", guarded([this] { startNewSession(); })));

  return new DoubleTappable(bar, guarded([this] { enlarge(); }));
}

QWidget* ChatTerminal::createInputArea() {
  auto alive = alive_;
  auto* input = newTerminalInput({
      .submit = [this, alive](const QString& t) {
        if (*alive) processInput(S(t));
      },
      .changed = [this, alive](const QString& t) {
        if (*alive && inputEntry_) inputEntry_->setHint(Q(getInputPrediction(S(t))));
      },
      .up = guarded([this] { historyUp(); }),
      .down = guarded([this] { historyDown(); }),
      .escape = guarded([this] { closeTerminal(); }),
      .end = guarded([this] {
        if (outputArea_) outputArea_->GoToEnd();
      }),
  });
  input->setFont(TerminalFont(13));
  input->setStyleSheet("QLineEdit { background: transparent; border: none; color: rgb(234, 234, 234); }");
  inputEntry_ = input;

  auto* box = new RoundedFrame(kDarkBg, kPanelFrame, 1, 6, 4);
  auto* boxLayout = new QHBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);  // the frame pads its content
  boxLayout->addWidget(input);

  auto* container = new QWidget();
  auto* inputRow = new QHBoxLayout(container);
  inputRow->setContentsMargins(0, 0, 0, 0);
  inputRow->addWidget(box, 1);
  auto* spinner = new ActivityIndicator();
  spinner->hide();
  activityWidget_ = spinner;
  inputRow->addWidget(spinner);
  auto* stop = FlatIconButton("stop", guarded([this] { stopGeneration(); }));
  stop->hide();
  stopBtn_ = stop;
  inputRow->addWidget(stop);
  inputContainer_ = container;

  auto* hints = PlainLabel("⏎ send  ↑↓ history  ⌘C copy  esc close", 10, kHint, false, false, true);
  hints->setAlignment(Qt::AlignRight);

  auto* area = new RoundedFrame(kFrame, kAccent, 1, 12, Spacing());
  auto* v = new QVBoxLayout(area);
  v->setContentsMargins(0, 0, 0, 0);  // the frame pads its content
  auto* accent = new RoundedFrame(kAccent, kAccent, 0, 1, 0);
  accent->setFixedHeight(2);
  v->addWidget(accent);
  v->addWidget(container);
  v->addWidget(hints);
  return area;
}

QWidget* ChatTerminal::createMinimizedView() {
  std::string preview = "Click to expand...";
  std::string whole;
  {
    // The answer task may be adding to the conversation.
    std::lock_guard l(mu_);
    if (activeConv_) {
      if (auto last = activeConv_->LastMessage()) {
        // The bar shows text, not Markdown marks.
        whole = stripTerminalMarkdown(last->Content);
        preview = Abbreviate(whole, 45, 42);
      }
    }
  }

  // The frame's padding is its contents margins; the layouts inside add none.
  auto* bar = new RoundedFrame(kPanelBg, kPanelFrame, 1, 12, 8);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new TappableCircle(kCloseFill, kCloseLine, 12, guarded([this] { closeTerminal(); })));
  auto* badge = new RoundedFrame(kBadge, kBadge, 0, 4, 0);
  badge->setObjectName("minimizedBadge");
  auto* badgeLayout = new QHBoxLayout(badge);
  badgeLayout->setContentsMargins(5, 1, 5, 1);
  auto* badgeText = PlainLabel("AI", 10, kDarkBg, true);
  badgeText->setAlignment(Qt::AlignCenter);
  badgeLayout->addWidget(badgeText);
  // Its size is its text's, whatever the font and the DPI.
  badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(badge);

  // A preview longer than the bar is cut with "..." (never mid-character),
  // the whole message is in the tooltip.
  auto* text = new ShortenedLabel(ShortenedLabel::Form::kPreview);
  text->setFullText(Q(preview));
  text->setObjectName("minimizedPreview");
  QFont f = text->font();
  f.setPointSize(11);
  text->setFont(f);
  QPalette pal = text->palette();
  pal.setColor(QPalette::WindowText, kPreview);
  text->setPalette(pal);
  if (!whole.empty()) text->setToolTip(PlainToolTip(whole));
  row->addWidget(text, 1);
  row->addWidget(new TappableCircle(kMaxFill, kMaxLine, 12, guarded([this] { toggleMinimize(); })));

  auto* sized = new QWidget();
  auto* fixed = new FixedSizeLayout(340, 44, sized);  // larger when its texts need it
  fixed->addWidget(bar);
  minimizedLayout_ = fixed;

  auto* holder = new QWidget();
  auto* h = new QHBoxLayout(holder);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch(1);
  h->addWidget(sized);
  minimizedPanel_ = holder;
  return holder;
}

}  // namespace orvane::gui
