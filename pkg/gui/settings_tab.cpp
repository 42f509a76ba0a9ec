// Placeholder until the Settings tab is built: its title only.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createSettingsScreen() {
  auto* page = new QWidget();
  auto* v = new QVBoxLayout(page);
  v->addWidget(NewLabel("Settings", Emphasis::Normal, {.bold = true, .centred = true}));
  v->addStretch(1);
  return page;
}

void GUI::checkForUpdates(QLabel*, QLabel*) {}

}  // namespace orvane::gui
