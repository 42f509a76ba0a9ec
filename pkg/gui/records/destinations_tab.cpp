/*
 * Builds the Destinations tab's screen, its cards and its Add Destination form. DestinationForm
 * owns the form's entries, lays them out as rows and ties each destination kind to the labels of
 * the rows it shows. The tab's methods hand lists_.destinations, their texts and one another to
 * shared record helpers, and each helper that changes the list also gets
 * rebuildDestinationsContent to redraw it.
 */
#include "pkg/gui/records/destinations_tab.h"

#include <memory>

#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/records/list_edits.h"
#include "pkg/gui/records/record_forms.h"
#include "pkg/gui/records/tab_cards.h"

namespace orvane::gui {
namespace {

// Members are built in declaration order, so every entry exists before the constructor adds it as
// a row; NewEntry's second argument is a placeholder, not a value.
struct DestinationForm {
  AddCard card{"addDestinationCard", "Add New Destination", "Add New Destination"};
  KindRows rows{"kindArea"};
  QLineEdit* name = NewEntry("name", "Destination name");
  QComboBox* kind = NewChoice("type", Texts(kDestinationKinds), core::kDestinationS3);
  S3Entries s3;
  QComboBox* storageClass = NewChoice("storageClass", Texts(kStorageClasses), "STANDARD");
  QLineEdit* host = NewEntry("host", "localhost");
  QLineEdit* port = NewEntry("port", "3306");
  QLineEdit* database = NewEntry("database", "database");
  QLineEdit* username = NewEntry("username", "username");
  QLineEdit* password = NewEntry("password", "password", /*secret=*/true);
  QLineEdit* filePath = NewEntry("filePath", "/path/to/database.duckdb");
  QLineEdit* apiEndpoint = NewEntry("apiEndpoint", "https://api.example.com/v1");
  QLineEdit* apiKey = NewEntry("apiKey", "API Key", /*secret=*/true);

  DestinationForm() {
    // Row labels must match the strings given to SetKindRows below; S3's own rows come first, then
    // Storage Class.
    s3.AddRows(rows);
    rows.AddRow("Storage Class", storageClass);
    rows.AddRow("Host", host);
    rows.AddRow("Port", port);
    rows.AddRow("Database", database);
    rows.AddRow("Username", username);
    rows.AddRow("Password", password);
    rows.AddRow("File Path", filePath);
    rows.AddRow("API Endpoint", apiEndpoint);
    rows.AddRow("API Key", apiKey);
    // MySQL and PostgreSQL share one set of rows, and so one port entry.
    rows.SetKindRows(core::kDestinationS3,
                     {"Access Key", "Secret Key", "Profile", "Region", "Bucket", "Prefix", "Storage Class"});
    rows.SetKindRows(core::kDestinationMySQL, {"Host", "Port", "Database", "Username", "Password"});
    rows.SetKindRows(core::kDestinationPostgreSQL, {"Host", "Port", "Database", "Username", "Password"});
    rows.SetKindRows(core::kDestinationDuckDB, {"File Path"});
    rows.SetKindRows(core::kDestinationCloudDB, {"API Endpoint", "API Key"});
    // The port entry starts empty here; a reset puts "3306" into it.
    rows.Show(core::kDestinationS3);
  }

  // Copies every entry, shown or hidden, and keeps the port as text.
  DestinationFormValues Values() const {
    DestinationFormValues v;
    v.name = S(name->text());
    v.kind = ChosenText(kind);
    s3.CopyTo(v);
    v.storage_class = ChosenText(storageClass);
    v.host = S(host->text());
    v.port = S(port->text());
    v.database = S(database->text());
    v.username = S(username->text());
    v.password = S(password->text());
    v.file_path = S(filePath->text());
    v.api_endpoint = S(apiEndpoint->text());
    v.api_key = S(apiKey->text());
    return v;
  }

  // Clearing comes before the defaults, so the port ends as "3306" and not empty; the kind is
  // chosen before its rows are shown.
  void Reset() {
    s3.Clear();
    for (QLineEdit* e : {name, host, port, database, username, password, filePath, apiEndpoint, apiKey}) e->clear();
    port->setText(QStringLiteral("3306"));
    Choose(storageClass, "STANDARD");
    Choose(kind, core::kDestinationS3);
    rows.Show(core::kDestinationS3);
  }
};

}  // namespace

QWidget* DestinationsTab::createDestinationsScreen() {
  return NewRecordListScreen(*this, "Destinations", "Manage your migration destinations",
                             &DestinationsTab::rebuildDestinationsContent);
}

void DestinationsTab::rebuildDestinationsContent(QVBoxLayout* box) {
  // Both factories go to the helper: one makes a card per destination, the other the add card.
  RebuildRecordCards(*this, box, lists_.destinations, &DestinationsTab::createDestinationCardV2,
                     &DestinationsTab::createExpandableAddDestinationCard);
}

QWidget* DestinationsTab::createDestinationCardV2(const core::DestinationConfig& destination, QVBoxLayout* box) {
  // The card's texts are, in order, ID, sign, name, kind and connection text; edit and delete come
  // back through the two member pointers.
  return NewConnectionCard(*this, lists_.destinations, destination, "destinationCard",
                           {destination.ID, DestinationSign(destination.DestType), destination.Name,
                            destination.DestType, DestinationConnectionText(destination)},
                           "destinations", box, &DestinationsTab::showEditDestinationDialogV2,
                           &DestinationsTab::deleteDestinationV2);
}

void DestinationsTab::showEditDestinationDialogV2(const core::DestinationConfig& destination, QVBoxLayout* box) {
  ShowRenameRecordDialog(*this, lists_.destinations, destination, "Edit Destination", "destinations", box,
                         &DestinationsTab::rebuildDestinationsContent);
}

void DestinationsTab::deleteDestinationV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index) {
  ConfirmRemoveRecord(*this, lists_.destinations, id, index, "Delete Destination", "destinations", box,
                      &DestinationsTab::rebuildDestinationsContent);
}

QWidget* DestinationsTab::createExpandableAddDestinationCard(QVBoxLayout* box) {
  // BuildDestinationRecord turns the form's values into a record, and "Added destination" heads
  // the log line, as in "Added destination: To S3".
  return NewConnectionAddCard<DestinationForm>(*this, lists_.destinations, box, "Add Destination",
                                               &BuildDestinationRecord, "Added destination",
                                               &DestinationsTab::rebuildDestinationsContent);
}

}  // namespace orvane::gui
