// The look of a job's state, the same wherever the window shows it: the
// Dashboard's cards and the Migrations tab.
#pragma once

#include "internal/models/migration_job.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {

inline Emphasis StateEmphasis(models::MigrationState state) {
  switch (state) {
    case models::MigrationState::Failed: return Emphasis::Danger;
    case models::MigrationState::Paused: return Emphasis::Warning;
    case models::MigrationState::Completed: return Emphasis::Success;
    default: return Emphasis::Normal;
  }
}

}  // namespace orvane::gui
