// The New Migration dialog: a name, a source and a destination chosen by
// name, and a mode; what was typed comes back with an error when a field is
// missing.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/jobs/jobs_controller.h"

namespace orvane::gui {

namespace {

// Builds a combo box over the given names with a "(Select one)" placeholder; the first name is
// preselected, or nothing (index -1, which shows the placeholder) when the list is empty.
QComboBox* NewSelect(const std::vector<std::string>& options, const char* objectName) {
  auto* select = new QComboBox();
  select->setObjectName(objectName);
  select->setPlaceholderText(QStringLiteral("(Select one)"));
  KeepChoiceNarrow(select);  // names of any length
  for (const auto& o : options) select->addItem(Q(o));
  select->setCurrentIndex(options.empty() ? -1 : 0);
  return select;
}

}  // namespace

// The form opens only when at least one source and one destination exist; otherwise the first
// missing kind is reported and nothing opens.
void JobsController::showNewJobDialog() {
  if (records_.sources.empty()) {
    services_.dialogs.ShowError("no data sources configured. Please add a data source first");
    return;
  }
  if (records_.destinations.empty()) {
    services_.dialogs.ShowError("no destinations configured. Please add a destination first");
    return;
  }
  openNewJobDialog({}, {});
}

// Builds the form, refilled from `typed` when it comes back after a failed check, and hands it to
// the dialog service; on Create the values either go to createJob or bring the form back with the
// error.
void JobsController::openNewJobDialog(const NewJobTyped& typed, const std::string& error) {
  auto* form = new QWidget();
  auto* v = new QVBoxLayout(form);
  v->addWidget(NewLabel("Create New Migration Job", Emphasis::Normal, {.bold = true}));
  v->addWidget(NewLabel("Name:"));
  auto* name = new QLineEdit();
  name->setObjectName("name");
  name->setPlaceholderText(QStringLiteral("Migration name"));
  name->setText(Q(typed.name));
  v->addWidget(name);
  // An absent choice keeps NewSelect's default of the first item. An empty string clears the box
  // to -1. A name that is no longer listed also gets -1 from findText, so the placeholder shows,
  // e.g. a source deleted while the form was open.
  auto choose = [](QComboBox* box, const std::optional<std::string>& text) {
    if (!text) return;
    box->setCurrentIndex(text->empty() ? -1 : box->findText(Q(*text)));
  };
  v->addWidget(NewLabel("Source:"));
  QComboBox* source = NewSelect(getSourceNames(), "source");
  choose(source, typed.source);
  v->addWidget(source);
  v->addWidget(NewLabel("Destination:"));
  QComboBox* destination = NewSelect(getDestinationNames(), "destination");
  choose(destination, typed.destination);
  v->addWidget(destination);
  v->addWidget(NewLabel("Mode:"));
  QComboBox* mode = NewSelect({"initial", "incremental"}, "mode");
  choose(mode, typed.mode);
  v->addWidget(mode);
  // Only a reopened form carries an error, shown as a red line under the fields.
  if (!error.empty()) {
    QLabel* e = NewLabel(error, Emphasis::Danger);
    e->setObjectName("formError");
    v->addWidget(e);
  }

  // The callback runs after the dialog closes; if the widgets are gone by then, these pointers
  // read null and the callback does nothing.
  QPointer<QLineEdit> nameP(name);
  QPointer<QComboBox> sourceP(source), destinationP(destination), modeP(mode);
  services_.dialogs.ShowCustom("New Migration", "Create", "Cancel", form, [=, this](bool create) {
    if (!create || !nameP || !sourceP || !destinationP || !modeP) return;
    const std::string jobName = S(nameP->text());
    // Index -1 means nothing was chosen, and it is read as an empty name so that the
    // required-field check below catches it.
    const std::string sourceName = sourceP->currentIndex() < 0 ? "" : S(sourceP->currentText());
    const std::string destinationName = destinationP->currentIndex() < 0 ? "" : S(destinationP->currentText());
    if (jobName.empty() || sourceName.empty() || destinationName.empty()) {
      // The form comes back with what was typed, and says what is missing.
      openNewJobDialog({jobName, sourceName, destinationName, S(modeP->currentText())}, "all fields are required");
      // The reopened form and a separate error dialog both appear.
      services_.dialogs.ShowError("all fields are required");
      return;
    }
    // Any mode text other than "initial" maps to incremental sync.
    const auto jobMode = S(modeP->currentText()) == "initial" ? models::MigrationMode::InitialMigration
                                                              : models::MigrationMode::IncrementalSync;
    // Identifiers are looked up by name at submit time, from the lists as they are then.
    createJob(jobName, jobMode, getSourceIDByName(sourceName), getDestinationIDByName(destinationName));
  });
}

}  // namespace orvane::gui
