/*
 * Checks the prompt enrichment layer through its public surface: the registered task prompts of
 * ActionEnhancer, how Service::ProcessContext decides whether to append one and fills its
 * placeholders, the Markdown screen and entity blocks built by ContextBuilder, and the helpers
 * BuildIntelligenceContext, IsProactiveAction and FormatValue. Expected strings are compared
 * whole, so they pin exact spacing, heading levels, the ordering of map entries and the truncation
 * counts. Each test builds its own Service or ContextBuilder, so no state is shared between tests.
 */
#include "pkg/intelligence/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane::intelligence {
namespace {

// The schedule prompt's own text starts with a line feed, so after the two-line-feed separator
// three line feeds follow the message.
const std::string kSchedulePromptStart = "\n**TASK: Schedule Configuration Help**\n";

// Pins the registration order and each prompt's unfilled length, so any edit to a prompt's text
// changes one of these sizes.
TEST(ActionEnhancerTest, PromptsAreRegisteredInOrderWithTheirSizes) {
  Service s = NewService();
  std::vector<std::pair<std::string, std::size_t>> want = {
      {"migration_help", 445},     {"source_config", 597},        {"destination_config", 521},
      {"schedule_help", 558},      {"error_diagnosis", 532},      {"auto_fix_suggestions", 637},
      {"validation_preview", 636}, {"common_issues", 551},        {"detect_anomalies", 652},
      {"trend_analysis", 652}};
  ASSERT_EQ(s.GetSupportedActions().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.GetSupportedActions()[i], want[i].first);
    // Without a context the prompt is appended unchanged, so its size shows.
    std::string out = s.enhancer().EnhancePrompt("", want[i].first, nullptr);
    // An empty message plus the two-character separator, so the output length is the prompt's
    // length plus 2.
    EXPECT_EQ(out.size(), 2 + want[i].second) << want[i].first;
    // Two separator line feeds plus the prompt's own leading one; the prompt also ends in a line
    // feed, checked next.
    EXPECT_EQ(out.substr(0, 3), "\n\n\n");
    EXPECT_EQ(out.back(), '\n');
  }
  // policy_insights has no registered prompt, so enhancement leaves messages alone for it.
  EXPECT_FALSE(s.enhancer().HasAction("policy_insights"));
}

// A task block is appended only when the role is spelled exactly user and the action has a prompt.
TEST(ProcessContextTest, TaskBlockOnlyForUserMessagesWithAPromptedAction) {
  Service s;
  IntelligenceContext ctx;
  ctx.Action = "schedule_help";
  Enhancement e = s.ProcessContext(&ctx, "When does it run?", "user");
  // rfind with position 0 is a starts-with check: the message, the separator, then the prompt's
  // first line.
  ASSERT_EQ(e.EnhancedMessage.rfind("When does it run?\n\n" + kSchedulePromptStart, 0), 0u) << e.EnhancedMessage;
  // The schedule prompt keeps its registered length of 558 after filling, the same size the
  // registration test expects.
  EXPECT_EQ(e.EnhancedMessage.size(), std::string("When does it run?\n\n").size() + 558);
  EXPECT_TRUE(e.EnhancedMessage.ends_with("- How to handle failures\n"));

  struct Case {
    std::string action, role;
  } unchanged[] = {{"schedule_help", "assistant"}, {"schedule_help", "User"}, {"", "user"}, {"policy_insights", "user"}};
  for (const auto& c : unchanged) {
    ctx.Action = c.action;
    EXPECT_EQ(s.ProcessContext(&ctx, "hi", c.role).EnhancedMessage, "hi") << c.action << "/" << c.role;
  }

  // A null context leaves the message untouched and yields no screen data and no context blocks.
  Enhancement none = s.ProcessContext(nullptr, "plain", "user");
  EXPECT_EQ(none.EnhancedMessage, "plain");
  EXPECT_TRUE(none.ScreenData.empty());
  EXPECT_TRUE(none.AdditionalContext.empty());
}

// Placeholders are replaced even with no entity type set: the test expects the word record in that
// place, and the type itself once one is given.
TEST(ProcessContextTest, EntityTypePlaceholder) {
  Service s;
  IntelligenceContext ctx;
  ctx.Action = "auto_fix_suggestions";
  std::string out = s.ProcessContext(&ctx, "fix", "user").EnhancedMessage;
  EXPECT_NE(out.find("Analyze the record data"), std::string::npos);
  EXPECT_EQ(out.find("{entity_type}"), std::string::npos);
  ctx.EntityType = "source";
  ctx.Action = "common_issues";
  out = s.ProcessContext(&ctx, "fix", "user").EnhancedMessage;
  EXPECT_NE(out.find("this type of source."), std::string::npos);
}

// ScreenData merges Metadata with each filter keyed under a Filter: prefix, while the screen block
// lists the filters sorted by key, not in the order they were given.
TEST(ProcessContextTest, ScreenDataAndContextBlocks) {
  Service s;
  IntelligenceContext ctx;
  ctx.Action = "migration_help";
  ScreenContext sc;
  sc.CurrentPage = "Migrations";
  sc.PageType = "Migrations";
  sc.Metadata = {{"migration_count", "2"}};
  sc.Filters = {{"status", "failed"}, {"owner", "me"}, {"kind", "db"}};
  ctx.Screen = sc;
  Enhancement e = s.ProcessContext(&ctx, "help", "user");
  EXPECT_EQ(e.CurrentScreen, "Migrations");
  std::map<std::string, std::string> want = {
      {"migration_count", "2"}, {"Filter: status", "failed"}, {"Filter: owner", "me"}, {"Filter: kind", "db"}};
  EXPECT_EQ(e.ScreenData, want);
  ASSERT_EQ(e.AdditionalContext.size(), 1u);  // an entity-less context adds only the screen block
  EXPECT_EQ(e.AdditionalContext[0],
            "## Current Context\n**Current Page**: Migrations\n**Page Type**: Migrations\n"
            "**Active Filters**: kind=db, owner=me, status=failed\n**Additional Context**: migration_count=2");

  // An entity with an empty type adds nothing; an empty screen still says where we are.
  ctx.Screen = ScreenContext{};
  // An EntityContext with an empty type produces no entity block, while a screen with no fields
  // set still yields its heading.
  ctx.Entity = EntityContext{};
  e = s.ProcessContext(&ctx, "help", "user");
  ASSERT_EQ(e.AdditionalContext.size(), 1u);
  EXPECT_EQ(e.AdditionalContext[0], "## Current Context");
}

// At most the first three selected items get lines; an item whose entries all lack a value prints
// nothing but keeps its number, so items 1 and 3 appear and the last two of five are only counted.
TEST(ContextBuilderTest, SelectedItems) {
  ContextBuilder b;
  ScreenContext sc;
  for (int i = 0; i < 5; ++i) sc.SelectedItems.push_back({{"name", "s" + std::to_string(i)}, {"type", "MySQL"}});
  sc.SelectedItems[1] = {{"name", nullptr}};  // no entry with a value: no line
  EXPECT_EQ(b.BuildScreenContext(&sc),
            "## Current Context\n**Selected Items**: 5 item(s)\n  - Item 1: name=s0, type=MySQL\n"
            "  - Item 3: name=s2, type=MySQL\n  ... and 2 more");
  // With exactly three items nothing is left over, so no summary line is written.
  sc.SelectedItems.resize(3);
  EXPECT_EQ(b.BuildScreenContext(&sc).find("more"), std::string::npos);
  EXPECT_EQ(b.BuildScreenContext(nullptr), "");
}

// Lines come in a fixed order, user, then groups joined by comma and space, then the recent error,
// whatever order the fields were set in.
TEST(ContextBuilderTest, ScreenLinesInOrder) {
  ContextBuilder b;
  ScreenContext sc;
  sc.UserEmail = "a@b.c";
  sc.UserGroups = {"ops", "dev"};
  sc.Error = "boom";
  EXPECT_EQ(b.BuildScreenContext(&sc),
            "## Current Context\n**User**: a@b.c\n**User Groups**: ops, dev\n**Recent Error**: boom");
}

// Errors group by severity with the Error grade first; an empty severity lands in the Error grade,
// a Fatal one counts toward the total but is listed nowhere, and a grade lists at most five
// entries before summarising the rest.
TEST(ContextBuilderTest, ErrorsByGrade) {
  ContextBuilder b;
  EntityContext e;
  e.EntityType = "migration";
  e.EntityID = "m1";
  for (int i = 0; i < 7; ++i) e.Errors.push_back({"W" + std::to_string(i), "", "", "Warning", ""});
  e.Errors[0].Field = "host";
  e.Errors[0].Message = "unreachable";
  e.Errors.push_back({"E1", "bad", "", "", ""});
  e.Errors.push_back({"X1", "odd", "", "Fatal", ""});  // counted, not listed
  EXPECT_EQ(b.BuildEntityContext(&e),
            "\n## Migration Details\n**Migration ID**: m1\n"
            "\n### Errors (9 total)\n"
            "\n**Error Grade (1 error(s))**:\n- **E1**\n  bad\n"
            "\n**Warning Grade (7 error(s))**:\n- **W0** - Field: 'host'\n  unreachable\n- **W1**\n- **W2**\n- **W3**\n"
            "- **W4**\n  ... and 2 more Warning error(s)");
}

// Known types get fixed lines: empty strings and zero counts are skipped, a float progress is
// printed with one decimal so 42.25 becomes 42.2%, and last_run is not shown.
TEST(ContextBuilderTest, TypeLines) {
  ContextBuilder b;
  EntityContext e;
  e.EntityType = "migration";
  e.EntityID = "m1";
  e.EntityData = {{"name", "Nightly"}, {"source", ""},        {"status", "Failed"},
                  {"progress", 42.25},  {"error_count", 3},   {"last_run", 7}};
  EXPECT_EQ(b.BuildEntityContext(&e),
            "\n## Migration Details\n**Migration ID**: m1\n**Name**: Nightly\n**Status**: Failed\n"
            "**Progress**: 42.2%\n**Errors**: 3");
  // Progress is printed only for a float value, so the integer 50 suppresses the line.
  e.EntityData["progress"] = 50;  // an integer is not a float
  e.EntityData["error_count"] = 0;
  EXPECT_EQ(b.BuildEntityContext(&e).find("Progress"), std::string::npos);
  EXPECT_EQ(b.BuildEntityContext(&e).find("Errors"), std::string::npos);

  e = EntityContext{};
  e.EntityType = "schedule";
  // A schedule maps enabled false to Disabled and shows the cron text as given; the ID line stays
  // even when the ID is empty.
  e.EntityData = {{"enabled", false}, {"cron_expression", "0 0 * * * *"}};
  EXPECT_EQ(b.BuildEntityContext(&e),
            "\n## Schedule Details\n**Schedule ID**: \n**Schedule**: 0 0 * * * *\n**Status**: Disabled");

  e = EntityContext{};
  e.EntityType = "source";
  e.EntityData = {{"connected", true}, {"host", "db1"}};
  EXPECT_EQ(b.BuildEntityContext(&e), "\n## Source Details\n**Source ID**: \n**Host**: db1\n**Status**: Connected");
}

// Unknown types get their first letter capitalised and their first ten fields in key order; the
// zero-padded keys make that key order match their numbering.
TEST(ContextBuilderTest, OtherTypesListAtMostTenFields) {
  ContextBuilder b;
  EntityContext e;
  e.EntityType = "policy_record";
  for (int i = 0; i < 12; ++i) e.EntityData[fmt::format("k{:02d}", i)] = i;
  std::string out = b.BuildEntityContext(&e);
  EXPECT_TRUE(out.starts_with("\n## Policy_record Details\n**Policy_record ID**: \n**k00**: 0\n")) << out;
  EXPECT_TRUE(out.ends_with("**k09**: 9\n... and 2 more fields")) << out;
}

// f0 to f6 are editable and ro is not, giving 7; f0, f1 and ro are required, giving 3. Five
// editable names are listed in key order and the remaining two counted.
TEST(ContextBuilderTest, FieldInformation) {
  ContextBuilder b;
  EntityContext e;
  e.EntityType = "source";
  for (int i = 0; i < 7; ++i) e.FieldMetadata[fmt::format("f{}", i)] = {true, i < 2, ""};
  e.FieldMetadata["ro"] = {false, true, ""};
  EXPECT_EQ(b.BuildEntityContext(&e),
            "\n## Source Details\n**Source ID**: \n\n### Field Information\n**Editable Fields**: 7\n"
            "**Required Fields**: 3\n**Examples of editable fields**:\n  - f0\n  - f1\n  - f2\n  - f3\n  - f4\n"
            "  ... and 2 more");
}

TEST(IntelligenceServiceTest, HelpersAndValues) {
  Service s;
  // check_alerts counts as proactive even though it has no registered prompt.
  EXPECT_TRUE(s.IsProactiveAction("check_alerts"));
  EXPECT_TRUE(s.IsProactiveAction("detect_anomalies"));
  EXPECT_FALSE(s.IsProactiveAction("migration_help"));

  ValueMap data = {{"id", "src-1"}, {"name", "A"}};
  ScreenContext sc;
  sc.CurrentPage = "Sources";
  // The entity's ID is taken from the data's id entry; with no data at all the context gets no
  // entity.
  IntelligenceContext c = s.BuildIntelligenceContext("source_config", "source", &data, &sc, {});
  ASSERT_TRUE(c.Entity);
  EXPECT_EQ(c.Entity->EntityID, "src-1");
  EXPECT_EQ(c.Entity->EntityType, "source");
  EXPECT_EQ(c.Screen->CurrentPage, "Sources");
  EXPECT_FALSE(s.BuildIntelligenceContext("a", "b", nullptr, nullptr, {}).Entity);

  struct {
    Value v;
    std::string want;
  } cases[] = {{"txt", "txt"}, {1.5, "1.5"},         {100.0, "100"},    {1e6, "1e+06"},    {123456.0, "123456"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-7, "-7"},        {true, "true"},    {nullptr, "<nil>"},
               {Value::array({1, "a"}), "[1 a]"}};
  // FormatValue prints whole doubles without a fraction, switches to exponent form from 1e6 up and
  // below 1e-4, shows null as <nil> and arrays as space-separated items in brackets.
  for (const auto& c2 : cases) EXPECT_EQ(FormatValue(c2.v), c2.want) << c2.v.dump();
}

}  // namespace
}  // namespace orvane::intelligence
