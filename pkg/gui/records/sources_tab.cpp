/*
 * Builds the Data Sources screen of SourcesTab: a record list whose content is rebuilt from
 * lists_.sources, with one connection card per source and a folded add card whose form is a
 * SourceForm. Each method hands itself and member-function pointers to shared record helpers, and
 * rebuildSourcesContent is the callback that editing, deleting and adding pass on, so the list can
 * be redrawn after each change. SourceForm owns the form's widgets. Its constructor lays out
 * labelled rows and names which rows each source kind shows. Values reads the entries into a
 * SourceFormValues, and Reset restores the starting state: MySQL, port 3306, CSV and SSL mode
 * disable.
 */
#include "pkg/gui/records/sources_tab.h"

#include <memory>

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/records/list_edits.h"
#include "pkg/gui/records/record_forms.h"
#include "pkg/gui/records/tab_cards.h"

namespace orvane::gui {
namespace {

// The add-source form. Shared by the callbacks of its widgets, so it lives as
// long as the card does.
struct SourceForm {
  // The object name "addSourceCard" is what the tests look the card up by, and "Add New Source" is
  // the text its unfold button shows.
  AddCard card{"addSourceCard", "Add New Source", "Add New Source"};
  // The "kindArea" widget holds every labelled row and shows only the set registered for the
  // chosen kind.
  KindRows rows{"kindArea"};
  QLineEdit* name = NewEntry("name", "Source name");
  // Starts on MySQL so that the choice matches the rows that the constructor's last step shows.
  QComboBox* kind = NewChoice("type", Texts(kSourceKinds), core::kDataSourceMySQL);
  QLineEdit* host = NewEntry("host", "localhost");
  QLineEdit* port = NewEntry("port", "3306");
  QLineEdit* database = NewEntry("database", "database");
  QLineEdit* username = NewEntry("username", "username");
  // The secret flag gives a masked entry. The access-key entry in s3 stays readable, and only the
  // secret key is masked.
  QLineEdit* password = NewEntry("password", "password", /*secret=*/true);
  QLineEdit* filePath = NewEntry("filePath", "/path/to/database.duckdb");
  QLineEdit* directory = NewEntry("directory", "/path/to/data");
  // Adds the Access Key, Secret Key, Profile, Region, Bucket and Prefix rows that the S3 kind
  // names below.
  S3Entries s3;
  QComboBox* format = NewChoice("format", Texts(kExportFormats), "CSV");
  QComboBox* sslMode = NewChoice("sslMode", Texts(kSSLModes), "disable");

  SourceForm() {
    // The port starts filled in, not only as a placeholder, so an untouched MySQL form already
    // carries 3306.
    port->setText(QStringLiteral("3306"));
    rows.AddRow("Host", host);
    rows.AddRow("Port", port);
    rows.AddRow("Database", database);
    rows.AddRow("Username", username);
    rows.AddRow("Password", password);
    rows.AddRow("SSL Mode", sslMode);
    rows.AddRow("Format", format);
    rows.AddRow("File Path", filePath);
    rows.AddRow("Directory", directory);
    s3.AddRows(rows);
    // Rows are named by the labels given to AddRow, so a kind lists only labels that were added
    // above.
    rows.SetKindRows(core::kDataSourceMySQL, {"Host", "Port", "Database", "Username", "Password", "Format"});
    rows.SetKindRows(core::kDataSourcePostgreSQL,
                     {"Host", "Port", "Database", "Username", "Password", "SSL Mode", "Format"});
    rows.SetKindRows(core::kDataSourceDuckDB, {"File Path", "Format"});
    rows.SetKindRows(core::kDataSourceFileSystem, {"Directory"});
    rows.SetKindRows(core::kDataSourceS3, {"Access Key", "Secret Key", "Profile", "Region", "Bucket", "Prefix"});
    rows.Show(core::kDataSourceMySQL);
  }

  // Reads every entry, including those hidden for the chosen kind. Choices are read as their shown
  // text.
  SourceFormValues Values() const {
    SourceFormValues v;
    v.name = S(name->text());
    v.kind = ChosenText(kind);
    v.host = S(host->text());
    v.port = S(port->text());
    v.database = S(database->text());
    v.username = S(username->text());
    v.password = S(password->text());
    v.ssl_mode = ChosenText(sslMode);
    v.format = ChosenText(format);
    v.file_path = S(filePath->text());
    v.directory = S(directory->text());
    s3.CopyTo(v);
    return v;
  }

  void Reset() {
    // Clearing empties the port too, so the default 3306 must be written back after this loop.
    for (QLineEdit* e : {name, host, port, database, username, password, filePath, directory}) e->clear();
    s3.Clear();
    port->setText(QStringLiteral("3306"));
    // Resets both the choice and the shown rows, so the form cannot show MySQL with another kind's
    // rows.
    Choose(kind, core::kDataSourceMySQL);
    rows.Show(core::kDataSourceMySQL);
    Choose(format, "CSV");
    Choose(sslMode, "disable");
  }
};

}  // namespace

QWidget* SourcesTab::createSourcesScreen() {
  return NewRecordListScreen(*this, "Data Sources", "Manage your data sources", &SourcesTab::rebuildSourcesContent);
}

void SourcesTab::rebuildSourcesContent(QVBoxLayout* box) {
  // Cards are made per record by createSourceCardV2, followed by the add card from
  // createExpandableAddSourceCard.
  RebuildRecordCards(*this, box, lists_.sources, &SourcesTab::createSourceCardV2,
                     &SourcesTab::createExpandableAddSourceCard);
}

QWidget* SourcesTab::createSourceCardV2(const core::DataSourceConfig& source, QVBoxLayout* box) {
  // The card shows the identifier, the kind's sign, the name, the kind and a connection summary
  // whose secrets the tests expect masked.
  return NewConnectionCard(*this, lists_.sources, source, "sourceCard",
                           {source.ID, SourceSign(source.SourceType), source.Name, source.SourceType,
                            SourceConnectionText(source)},
                           "sources", box, &SourcesTab::showEditSourceDialog, &SourcesTab::deleteSourceV2);
}

void SourcesTab::showEditSourceDialog(const core::DataSourceConfig& source, QVBoxLayout* box) {
  // Only the record's name is edited here, and the list is rebuilt afterwards.
  ShowRenameRecordDialog(*this, lists_.sources, source, "Edit Source", "sources", box,
                         &SourcesTab::rebuildSourcesContent);
}

void SourcesTab::deleteSourceV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index) {
  ConfirmRemoveRecord(*this, lists_.sources, id, index, "Delete Source", "sources", box,
                      &SourcesTab::rebuildSourcesContent);
}

QWidget* SourcesTab::createExpandableAddSourceCard(QVBoxLayout* box) {
  // BuildSourceRecord turns the form's values into a record, and a successful add logs "Added data
  // source" followed by the source's name.
  return NewConnectionAddCard<SourceForm>(*this, lists_.sources, box, "Add Source", &BuildSourceRecord,
                                          "Added data source", &SourcesTab::rebuildSourcesContent);
}

}  // namespace orvane::gui
