/*
 * Builds the Settings tab: four cards, each made by CollapsibleCard as a header that swaps a
 * collapsed view for an expanded one, stacked in a scroll area sized from the cards' measured
 * layouts. Only the update card acts. checkForUpdates runs the upgrader on a task and then, back
 * on the UI thread, stores the outcome in updateInfo and lastUpdateCheck, refreshes the labels and
 * re-enables the button. It opens the upgrade dialog when a newer release is found. Those members
 * and checkingUpdate outlive any one build, so a card rebuilt later shows the last outcome, or a
 * disabled button while a check runs. The danger-zone buttons only log a warning.
 */
#include "pkg/gui/shell/settings_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include "pkg/base/version.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/shell/update_check.h"
#include "pkg/upgrade/upgrader.h"

namespace orvane::gui {

namespace {

// The title doubles as the card's object name, which is how a card is found by title among the
// screen's children.
struct CardSpec {
  const char* icon;
  const char* title;
  const char* subtitle;
};
constexpr CardSpec kUpdateCard{"🔄", "Update Checker", "Check for new versions"};
constexpr CardSpec kPreferencesCard{"⚙️", "Preferences", "Customize behavior"};
constexpr CardSpec kAppInfoCard{"ℹ️", "Application Information", "Version details"};
constexpr CardSpec kDangerCard{"⚠️", "Danger Zone", "Destructive actions"};

// The ID selector "#cardFrame" limits the rule to this frame. A bare QFrame selector would also
// style every QLabel inside, since QLabel derives from QFrame. Both colours come from the theme's
// dark variant; the border colour is named by a theme key.
QFrame* CardFrame(const char* border_colour, int border_width) {
  const Theme& t = customDarkTheme();
  auto* f = new QFrame();
  f->setObjectName("cardFrame");
  // The doubled braces are fmt's escape for literal braces in the stylesheet, and HexArgb writes
  // colours as #AARRGGBB.
  f->setStyleSheet(QString::fromStdString(fmt::format(
      "QFrame#cardFrame {{ background-color: {}; border: {}px solid {}; border-radius: 8px; }}",
      t.Color("inputBackground", ThemeVariant::Dark).name(QColor::HexArgb).toStdString(), border_width,
      t.Color(border_colour, ThemeVariant::Dark).name(QColor::HexArgb).toStdString())));
  return f;
}

// A flat button without text lying over a row, so that tapping anywhere on it counts.
QPushButton* Overlay(const char* name, std::function<void()> on_tap) {
  // The empty text and the expanding size policy let the button fill the whole grid cell it shares
  // with the header, so it catches taps over the header.
  QPushButton* b = NewButton("", "", Emphasis::Subtle, std::move(on_tap));
  b->setObjectName(name);
  b->setFlat(true);
  b->setStyleSheet("QPushButton { background: transparent; border: none; }");
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return b;
}

// The row holds the icon, the bold title, an optional subtitle, a stretch that pushes the 16×16
// arrow to the right edge, and the arrow itself. The expanded header is built without the
// subtitle.
QWidget* HeaderRow(const CardSpec& spec, bool with_subtitle, const char* arrow) {
  auto* row = new QWidget();
  auto* h = new QHBoxLayout(row);
  const int pad = static_cast<int>(customDarkTheme().Size("innerPadding"));
  h->setContentsMargins(pad, pad, pad, pad);
  h->addWidget(NewLabel(spec.icon));
  h->addWidget(NewLabel(spec.title, Emphasis::Normal, {.bold = true}));
  if (with_subtitle) h->addWidget(NewLabel(spec.subtitle, Emphasis::Subtle));
  h->addStretch(1);
  auto* icon = new QLabel();
  icon->setPixmap(ThemeIcon(arrow).pixmap(16, 16));
  h->addWidget(icon);
  return row;
}

// A card that shows its header alone until tapped, then its content under
// the header; each build starts collapsed.
QWidget* CollapsibleCard(const CardSpec& spec, QWidget* content, bool danger) {
  // The card holds both views in one vertical layout, with exactly one shown at a time; the object
  // name is the card's title.
  auto* card = new QWidget();
  card->setObjectName(QString::fromUtf8(spec.title));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(0, 0, 0, 0);

  // Collapsed: frame, header and overlay button stacked in one grid cell.
  auto* collapsed = new QWidget();
  collapsed->setObjectName("collapsed");
  auto* cg = new QGridLayout(collapsed);
  // A danger card keeps its error-coloured border in both states. Other cards go from a 1px
  // separator border when closed to a 2px primary border when open.
  cg->addWidget(CardFrame(danger ? "error" : "separator", 1), 0, 0);
  cg->addWidget(HeaderRow(spec, true, "menu-drop-down"), 0, 0);

  // Expanded: frame, and over it the header (with its own overlay) and the content.
  auto* expanded = new QWidget();
  expanded->setObjectName("expanded");
  auto* eg = new QGridLayout(expanded);
  eg->addWidget(CardFrame(danger ? "error" : "primary", 2), 0, 0);
  auto* list = new QWidget();
  auto* lv = new QVBoxLayout(list);
  const int pad = static_cast<int>(customDarkTheme().Size("innerPadding"));
  lv->setContentsMargins(pad, pad, pad, pad);
  // The expanded header gets its own grid so the collapse overlay covers only the header row and
  // leaves the content below free to click.
  auto* header = new QWidget();
  auto* hg = new QGridLayout(header);
  hg->setContentsMargins(0, 0, 0, 0);
  hg->addWidget(HeaderRow(spec, false, "menu-drop-up"), 0, 0);
  lv->addWidget(header);
  lv->addWidget(content);
  eg->addWidget(list, 0, 0);

  // QPointers turn null if a widget is deleted, for example when the tab is rebuilt, so a late tap
  // returns early instead of touching a dead widget.
  QPointer<QWidget> c(collapsed), e(expanded), whole(card);
  cg->addWidget(Overlay("expandCard", [c, e, whole] {
                  if (!c || !e) return;
                  c->hide();
                  e->show();
                  // Asks the enclosing layout to recompute the card's size after the swap, so the
                  // cards below move up or down.
                  if (whole) whole->updateGeometry();
                }),
                0, 0);
  hg->addWidget(Overlay("collapseCard", [c, e, whole] {
                  if (!c || !e) return;
                  e->hide();
                  c->show();
                  if (whole) whole->updateGeometry();
                }),
                0, 0);

  // Hidden before the card is shown, so every build of the screen starts collapsed.
  expanded->hide();
  v->addWidget(collapsed);
  v->addWidget(expanded);
  return card;
}

// The box starts ticked and its state is not read anywhere.
QCheckBox* TickedBox(const char* text) {
  auto* b = new QCheckBox(QString::fromUtf8(text));
  b->setChecked(true);
  return b;
}

}  // namespace

// The labels take their text from updateInfo and lastUpdateCheck, so a rebuilt card shows the last
// check's outcome instead of a fresh "none yet".
QWidget* SettingsTab::createCollapsibleUpdateCheckerCard() {
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewSeparator());

  auto* grid = new QGridLayout();
  grid->addWidget(NewLabel("Status"), 0, 0);
  auto* labels = new QVBoxLayout();
  // A long outcome (an error chain) wraps inside the page instead of
  // widening it; a word too long for a line may break anywhere.
  QLabel* status = NewLabel(UpdateStatusText(updateInfo), Emphasis::Normal, {.wrap = true});
  status->setObjectName("updateStatus");
  // Ignored horizontal sizing plus a minimum width of 1 let the layout narrow the label below its
  // text's width, which forces wrapping instead of widening the page.
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status->setMinimumWidth(1);
  QLabel* last = NewLabel(LastCheckText(lastUpdateCheck));
  last->setObjectName("lastCheck");
  labels->addWidget(status);
  labels->addWidget(last);
  grid->addLayout(labels, 0, 1);
  grid->addWidget(NewLabel("Automatic"), 1, 0);
  // Shown ticked; no check runs at start, and the box is neither stored nor read.
  grid->addWidget(TickedBox("Check for updates on startup"), 1, 1);
  v->addLayout(grid);
  // The click handler reads these members when tapped, so a check always reports to the labels of
  // the card built most recently.
  updateStatusLabel_ = status;
  lastCheckLabel_ = last;

  v->addWidget(NewSeparator());
  QPushButton* check = NewButton("Check for Updates", "refresh", Emphasis::Prominent,
                                 [this] { checkForUpdates(updateStatusLabel_, lastCheckLabel_); });
  check->setObjectName("checkForUpdates");
  // Nothing to press while a check runs: a second one would not start.
  check->setEnabled(!checkingUpdate);
  updateCheckButton_ = check;
  v->addWidget(check);
  return CollapsibleCard(kUpdateCard, content, false);
}

// The row counter carries on after the four boxes, so "Log Level" lands on row 4.
QWidget* SettingsTab::createCollapsiblePreferencesCard() {
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewSeparator());
  auto* grid = new QGridLayout();
  // None of these controls is read: the window behaves the same whatever they show.
  const std::pair<const char*, const char*> boxes[] = {
      {"Dashboard", "Auto-refresh dashboard every 30 seconds"},
      {"System Tray", "Minimize to system tray on close"},
      {"Notifications", "Show desktop notifications"},
      {"Theme", "Use dark mode"},
  };
  int row = 0;
  for (const auto& [label, text] : boxes) {
    grid->addWidget(NewLabel(label), row, 0);
    grid->addWidget(TickedBox(text), row, 1);
    ++row;
  }
  grid->addWidget(NewLabel("Log Level"), row, 0);
  auto* level = new QComboBox();
  level->setObjectName("logLevel");
  // The placeholder appears only when no item is current; setCurrentText then selects "Info".
  level->setPlaceholderText("(Select one)");
  level->addItems({"Debug", "Info", "Warning", "Error"});
  level->setCurrentText("Info");
  grid->addWidget(level, row, 1);
  v->addLayout(grid);
  return CollapsibleCard(kPreferencesCard, content, false);
}

// Returns "Release" or "Debug" from NDEBUG, plus at most one sanitizer suffix, with
// AddressSanitizer taking precedence. For example, a debug build with AddressSanitizer gives
// "Debug (AddressSanitizer)".
std::string BuildKind() {
  // What the compiler was told, not a fixed word: a release build says so.
#if defined(NDEBUG)
  std::string kind = "Release";
#else
  std::string kind = "Debug";
#endif
#if defined(__SANITIZE_ADDRESS__)
  kind += " (AddressSanitizer)";
#elif defined(__SANITIZE_THREAD__)
  kind += " (ThreadSanitizer)";
#endif
  return kind;
}

QWidget* SettingsTab::createCollapsibleAppInfoCard() {
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewSeparator());
  auto* grid = new QGridLayout();
  struct Row {
    std::string label, value;
    Emphasis look;
  };
  // Only the version and the build kind come from the build; the language and framework rows are
  // fixed text.
  const Row rows[] = {
      {"Version", std::string(base::kVersion), Emphasis::Prominent},
      {"Build", BuildKind(), Emphasis::Subtle},
      {"C++ Version", "C++ 23", Emphasis::Subtle},
      {"UI Framework", "Qt 6.4", Emphasis::Subtle},
  };
  int r = 0;
  for (const Row& row : rows) {
    grid->addWidget(NewLabel(row.label), r, 0);
    grid->addWidget(NewLabel(row.value, row.look), r, 1);
    ++r;
  }
  v->addLayout(grid);
  return CollapsibleCard(kAppInfoCard, content, false);
}

// Both buttons go through the confirm methods, which only write a warning to the log.
QWidget* SettingsTab::createCollapsibleDangerZoneCard() {
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewSeparator());
  v->addWidget(NewLabel("These actions cannot be undone. Use with caution.", Emphasis::Danger));
  v->addWidget(NewSeparator());
  auto* grid = new QGridLayout();
  grid->addWidget(NewButton("Reset Configuration", "delete", Emphasis::Danger, [this] { confirmResetConfig(); }), 0,
                  0);
  grid->addWidget(NewButton("Clear All Logs", "clear", Emphasis::Danger, [this] { confirmClearLogs(); }), 0, 1);
  v->addLayout(grid);
  return CollapsibleCard(kDangerCard, content, true);
}

void SettingsTab::confirmResetConfig() { services_.logger.Warn("Reset configuration requested"); }

void SettingsTab::confirmClearLogs() { services_.logger.Warn("Clear logs requested"); }

// Title, subtitle and separator sit above a scroll area that holds the four cards, followed by a
// stretch that keeps the cards packed at the top.
QWidget* SettingsTab::createSettingsScreen() {
  auto* screen = new QWidget();
  auto* v = new QVBoxLayout(screen);
  v->addWidget(NewLabel("Settings", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("Configure application preferences", Emphasis::Subtle));
  v->addWidget(NewSeparator());

  auto* cards = new QWidget();
  auto* cv = new QVBoxLayout(cards);
  cv->setSpacing(static_cast<int>(customDarkTheme().Size("padding")));
  cv->addWidget(createCollapsibleUpdateCheckerCard());
  cv->addWidget(createCollapsiblePreferencesCard());
  cv->addWidget(createCollapsibleAppInfoCard());
  cv->addWidget(createCollapsibleDangerZoneCard());
  cv->addStretch(1);

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the cards fit the page's width
  scroll->setWidget(cards);
  // The page is never narrower than a card opened (nothing cut), and at the
  // window's minimum the tallest card opened stays in sight whole.
  {
    int width = 0, height = 0;
    // Direct children only: these are the four cards, and the trailing stretch is a layout item
    // rather than a widget, so it is not visited.
    for (QWidget* card : cards->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // Both halves are measured even though the expanded one is hidden. Width takes the largest
      // layout minimum and height the largest size hint among all halves.
      for (const char* half : {"collapsed", "expanded"}) {
        QWidget* w = card->findChild<QWidget*>(half);
        if (!w || !w->layout()) continue;
        PolishedSizeHint(w);
        width = std::max(width, w->layout()->minimumSize().width());
        height = std::max(height, w->layout()->sizeHint().height());
      }
    }
    // The cards layout's own margins are added, giving the size the scroll area must keep in view.
    const QMargins m = cv->contentsMargins();
    KeepInView(scroll, {width + m.left() + m.right(), height + m.top() + m.bottom()});
  }
  v->addWidget(scroll, 1);
  return screen;
}

// The labels are passed in rather than read from members, so the task reports to the card that
// started it even if the tab is rebuilt meanwhile.
void SettingsTab::checkForUpdates(QLabel* statusLabel, QLabel* lastLabel) {
  // While a check runs, a further call does nothing, so repeated taps send a single request.
  if (checkingUpdate) return;
  checkingUpdate = true;
  if (statusLabel) statusLabel->setText("Checking for updates...");
  if (updateCheckButton_) updateCheckButton_->setEnabled(false);

  // The labels are touched on the UI thread only; the task just carries them.
  struct Labels {
    QPointer<QLabel> status, last;
  };
  // Each lambda copies the shared pointer to the labels. Since the QPointers go null when their
  // labels are deleted, a rebuild during the check leaves nothing dangling.
  auto labels = std::make_shared<Labels>(Labels{statusLabel, lastLabel});
  // The settings are built on the UI thread from the logger and the tab's adjustment callback,
  // then moved into the task.
  upgrade::Settings settings = WindowUpgradeSettings(services_.logger, upgradeSettings_);
  tasks_.start([this, labels, settings = std::move(settings)]() mutable {
    upgrade::Upgrader upgrader(std::move(settings));
    // No limit of its own: each request is bounded by the client's.
    auto result = upgrader.CheckForUpdates(base::Context::Background());
    // The outcome is computed on the task, with the last-check time taken from the view services'
    // clock at that moment.
    UpdateCheckOutcome outcome = DescribeUpdateCheck(result, base::kVersion, services_.clock.Now());
    if (!result) services_.logger.Error(fmt::format("Failed to check for updates: {}", result.error().message()));
    // Every change to the tab's state happens in this UI-thread callback. checkingUpdate stays
    // true until it runs, so no new check can start before the result is shown.
    tasks_.onUi([this, labels, outcome = std::move(outcome)] {
      checkingUpdate = false;
      if (updateCheckButton_) updateCheckButton_->setEnabled(true);
      lastUpdateCheck = outcome.lastCheck;
      updateInfo = outcome.info;
      // The status label shows the stored updateInfo, the same text a later rebuild will show.
      if (labels->status) labels->status->setText(Q(updateInfo));
      if (labels->last) labels->last->setText(Q(LastCheckText(lastUpdateCheck)));
      // The dialog opens only when the outcome names a newer release; failures and "latest" only
      // update the labels.
      if (outcome.newer) showUpgradeDialog(*outcome.newer);
    });
    // "Update check completed" is logged only on success; a failure was already logged as an error
    // above.
    if (result) services_.logger.Info("Update check completed");
  });
}

}  // namespace orvane::gui
