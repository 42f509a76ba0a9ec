// The Destinations tab: built like the Sources tab, with the destination
// kinds and their fields. Every change goes to the window's destinations and
// is saved at once.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/records.h"
#include "pkg/gui/records/record_tab.h"

class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class DestinationsTab final : public RecordTab {
 public:
  using RecordTab::RecordTab;

  QWidget* createDestinationsScreen();
  void rebuildDestinationsContent(QVBoxLayout* box);
  QWidget* createDestinationCardV2(const core::DestinationConfig& destination, QVBoxLayout* box);
  QWidget* createExpandableAddDestinationCard(QVBoxLayout* box);
  void showEditDestinationDialogV2(const core::DestinationConfig& destination, QVBoxLayout* box);
  void deleteDestinationV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index = -1);
};

}  // namespace orvane::gui
