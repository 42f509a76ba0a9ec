/*
 * Drives the Destinations tab through a TabTest fixture, finding widgets by object name. The tests
 * check the form as first built and after a reset, which rows each kind shows, a record added per
 * kind with IDs from the fake clock, the order of required-entry errors, and renaming and deleting
 * from the cards. Each test ends by comparing the window's list with the saved config or the
 * widgets on screen.
 */
#include <map>

#include <gtest/gtest.h>

#include "pkg/base/text.h"
#include "pkg/gui/common/screen.h"
#include "testing/support/gui/tab_test_helpers.h"

namespace orvane::gui {
namespace {

using testing::RecordedDialog;
using testing::TabTest;

class DestinationsTabTest : public TabTest {
 protected:
  // "addDestinationCard" is the object name given to the form's AddCard.
  QWidget* AddCard() { return AddCardWidget("addDestinationCard"); }
  // The form's entries are pressed and filled only after "unfold".
  QWidget* UnfoldedForm() {
    QWidget* card = AddCard();
    Press(card, "unfold");
    return card;
  }
  std::map<std::string, std::string> FormState(const QWidget* card) {
    std::map<std::string, std::string> out;
    // Reads hidden entries too, so a leftover value in a row the current kind hides still shows up
    // in a comparison.
    for (const char* f : {"name", "type", "accessKey", "secretKey", "profile", "region", "bucket", "prefix",
                          "storageClass", "host", "port", "database", "username", "password", "filePath",
                          "apiEndpoint", "apiKey"})
      out[f] = Text(card, f);
    return out;
  }
  // Only ID, name and kind are set, enough for a card to be built.
  static core::DestinationConfig Destination(std::string id, std::string name, std::string kind) {
    core::DestinationConfig d;
    d.ID = std::move(id);
    d.Name = std::move(name);
    d.DestType = std::move(kind);
    return d;
  }
};

// The form as built (port empty) or after a reset (port "3306").
std::map<std::string, std::string> EmptyForm(const std::string& port) {
  // Every entry empty, with the kind and storage class that both the constructor and Reset choose.
  std::map<std::string, std::string> m;
  for (const char* f : {"name", "accessKey", "secretKey", "profile", "region", "bucket", "prefix", "host",
                        "database", "username", "password", "filePath", "apiEndpoint", "apiKey"})
    m[f] = "";
  m["type"] = "S3";
  m["storageClass"] = "STANDARD";
  m["port"] = port;
  return m;
}

TEST_F(DestinationsTabTest, FormStartsOnS3WithAnEmptyPortAndMaskedSecrets) {
  Open(ScreenDestinations);
  EXPECT_TRUE(testing::HasLabel(Screen(), "Destinations"));
  EXPECT_TRUE(testing::HasLabel(Screen(), "Manage your migration destinations"));
  QWidget* card = AddCard();
  EXPECT_EQ(S(Child<QPushButton>(card, "unfold")->text()), "Add New Destination");
  Press(card, "unfold");
  // A fresh form gives EmptyForm(""): "3306" is only the port's placeholder.
  EXPECT_EQ(FormState(card), EmptyForm(""));
  EXPECT_EQ(S(Child<QLineEdit>(card, "name")->placeholderText()), "Destination name");
  for (const char* secret : {"secretKey", "password", "apiKey"})
    EXPECT_EQ(Child<QLineEdit>(card, secret)->echoMode(), QLineEdit::Password) << secret;

  QWidget* area = Child<QWidget>(card, "kindArea");
  using Rows = std::vector<std::string>;
  // Under S3 the seven S3 rows are the only ones visible.
  EXPECT_EQ(VisibleRowLabels(area),
            (Rows{"Access Key", "Secret Key", "Profile", "Region", "Bucket", "Prefix", "Storage Class"}));
  // A change of kind writes the port: "3306" for MySQL, then "5432" for PostgreSQL.
  Set(card, "type", "MySQL");
  EXPECT_EQ(Text(card, "port"), "3306");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Host", "Port", "Database", "Username", "Password"}));
  Set(card, "type", "PostgreSQL");
  EXPECT_EQ(Text(card, "port"), "5432");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"Host", "Port", "Database", "Username", "Password"}));
  Set(card, "type", "DuckDB");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"File Path"}));
  Set(card, "type", "CloudDB");
  EXPECT_EQ(VisibleRowLabels(area), (Rows{"API Endpoint", "API Key"}));

  // After a reset the port holds "3306", though it stays hidden under S3.
  Press(card, "cancel");
  // Cancel resets the form; unfolding again shows the reset state.
  Press(card, "unfold");
  EXPECT_EQ(FormState(card), EmptyForm("3306"));
  EXPECT_FALSE(Visible(Child<QLineEdit>(card, "port")));
}

TEST_F(DestinationsTabTest, AddsEachKindThroughTheForm) {
  // The ID set here is overwritten per case below.
  auto rec = [](std::string kind, auto fill) {
    core::DestinationConfig d;
    d.ID = "dst-1750000000";
    d.Name = "To " + kind;
    d.DestType = kind;
    fill(d);
    return d;
  };
  struct Case {
    std::string kind;
    Fields fields;
    core::DestinationConfig want;
  } cases[] = {
      {"S3",
       {{"accessKey", "AK"}, {"secretKey", "SK"}, {"bucket", "archive"}, {"prefix", "daily/"},
        {"storageClass", "GLACIER_IR"}},
       rec("S3",
           [](auto& d) {
             // No region is filled in, so "us-east-1" is what an empty region entry yields.
             d.AccessKeyID = "AK", d.SecretAccessKey = "SK", d.Region = "us-east-1", d.BucketName = "archive";
             d.Prefix = "daily/", d.StorageClass = "GLACIER_IR";
           })},
      {"MySQL", {{"host", "h"}, {"database", "d"}, {"username", "u"}, {"password", "p"}},
       rec("MySQL",
           [](auto& d) { d.Host = "h", d.Port = 3306, d.Database = "d", d.Username = "u", d.Password = "p"; })},
      {"PostgreSQL", {{"host", "h"}, {"port", " 6543"}, {"database", "d"}},
       rec("PostgreSQL", [](auto& d) { d.Host = "h", d.Port = 6543, d.Database = "d"; })},
      {"DuckDB", {{"filePath", "/out.duckdb"}}, rec("DuckDB", [](auto& d) { d.FilePath = "/out.duckdb"; })},
      {"CloudDB", {{"apiEndpoint", "https://api.example.com/v1"}, {"apiKey", "key-1"}},
       rec("CloudDB", [](auto& d) { d.APIEndpoint = "https://api.example.com/v1", d.APIKey = "key-1"; })},
  };
  Open(ScreenDestinations);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The number of records so far sets the expected ID and card count.
    const std::size_t before = gui().destinations.size();
    QWidget* card = UnfoldedForm();
    // Kind comes first so that its port ("5432" for PostgreSQL) is then overwritten by the case's
    // " 6543", which the record stores as 6543.
    Fill(card, {{"name", "To " + c.kind}, {"type", c.kind}});
    Fill(card, c.fields);
    Press(card, "add");
    EXPECT_TRUE(dialogs().Errors().empty());
    ASSERT_EQ(gui().destinations.size(), before + 1);
    // All are added within one second of the fake clock: each takes the
    // next second that no record has.
    auto want = c.want;
    // For example, PostgreSQL is the third case, so before is 2 and the ID is "dst-1750000002".
    want.ID = "dst-" + std::to_string(1'750'000'000 + before);
    EXPECT_EQ(gui().destinations.back(), want);
    EXPECT_NE(LogText().find("Added destination: To " + c.kind), std::string::npos);
    EXPECT_EQ(Cards("destinationCard").size(), before + 1);
    // The add button is hidden again after adding, so the form has folded.
    EXPECT_FALSE(Visible(Child<QPushButton>(AddCard(), "add")));
  }
  const auto cards = Cards("destinationCard");
  EXPECT_EQ(Text(cards[0], "sign"), "🪣");
  // The S3 text is made from bucket, prefix and region.
  EXPECT_EQ(Text(cards[0], "connection"), "s3://archive/daily/ (us-east-1)");
  // No username was given, so nothing stands before the "@".
  EXPECT_EQ(Text(cards[2], "connection"), "@h:6543/d");
  EXPECT_EQ(Text(cards[4], "sign"), "☁️");
  EXPECT_EQ(Text(cards[4], "connection"), "https://api.example.com/v1");

  const std::string text = SavedText();
  // "SK" and "p" are searched with quotes because the bare letters would match elsewhere; none of
  // the three secrets is in the saved text.
  for (const char* secret : {"\"SK\"", "\"p\"", "key-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  const config::ConfigData saved = Saved();
  EXPECT_EQ(saved.Destinations, gui().destinations);
  // Reading the config back still gives the API key, while no label on screen shows it.
  EXPECT_EQ(saved.Destinations[4].APIKey, "key-1");
  EXPECT_EQ(base::Join(testing::LabelTexts(Screen()), "\n").find("key-1"), std::string::npos);
}

// Each case leaves out entries its kind requires; only one error is reported, the name's first.
TEST_F(DestinationsTabTest, RequiredEntriesAreCheckedNameFirst) {
  struct Case {
    std::string kind;
    Fields fields;
    std::string error;
  } cases[] = {
      {"CloudDB", {{"apiEndpoint", "https://x"}}, "destination name is required"},
      {"S3", {{"name", "n"}}, "bucket name is required"},
      {"MySQL", {{"name", "n"}, {"host", "h"}}, "host and database are required"},
      {"DuckDB", {{"name", "n"}}, "file path is required"},
      {"CloudDB", {{"name", "n"}, {"apiEndpoint", "https://x"}}, "API endpoint and key are required"},
  };
  Open(ScreenDestinations);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dialogs().Clear();
    QWidget* card = UnfoldedForm();
    Set(card, "type", c.kind);
    Fill(card, c.fields);
    Press(card, "add");
    // Exactly one error, and the add button stays visible, so the form stays open.
    EXPECT_EQ(dialogs().Errors(), std::vector<std::string>{c.error});
    EXPECT_TRUE(Visible(Child<QPushButton>(card, "add")));
    // Cancel resets the form before the next case.
    Press(card, "cancel");
  }
  // No failed case added a record.
  EXPECT_TRUE(gui().destinations.empty());
}

TEST_F(DestinationsTabTest, CardsRenameAndDelete) {
  GUI& g = Open(ScreenDestinations);
  auto pg = Destination("dst-1", "Warehouse", "PostgreSQL");
  // The password inside the connection string is masked on the card.
  pg.ConnectionString = "host=pg user=etl password=conn-secret dbname=dw";
  // An unknown kind gets the cloud sign and an empty connection text.
  g.destinations = {pg, Destination("dst-2", "Other", "Mystery")};
  // The list was changed directly, so the cards are rebuilt by hand.
  Refresh();
  auto cards = Cards("destinationCard");
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(Text(cards[0], "connection"), "host=pg user=etl password=******** dbname=dw");
  EXPECT_EQ(Text(cards[1], "sign"), "☁️");
  EXPECT_EQ(Text(cards[1], "connection"), "");

  Press(cards[0], "testButton");
  EXPECT_EQ(LastDialog(RecordedDialog::Information).text, "Testing Warehouse...");

  Press(cards[1], "editButton");
  RecordedDialog& edit = LastDialog(RecordedDialog::Custom);
  EXPECT_EQ(edit.title, "Edit Destination");
  Child<QLineEdit>(edit.content.get(), "name")->setText("Renamed");
  // Accepting the dialog changes the name but keeps the ID "dst-2".
  dialogs().Press(edit, true);
  // Runs pending UI work so the change is applied before the checks.
  testing::FlushUi();
  EXPECT_EQ(g.destinations[1].Name, "Renamed");
  EXPECT_EQ(g.destinations[1].ID, "dst-2");

  // The cards are fetched again, since the rename rebuilt the list.
  Press(Cards("destinationCard")[0], "deleteButton");
  RecordedDialog& del = LastDialog(RecordedDialog::Confirm);
  EXPECT_EQ(del.title, "Delete Destination");
  // The confirmation quotes the record's name.
  EXPECT_EQ(del.text, "Are you sure you want to delete \"Warehouse\"?");
  dialogs().Press(del, true);
  testing::FlushUi();
  // Only the renamed record is left, and the saved config matches the list.
  ASSERT_EQ(g.destinations.size(), 1);
  EXPECT_EQ(g.destinations[0].Name, "Renamed");
  EXPECT_EQ(Cards("destinationCard").size(), 1);
  EXPECT_EQ(Saved().Destinations, g.destinations);
}

}  // namespace
}  // namespace orvane::gui
