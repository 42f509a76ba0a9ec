// The Schedule tab: one card per schedule (pause or activate, edit, delete)
// and an add card that unfolds into the form for a new schedule, which picks
// among the window's sources and destinations. Every change goes to the
// window's schedules and is saved at once; a running daemon sees it after a
// hang-up signal or a restart.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/records.h"
#include "pkg/gui/records/record_tab.h"

class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class ScheduleTab final : public RecordTab {
 public:
  using RecordTab::RecordTab;

  QWidget* createScheduleScreen();
  void rebuildSchedulesContent(QVBoxLayout* box);
  QWidget* createScheduleCardV2(const core::ScheduleConfig& schedule, QVBoxLayout* box);
  QWidget* createExpandableAddScheduleCard(QVBoxLayout* box);
  void showEditScheduleDialogV2(const core::ScheduleConfig& schedule, QVBoxLayout* box);
  void toggleScheduleV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index = -1);
  void deleteScheduleV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index = -1);
};

}  // namespace orvane::gui
