// Placeholder until the Destinations tab is built: its title only.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createDestinationsScreen() {
  auto* page = new QWidget();
  auto* v = new QVBoxLayout(page);
  v->addWidget(NewLabel("Destinations", Emphasis::Normal, {.bold = true, .centred = true}));
  v->addStretch(1);
  return page;
}

}  // namespace orvane::gui
