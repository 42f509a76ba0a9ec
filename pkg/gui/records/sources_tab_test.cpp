/*
 * Tests that drive the Sources screen through TabTest: they open ScreenSources, find widgets by
 * object name, type and press, then check gui().sources, the recorded dialogs, the log and the
 * saved config file. SourcesTabTest adds helpers to find and unfold the add card, to snapshot
 * every form field by name, and to build bare records. EmptyForm is the snapshot that a new or
 * reset form must match. The cases cover the rows shown per kind, adding each kind, required
 * fields, what cards show and hide, renaming, deleting with repeated identifiers, long names, jobs
 * that lose their source, the encrypted save, and discarding a form when the tab is rebuilt.
 */
#include <map>

#include <QApplication>
#include <QFontMetrics>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "pkg/gui/common/text_fit.h"

#include "pkg/base/text.h"
#include "pkg/gui/common/screen.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "testing/support/gui/tab_test_helpers.h"

namespace orvane::gui {
namespace {

using testing::RecordedDialog;
using testing::TabTest;

class SourcesTabTest : public TabTest {
 protected:
  // The add card is found by the same object name that SourceForm gives its card.
  QWidget* AddCard() { return AddCardWidget("addSourceCard"); }
  QWidget* UnfoldedForm() {
    QWidget* card = AddCard();
    // Returns the card itself, because the form's entries are looked up as children of the card.
    Press(card, "unfold");
    return card;
  }
  // The form's entries and choices as shown.
  std::map<std::string, std::string> FormState(const QWidget* card) {
    std::map<std::string, std::string> out;
    // Reads all 17 fields, hidden ones included, so a reset is checked for every kind at once and
    // not only for the one shown.
    for (const char* f : {"name", "type", "host", "port", "database", "username", "password", "format", "sslMode",
                          "filePath", "directory", "accessKey", "secretKey", "profile", "region", "bucket",
                          "prefix"})
      out[f] = Text(card, f);
    return out;
  }
  static core::DataSourceConfig Source(std::string id, std::string name, std::string kind) {
    core::DataSourceConfig s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    s.SourceType = std::move(kind);
    return s;
  }
};

// Entries are empty and the port holds 3306, while the choices sit on MySQL, CSV and disable: the
// state of the form after construction and after Reset.
std::map<std::string, std::string> EmptyForm() {
  std::map<std::string, std::string> m;
  for (const char* f : {"name", "host", "database", "username", "password", "filePath", "directory", "accessKey",
                        "secretKey", "profile", "region", "bucket", "prefix"})
    m[f] = "";
  m["type"] = "MySQL";
  m["port"] = "3306";
  m["format"] = "CSV";
  m["sslMode"] = "disable";
  return m;
}

TEST_F(SourcesTabTest, ScreenStartsWithTheFoldedAddCard) {
  Open(ScreenSources);
  EXPECT_TRUE(testing::HasLabel(Screen(), "Data Sources"));
  EXPECT_TRUE(testing::HasLabel(Screen(), "Manage your data sources"));
  // With no records the screen holds the add card and no source card.
  EXPECT_TRUE(Cards("sourceCard").empty());
  QWidget* card = AddCard();
  QPushButton* unfold = Child<QPushButton>(card, "unfold");
  EXPECT_TRUE(Visible(unfold));
  EXPECT_EQ(S(unfold->text()), "Add New Source");
  // The add button stays hidden until the card is unfolded.
  EXPECT_FALSE(Visible(Child<QPushButton>(card, "add")));

  Press(card, "unfold");
  EXPECT_FALSE(Visible(unfold));
  EXPECT_TRUE(Visible(Child<QPushButton>(card, "add")));
  EXPECT_EQ(FormState(card), EmptyForm());
  auto* port = Child<QLineEdit>(card, "port");
  EXPECT_EQ(S(port->placeholderText()), "3306");
  // The type choice has a placeholder even though a kind is always chosen at the start.
  EXPECT_EQ(S(Child<QComboBox>(card, "type")->placeholderText()), "(Select one)");
  EXPECT_EQ(S(Child<QLineEdit>(card, "name")->placeholderText()), "Source name");
  // Secrets are typed into masked entries.
  EXPECT_EQ(Child<QLineEdit>(card, "password")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Child<QLineEdit>(card, "secretKey")->echoMode(), QLineEdit::Password);
  // Only secrets are masked, so the access key stays readable.
  EXPECT_EQ(Child<QLineEdit>(card, "accessKey")->echoMode(), QLineEdit::Normal);
}

TEST_F(SourcesTabTest, EachKindShowsItsRowsAndDatabaseKindsSetThePort) {
  Open(ScreenSources);
  QWidget* card = UnfoldedForm();
  QWidget* area = Child<QWidget>(card, "kindArea");
  using Rows = std::vector<std::string>;
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Host", "Port", "Database", "Username", "Password", "Format"}));

  // A port typed by hand is still replaced by PostgreSQL's 5432 when the kind changes.
  Set(card, "port", "7777");
  Set(card, "type", "PostgreSQL");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Host", "Port", "Database", "Username", "Password", "SSL Mode", "Format"}));
  EXPECT_EQ(Text(card, "port"), "5432");
  Set(card, "type", "DuckDB");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"File Path", "Format"}));
  // DuckDB has no port row and leaves the port as PostgreSQL set it.
  EXPECT_EQ(Text(card, "port"), "5432");
  Set(card, "type", "FileSystem");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Directory"}));
  Set(card, "type", "S3");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Access Key", "Secret Key", "Profile", "Region", "Bucket", "Prefix"}));
  Set(card, "type", "MySQL");
  // Going back to MySQL puts its 3306 back.
  EXPECT_EQ(Text(card, "port"), "3306");
}

TEST_F(SourcesTabTest, AddsEachKindThroughTheForm) {
  struct Case {
    std::string kind;
    Fields fields;
    core::DataSourceConfig want;
  };
  // Builds the expected record with a placeholder ID, which the loop replaces with the one the
  // clock gives.
  auto rec = [](std::string kind, auto fill) {
    core::DataSourceConfig s;
    s.ID = "src-1750000000";
    s.Name = "My " + kind;
    s.SourceType = kind;
    fill(s);
    return s;
  };
  const Case cases[] = {
      {"MySQL",
       {{"host", "db"}, {"port", "54x"}, {"database", "shop"}, {"username", "app"}, {"password", "pw1"},
        {"format", "JSON"}},
       rec("MySQL",
           [](auto& s) {
             // Here the typed "54x" is expected to be stored as port 54, and the format's shown
             // "JSON" as "json".
             s.Host = "db", s.Port = 54, s.Database = "shop", s.Username = "app", s.Password = "pw1";
             s.ExportFormat = "json";
           })},
      {"PostgreSQL",
       {{"host", "pg"}, {"port", ""}, {"database", "crm"}, {"username", "u"}, {"password", "pw2"},
        {"sslMode", "verify-full"}, {"format", "Parquet"}},
       rec("PostgreSQL",
           [](auto& s) {
             // An empty port on PostgreSQL is expected to become that kind's 5432.
             s.Host = "pg", s.Port = 5432, s.Database = "crm", s.Username = "u", s.Password = "pw2";
             s.SSLMode = "verify-full", s.ExportFormat = "parquet";
           })},
      {"DuckDB", {{"filePath", "/data/app.duckdb"}},
       rec("DuckDB", [](auto& s) { s.FilePath = "/data/app.duckdb", s.ExportFormat = "csv"; })},
      {"FileSystem", {{"directory", "/srv/share"}}, rec("FileSystem", [](auto& s) { s.Path = "/srv/share"; })},
      {"S3", {{"secretKey", "sk"}, {"bucket", "b"}},
       rec("S3",
           [](auto& s) {
             // With no access key, the profile "default" and the region "us-east-1" are expected
             // to be filled in.
             s.SecretAccessKey = "sk", s.AWSProfile = "default", s.Region = "us-east-1", s.BucketName = "b";
           })},
      {"S3", {{"accessKey", "AK"}, {"region", "eu-west-1"}, {"bucket", "logs"}, {"prefix", "p/"}},
       rec("S3",
           [](auto& s) {
             // With an access key the profile stays empty, and the typed region is kept.
             s.AccessKeyID = "AK", s.Region = "eu-west-1", s.BucketName = "logs", s.Prefix = "p/";
           })},
  };
  Open(ScreenSources);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Records added by earlier cases decide both the next ID and the expected card count.
    const std::size_t before = gui().sources.size();
    QWidget* card = UnfoldedForm();
    Fill(card, {{"name", "My " + c.kind}, {"type", c.kind}});
    Fill(card, c.fields);
    Press(card, "add");
    EXPECT_TRUE(dialogs().Errors().empty());
    ASSERT_EQ(gui().sources.size(), before + 1);
    // All are added within one second of the fake clock: each takes the
    // next second that no record has.
    auto want = c.want;
    // For example, the third case finds two records, so it expects "src-1750000002".
    want.ID = "src-" + std::to_string(1'750'000'000 + before);
    EXPECT_EQ(gui().sources.back(), want);
    EXPECT_NE(LogText().find("Added data source: My " + c.kind), std::string::npos);
    // The list is rebuilt with a new card, and a new folded, empty add card.
    EXPECT_EQ(Cards("sourceCard").size(), before + 1);
    QWidget* fresh = AddCard();
    EXPECT_FALSE(Visible(Child<QPushButton>(fresh, "add")));
    Press(fresh, "unfold");
    EXPECT_EQ(FormState(fresh), EmptyForm());
    // Folds the fresh card again so the next case unfolds it from the same state as the first.
    Press(fresh, "cancel");
  }
  // After all the adds, the file on disk holds exactly the in-memory list.
  EXPECT_EQ(Saved().Sources, gui().sources);
}

// The errors show which check wins when several fields are missing: the name first, then host and
// database together, then each kind's own field.
TEST_F(SourcesTabTest, RequiredEntriesAreCheckedInOrderAndNothingIsAdded) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string error;
  } cases[] = {
      {"MySQL", {}, "source name is required"},
      {"MySQL", {{"name", "n"}, {"database", "d"}}, "host and database are required"},
      {"PostgreSQL", {{"name", "n"}, {"host", "h"}, {"sslMode", "require"}, {"format", "JSON"}},
       "host and database are required"},
      {"DuckDB", {{"name", "n"}}, "file path is required"},
      {"FileSystem", {{"name", "n"}}, "directory path is required"},
      {"S3", {{"name", "n"}, {"accessKey", "AK"}}, "bucket name is required"},
  };
  Open(ScreenSources);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dialogs().Clear();
    QWidget* card = UnfoldedForm();
    Set(card, "type", c.kind);
    Fill(card, c.fields);
    const auto typed = FormState(card);
    Press(card, "add");
    // Each failed press raises exactly one error dialog.
    EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{c.error});
    // The list stays empty across all cases, since every case fails.
    EXPECT_TRUE(gui().sources.empty());
    // The form stays open with what was typed.
    EXPECT_TRUE(Visible(Child<QPushButton>(card, "add")));
    EXPECT_EQ(FormState(card), typed);
    // "Cancel" folds the card and empties the form.
    Press(card, "cancel");
    EXPECT_FALSE(Visible(Child<QPushButton>(card, "add")));
    Press(card, "unfold");
    EXPECT_EQ(FormState(card), EmptyForm());
    Press(card, "cancel");
  }
  // Waits for any pending save, so the missing file shows that nothing was written.
  gui().waitForSaves();
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
}

TEST_F(SourcesTabTest, CardsShowSignKindAndConnectionButNoSecret) {
  GUI& g = Open(ScreenSources);
  auto mysql = Source("src-1", "Orders", "MySQL");
  mysql.Username = "app", mysql.Host = "db", mysql.Port = 3306, mysql.Database = "shop";
  mysql.Password = "hunter2-secret";
  auto s3 = Source("src-2", "Files", "S3");
  s3.BucketName = "b", s3.SecretAccessKey = "s3-secret-key";
  // The name holds markup tags, so the test can check that it is shown as plain text.
  auto custom = Source("src-3", "<b>Legacy</b>", "PostgreSQL");
  // The password inside this connection string must be shown as asterisks on the card.
  custom.ConnectionString = "postgres://admin:conn-secret@pg:5432/crm";
  // Assigning the list directly and calling Refresh rebuilds the cards from it.
  g.sources = {mysql, s3, custom};
  Refresh();

  auto cards = Cards("sourceCard");
  ASSERT_EQ(cards.size(), 3);
  struct Want {
    const char *sign, *name, *kind, *connection;
  } want[] = {
      {"🐬", "Orders", "MySQL", "app@db:3306/shop"},
      {"☁️", "Files", "S3", "s3://b/"},
      {"🐘", "<b>Legacy</b>", "PostgreSQL", "postgres://admin:********@pg:5432/crm"},
  };
  for (std::size_t i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(Text(cards[i], "sign"), want[i].sign);
    EXPECT_EQ(Text(cards[i], "name"), want[i].name);
    EXPECT_EQ(Text(cards[i], "kind"), want[i].kind);
    EXPECT_EQ(Text(cards[i], "connection"), want[i].connection);
    // Names from the file are shown as they are, never read as markup.
    EXPECT_EQ(Child<QLabel>(cards[i], "name")->textFormat(), Qt::PlainText);
  }
  // Every label on the screen is joined into one text, so a secret shown anywhere would be found.
  const std::string shown = base::Join(testing::LabelTexts(Screen()), "\n");
  for (const char* secret : {"hunter2-secret", "s3-secret-key", "conn-secret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;

  // The test button only shows an information dialog with the source's name and leaves the list as
  // it was.
  Press(cards[1], "testButton");
  RecordedDialog& info = LastDialog(RecordedDialog::Information);
  EXPECT_EQ(info.title, "Test Connection");
  EXPECT_EQ(info.text, "Testing Files...");
  EXPECT_EQ(g.sources.size(), 3);
}

TEST_F(SourcesTabTest, RenameChangesOnlyTheNameAndEmptyOrCancelChangesNothing) {
  GUI& g = Open(ScreenSources);
  g.sources = {Source("src-1", "Old", "FileSystem"), Source("src-2", "Other", "FileSystem")};
  Refresh();

  // Opens the first card's edit dialog, checks its title, buttons and prefilled name, types the
  // text, then saves or cancels.
  auto rename = [&](const std::string& text, bool save) {
    Press(Cards("sourceCard")[0], "editButton");
    RecordedDialog& d = LastDialog(RecordedDialog::Custom);
    EXPECT_EQ(d.title, "Edit Source");
    EXPECT_EQ(d.confirm, "Save");
    EXPECT_EQ(d.dismiss, "Cancel");
    auto* entry = Child<QLineEdit>(d.content.get(), "name");
    EXPECT_EQ(S(entry->text()), g.sources[0].Name);
    entry->setText(Q(text));
    dialogs().Press(d, save);
    testing::FlushUi();
  };
  // An empty name saved and a name cancelled both change nothing, and no file is written.
  rename("", true);
  rename("Dropped", false);
  EXPECT_EQ(g.sources[0].Name, "Old");
  gui().waitForSaves();
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));

  rename("New name", true);
  EXPECT_EQ(g.sources[0].Name, "New name");
  // Renaming keeps the identifier.
  EXPECT_EQ(g.sources[0].ID, "src-1");
  EXPECT_EQ(Text(Cards("sourceCard")[0], "name"), "New name");
  EXPECT_EQ(Saved().Sources, g.sources);
}

// Two sources added within one second stay apart, and each card's delete
// removes that card's own record, also where a hand-edited file repeats an
// identifier.
TEST_F(SourcesTabTest, DeleteAsksFirstAndRemovesTheCardsOwnRecord) {
  GUI& g = Open(ScreenSources);
  for (const char* name : {"dupA", "dupB"}) {
    QWidget* card = UnfoldedForm();
    Fill(card, {{"name", name}, {"type", "FileSystem"}, {"directory", "/srv"}});
    Press(card, "add");
  }
  ASSERT_EQ(g.sources.size(), 2);
  EXPECT_EQ(g.sources[0].ID, "src-1750000000");
  // Two adds within the same second get consecutive seconds, so the two identifiers differ.
  EXPECT_EQ(g.sources[1].ID, "src-1750000001");
  Press(Cards("sourceCard")[1], "deleteButton");
  RecordedDialog& second = LastDialog(RecordedDialog::Confirm);
  EXPECT_EQ(second.title, "Delete Source");
  EXPECT_EQ(second.text, "Are you sure you want to delete \"dupB\"?");
  dialogs().Press(second, true);
  testing::FlushUi();
  ASSERT_EQ(g.sources.size(), 1);
  EXPECT_EQ(g.sources[0].Name, "dupA");

  // B and C share "src-7", so deleting the third card must remove C, not B.
  g.sources = {Source("src-1", "A", "S3"), Source("src-7", "B", "S3"), Source("src-7", "C", "S3")};
  Refresh();
  Press(Cards("sourceCard")[2], "deleteButton");
  RecordedDialog& no = LastDialog(RecordedDialog::Confirm);
  EXPECT_EQ(no.text, "Are you sure you want to delete \"C\"?");
  // Declining the confirmation leaves all three records.
  dialogs().Press(no, false);
  EXPECT_EQ(g.sources.size(), 3);

  Press(Cards("sourceCard")[2], "deleteButton");
  dialogs().Press(LastDialog(RecordedDialog::Confirm), true);
  testing::FlushUi();
  ASSERT_EQ(g.sources.size(), 2);
  EXPECT_EQ(g.sources[0].Name, "A");
  EXPECT_EQ(g.sources[1].Name, "B");
  EXPECT_EQ(Cards("sourceCard").size(), 2);
  EXPECT_EQ(Saved().Sources, g.sources);
}

// When the list changes under an open dialog (a failed save puts back what
// the file holds) and the card's record can no longer be told apart from
// another with its identifier, nothing is removed or renamed, and the user
// is told why.
TEST_F(SourcesTabTest, ARecordThatCannotBeToldApartIsLeftAlone) {
  GUI& g = Open(ScreenSources);
  g.sources = {Source("src-7", "B", "S3"), Source("src-7", "C", "S3")};
  Refresh();
  // In this list B stays at index 0 but the card's record C is gone, and three records share the
  // ID, so the card's record can no longer be found.
  const std::vector<core::DataSourceConfig> changed = {Source("src-7", "B", "S3"), Source("src-7", "D", "S3"),
                                                       Source("src-7", "E", "S3")};

  Press(Cards("sourceCard")[1], "deleteButton");
  RecordedDialog& del = LastDialog(RecordedDialog::Confirm);
  // The list is swapped while the dialog is open, before the confirmation is pressed.
  g.sources = changed;
  dialogs().Press(del, true);
  testing::FlushUi();
  EXPECT_EQ(g.sources, changed);
  ASSERT_EQ(dialogs().Errors().size(), 1);
  EXPECT_NE(dialogs().Errors()[0].find("several sources have the identifier \"src-7\""), std::string::npos)
      << dialogs().Errors()[0];

  dialogs().Clear();
  // The first Refresh drops the cards built for the changed list. The second builds cards for the
  // restored two-record list, so card 1 is C again.
  Refresh();
  g.sources = {Source("src-7", "B", "S3"), Source("src-7", "C", "S3")};
  Refresh();
  Press(Cards("sourceCard")[1], "editButton");
  RecordedDialog& edit = LastDialog(RecordedDialog::Custom);
  Child<QLineEdit>(edit.content.get(), "name")->setText("Renamed");
  g.sources = changed;
  dialogs().Press(edit, true);
  testing::FlushUi();
  EXPECT_EQ(g.sources, changed);
  EXPECT_EQ(dialogs().Errors().size(), 1);

  // While the card's record is still where it was, it is the one renamed.
  dialogs().Clear();
  // Cards are rebuilt from the three-record list left by the failed rename, so card 1 is D, still
  // at index 1, and renaming it succeeds.
  Refresh();
  Press(Cards("sourceCard")[1], "editButton");
  RecordedDialog& again = LastDialog(RecordedDialog::Custom);
  Child<QLineEdit>(again.content.get(), "name")->setText("Renamed");
  dialogs().Press(again, true);
  testing::FlushUi();
  EXPECT_TRUE(dialogs().Errors().empty());
  EXPECT_EQ(g.sources[0].Name, "B");
  EXPECT_EQ(g.sources[1].Name, "Renamed");
  EXPECT_EQ(g.sources[2].Name, "E");
}

// A name far wider than the window ends in "…" on its card, with the whole
// name in the tooltip; the list never scrolls sideways and every card keeps
// its buttons in view. The rename dialog's entry is as wide as a good part
// of the name, not the toolkit's default, and never wider than the screen.
TEST_F(SourcesTabTest, ALongNameIsShortenedAndTheButtonsStayInView) {
  GUI& g = Open(ScreenSources);
  QFont bold = QApplication::font();
  bold.setBold(true);
  std::string name;
  while (QFontMetrics(bold).horizontalAdvance(Q(name)) < 3 * g.window->width()) name += "Quarterly archive of ";
  g.sources = {Source("src-1", name, "FileSystem"), Source("src-2", "Short", "FileSystem")};
  // A long path makes the connection label overflow as well.
  g.sources[0].Path = "/srv/" + name;
  Refresh();

  auto* scroll = Screen()->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // A horizontal maximum of 0 means the scroll area has nothing to scroll sideways.
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the list does not scroll sideways";
  const QRect view = scroll->viewport()->rect();
  for (QFrame* card : Cards("sourceCard")) {
    for (const char* button : {"testButton", "editButton", "deleteButton"}) {
      QPushButton* b = Child<QPushButton>(card, button);
      // Maps each button's rectangle into viewport coordinates so it can be compared with the
      // visible area.
      const QRect r(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size());
      EXPECT_TRUE(view.contains(r)) << button;
    }
  }
  auto* long_name = dynamic_cast<ShortenedLabel*>(Child<QLabel>(Cards("sourceCard")[0], "name"));
  ASSERT_NE(long_name, nullptr);
  // The label keeps the full name as its text, and only the drawing is shortened.
  EXPECT_EQ(S(long_name->text()), name);
  EXPECT_TRUE(long_name->elided());
  EXPECT_NE(S(long_name->toolTip()).find(name), std::string::npos);
  auto* connection = dynamic_cast<ShortenedLabel*>(Child<QLabel>(Cards("sourceCard")[0], "connection"));
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->elided());
  auto* short_name = dynamic_cast<ShortenedLabel*>(Child<QLabel>(Cards("sourceCard")[1], "name"));
  ASSERT_NE(short_name, nullptr);
  EXPECT_FALSE(short_name->elided());
  // A name that fits gets no tooltip.
  EXPECT_TRUE(short_name->toolTip().isEmpty());

  // The width of 'x' in the application font is the unit for the entry's bounds below.
  const int x = QFontMetrics(QApplication::font()).horizontalAdvance(QLatin1Char('x'));
  for (QFrame* card : Cards("sourceCard")) {
    Press(card, "editButton");
    RecordedDialog& d = LastDialog(RecordedDialog::Custom);
    auto* entry = Child<QLineEdit>(d.content.get(), "name");
    // The entry's real minimum is the larger of its set minimum width and its minimum size hint.
    const int width = std::max(entry->minimumWidth(), entry->minimumSizeHint().width());
    EXPECT_GE(width, 30 * x);
    EXPECT_LE(width, 60 * x + entry->sizeHint().width());
    // The entry must also stay narrower than the usable screen, however long the name.
    EXPECT_LT(width, g.window->screen()->availableGeometry().width());
    dialogs().Press(d, false);
    testing::FlushUi();
  }
}

TEST_F(SourcesTabTest, AJobWhoseSourceWasDeletedCannotStart) {
  GUI& g = Open(ScreenSources);
  g.sources = {Source("src-1", "A", "FileSystem")};
  core::DestinationConfig d;
  d.ID = "dst-1";
  d.DestType = "S3";
  g.destinations = {d};
  // The job refers to the source by its identifier "src-1".
  g.jobsController().createJob("Job", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  ASSERT_EQ(g.jobsController().jobs.size(), 1);
  const std::string job = g.jobsController().jobs.begin()->first;
  Refresh();

  Press(Cards("sourceCard")[0], "deleteButton");
  dialogs().Press(LastDialog(RecordedDialog::Confirm), true);
  testing::FlushUi();
  // Once its source is deleted, starting the job fails with an error and the job stays Pending.
  g.jobsController().startJob(job);
  EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{"source configuration not found"});
  EXPECT_EQ(g.jobsController().jobs.at(job)->Snapshot().State, models::MigrationState::Pending);
}

TEST_F(SourcesTabTest, SavedFileHoldsEncryptedCredentialsAndLogsNoSecret) {
  Open(ScreenSources);
  QWidget* card = UnfoldedForm();
  Set(card, "name", "Orders");
  Set(card, "host", "db");
  Set(card, "database", "shop");
  Set(card, "password", "pw-in-the-clear");
  Press(card, "add");
  card = UnfoldedForm();
  Set(card, "name", "Bucket");
  Set(card, "type", "S3");
  Set(card, "bucket", "b");
  Set(card, "secretKey", "sk-in-the-clear");
  Press(card, "add");

  const std::string text = SavedText();
  // The file is readable and writable by its owner only.
  EXPECT_EQ(SavedMode(), 0600);
  EXPECT_NE(text.find("\"encrypted\": true"), std::string::npos);
  for (const char* secret : {"pw-in-the-clear", "sk-in-the-clear"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(LogText().find(secret), std::string::npos) << secret;
  }
  const config::ConfigData saved = Saved();
  ASSERT_EQ(saved.Sources.size(), 2);
  // Reading the file back yields the typed secrets, so what was encrypted on disk is decrypted
  // again when loading.
  EXPECT_EQ(saved.Sources[0].Password, "pw-in-the-clear");
  EXPECT_EQ(saved.Sources[1].SecretAccessKey, "sk-in-the-clear");
  // The schedules and destinations are written too, as empty lists.
  EXPECT_NE(text.find("\"destinations\": null"), std::string::npos);
}

TEST_F(SourcesTabTest, RebuildingTheTabDiscardsAHalfTypedForm) {
  Open(ScreenSources);
  QWidget* card = UnfoldedForm();
  Set(card, "name", "half");
  Set(card, "type", "PostgreSQL");
  // Refresh rebuilds the tab, so the half-typed form is replaced by a folded, empty one and
  // nothing is added.
  Refresh();
  QWidget* fresh = AddCard();
  EXPECT_FALSE(Visible(Child<QPushButton>(fresh, "add")));
  EXPECT_EQ(FormState(fresh), EmptyForm());
  EXPECT_TRUE(gui().sources.empty());
}

}  // namespace
}  // namespace orvane::gui
