// What the Sources, Destinations and Schedule tabs share: the services they
// are given and the window's lists they edit, as the machinery of
// list_edits.h reaches them.
#pragma once

#include <utility>

#include "pkg/gui/common/view_services.h"

namespace orvane::gui {

class RecordTab {
 public:
  RecordTab(ViewServices services, ConfigListsRef lists) : services_(services), lists_(std::move(lists)) {}
  RecordTab(const RecordTab&) = delete;
  RecordTab& operator=(const RecordTab&) = delete;

  const ViewServices& services() const { return services_; }
  ConfigListsRef& lists() { return lists_; }

 protected:
  ~RecordTab() = default;

  ViewServices services_;
  ConfigListsRef lists_;
};

}  // namespace orvane::gui
