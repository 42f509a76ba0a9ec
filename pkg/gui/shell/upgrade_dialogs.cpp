// The update dialog, and the progress and result of an upgrade started from
// it. The upgrade runs on a task of its own; its progress and result reach
// the UI thread in the order the task produces them.
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include "pkg/base/version.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/shell/settings_tab.h"
#include "pkg/gui/shell/update_check.h"
#include "pkg/upgrade/upgrader.h"

namespace orvane::gui {

namespace {

// The progress bar runs from 0 to 1 in thousandths.
constexpr int kProgressSteps = 1000;
constexpr int kSpacer = 8;

}  // namespace

void SettingsTab::showUpgradeDialog(const upgrade::VersionInfo& info) {
  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewLabel(fmt::format("Version {} is available!", info.Version), Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel(fmt::format("Current version: {}", base::kVersion), Emphasis::Subtle));
  v->addWidget(NewLabel(fmt::format("Released: {}", info.ReleaseDay()), Emphasis::Subtle));
  v->addSpacing(kSpacer);
  v->addWidget(NewLabel("What's New:", Emphasis::Normal, {.bold = true}));
  auto* notes = new QPlainTextEdit();
  notes->setObjectName("changelog");
  notes->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  notes->setWordWrapMode(QTextOption::WordWrap);
  notes->setPlainText(Q(ChangelogExcerpt(info.Changelog)));
  notes->setReadOnly(true);  // read, not edited
  notes->setMinimumSize(400, 200);
  v->addWidget(notes, 1);

  services_.dialogs.ShowCustom("Update Available", "Upgrade Now", "Later", content,
                               [this, info](bool upgrade_now) {
                                 if (upgrade_now) performUpgrade(info);
                               },
                               QSize(500, 400));
}

void SettingsTab::performUpgrade(const upgrade::VersionInfo& info) {
  services_.logger.Info(fmt::format("User initiated upgrade to version {}", info.Version));

  auto* content = new QWidget();
  auto* v = new QVBoxLayout(content);
  v->addWidget(NewLabel(fmt::format("Upgrading to version {}", info.Version), Emphasis::Normal,
                        {.bold = true, .centred = true}));
  v->addSpacing(kSpacer);
  QLabel* status = NewLabel("Preparing upgrade...");
  status->setObjectName("upgradeStatus");
  v->addWidget(status);
  auto* bar = new QProgressBar();
  bar->setObjectName("upgradeProgress");
  bar->setRange(0, kProgressSteps);
  bar->setValue(0);
  v->addWidget(bar);
  v->addSpacing(kSpacer);
  v->addWidget(NewLabel("Please do not close the application..."));

  // "Background" only hides the dialog; the upgrade goes on. The views are
  // reached on the UI thread only, and may be gone by then.
  struct Progress {
    QPointer<QLabel> status;
    QPointer<QProgressBar> bar;
    std::shared_ptr<DialogHandle> dialog;
  };
  auto progress = std::make_shared<Progress>();
  progress->status = status;
  progress->bar = bar;
  progress->dialog = services_.dialogs.ShowCustom("Upgrading", "", "Background", content, [](bool) {}, QSize(400, 200));

  upgrade::Settings settings = WindowUpgradeSettings(services_.logger, upgradeSettings_);
  tasks_.start([this, info, progress, settings = std::move(settings)]() mutable {
    upgrade::Upgrader upgrader(std::move(settings));
    auto relay = [this, progress](std::string_view text, double percent) {
      tasks_.onUi([progress, text = std::string(text), percent] {
        if (progress->bar) progress->bar->setValue(static_cast<int>(percent / 100.0 * kProgressSteps + 0.5));
        if (progress->status) progress->status->setText(Q(text));
      });
    };
    // Not cancellable from the window; each request is bounded by the client's limit.
    auto result = upgrader.PerformUpgrade(base::Context::Background(), info, relay, /*skip_checksum=*/false);
    tasks_.onUi([this, info, progress, result = std::move(result)] {
      if (progress->dialog) progress->dialog->Hide();
      progress->dialog.reset();  // on the UI thread, where dialogs live
      if (!result) {
        services_.logger.Error(fmt::format("Upgrade failed: {}", result.error().message()));
        services_.dialogs.ShowError(fmt::format("upgrade failed: {}", result.error().message()));
        return;
      }
      services_.dialogs.ShowInformation("Upgrade Successful", UpgradeSuccessText(info.Version));
      services_.logger.Info("Upgrade completed successfully");
    });
  });
}

}  // namespace orvane::gui
