// The Sources tab: one card per configured source (rename, delete, a test
// button that only says so) and an add card that unfolds into the form for a
// new source. Every change goes to the window's sources and is saved at once.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/records.h"
#include "pkg/gui/records/record_tab.h"

class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class SourcesTab final : public RecordTab {
 public:
  using RecordTab::RecordTab;

  QWidget* createSourcesScreen();
  void rebuildSourcesContent(QVBoxLayout* box);
  QWidget* createSourceCardV2(const core::DataSourceConfig& source, QVBoxLayout* box);
  QWidget* createExpandableAddSourceCard(QVBoxLayout* box);
  void showEditSourceDialog(const core::DataSourceConfig& source, QVBoxLayout* box);
  // `index`: the position of the card's record (-1: the only record with
  // that identifier), so that a repeated identifier never removes another.
  void deleteSourceV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index = -1);
};

}  // namespace orvane::gui
