/*
 * Tests the JSON form of the configuration records: the exact compact text of empty records, round
 * trips, lenient reading, error texts for wrong types, and the indented layout. Encode and Decode
 * wrap WriteJSON and ReadJSON. Decode parses with ordered_json, so document order holds, and
 * reports a read error as a test failure while still returning the record.
 */
#include "pkg/core/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::core {
namespace {

template <class R>
std::string Encode(const R& r) {
  base::json::Writer w;
  WriteJSON(w, r);
  return w.Take();
}

template <class R>
R Decode(std::string_view text) {
  R r;
  // ordered_json is what makes the case-only duplicate checks in ReadingIsLenient depend on
  // document order.
  auto st = ReadJSON(nlohmann::ordered_json::parse(text), r);
  EXPECT_TRUE(st) << st.error().message();
  return r;
}

TEST(RecordsTest, EmptyRecordsWriteEveryFieldInOrder) {
  // The expected text fixes both the key order and that unset lists are written as null rather
  // than [].
  EXPECT_EQ(Encode(DataSourceConfig{}),
            R"({"ID":"","Name":"","SourceType":"","Host":"","Port":0,"Database":"","Username":"","Password":"",)"
            R"("SSLMode":"","FilePath":"","ReadOnly":false,"Path":"","IncludePatterns":null,"ExcludePatterns":null,)"
            R"("FollowSymlinks":false,"AccessKeyID":"","SecretAccessKey":"","AWSProfile":"","Region":"",)"
            R"("BucketName":"","Prefix":"","IncludeTables":null,"ExcludeTables":null,"ExportFormat":"",)"
            R"("ConnectionString":""})");
  EXPECT_EQ(Encode(DestinationConfig{}),
            R"({"ID":"","Name":"","DestType":"","AWSProfile":"","Region":"","BucketName":"","Prefix":"",)"
            R"("StorageClass":"","AccessKeyID":"","SecretAccessKey":"","UseAcceleration":false,"PartSizeMB":0,)"
            R"("Concurrency":0,"MultipartThresholdMB":0,"EndpointURL":"","Host":"","Port":0,"Database":"",)"
            R"("Username":"","Password":"","SSLMode":"","FilePath":"","ReadOnly":false,"APIEndpoint":"",)"
            R"("APIKey":"","MaxConnections":0,"ConnectionTimeoutSeconds":0,"QueryTimeoutSeconds":0,)"
            R"("ConnectionString":""})");
  EXPECT_EQ(Encode(ScheduleConfig{}),
            R"({"ID":"","Name":"","SourceID":"","DestinationID":"","CronExpression":"","Enabled":false,"Mode":""})");
}

TEST(RecordsTest, RoundTripKeepsNullAndEmptyListsApart) {
  DataSourceConfig s;
  s.ID = "src-1700000000";
  s.Name = "Sales <db> & co";
  // DataSourceType is std::string and the constant is a string_view, so the conversion is
  // explicit.
  s.SourceType = std::string(kDataSourcePostgreSQL);
  s.Port = 5432;
  s.Password = "p@ss:w/rd\"";
  s.ReadOnly = true;
  s.IncludeTables = std::vector<std::string>{"public.users", "orders"};
  // An engaged empty list, which must come back as [] and not as null.
  s.ExcludeTables = std::vector<std::string>{};
  s.ExportFormat = "json";
  std::string text = Encode(s);
  EXPECT_NE(text.find(R"("IncludeTables":["public.users","orders"],"ExcludeTables":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("IncludePatterns":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("Name":"Sales \u003cdb\u003e \u0026 co")"), std::string::npos);
  auto back = Decode<DataSourceConfig>(text);
  EXPECT_EQ(back, s);
  EXPECT_FALSE(back.IncludePatterns.has_value());
  ASSERT_TRUE(back.ExcludeTables.has_value());
  EXPECT_TRUE(back.ExcludeTables->empty());

  DestinationConfig d;
  d.DestType = std::string(kDestinationS3);
  // A negative value is read through the signed path. 9'000'000'000'000 is above 32 bits and is
  // read as an unsigned number that still fits int64.
  d.PartSizeMB = -5;
  d.MultipartThresholdMB = 9'000'000'000'000;
  d.UseAcceleration = true;
  d.APIKey = "key";
  EXPECT_EQ(Decode<DestinationConfig>(Encode(d)), d);

  ScheduleConfig c{"sch-1", "Nightly", "src-1", "dst-1", "0 0 2 * * *", true, "incremental"};
  EXPECT_EQ(Decode<ScheduleConfig>(Encode(c)), c);
}

TEST(RecordsTest, ReadingIsLenient) {
  // Keys in any case, an unknown nested object, null fields and a null list element are all
  // accepted in one document.
  auto s = Decode<DataSourceConfig>(R"({
    "id": "src-1", "NAME": "n", "sourcetype": "MySQL", "port": 3306, "Unknown": {"x": [1]},
    "includeTables": null, "excludetables": ["a", null], "Host": null, "auth": {"access_token": "t"}
  })");
  EXPECT_EQ(s.ID, "src-1");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.SourceType, "MySQL");
  EXPECT_EQ(s.Port, 3306);
  // Host was given as null, so it keeps its default.
  EXPECT_EQ(s.Host, "");
  EXPECT_FALSE(s.IncludeTables.has_value());
  EXPECT_EQ(s.ExcludeTables, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.Database, "");  // missing keys stay empty

  // Keys that differ only in case: the later one in the document wins.
  EXPECT_EQ(Decode<ScheduleConfig>(R"({"mode":"initial","Mode":"incremental"})").Mode, "incremental");
  // The same pair in the opposite order shows that position decides, not spelling.
  EXPECT_EQ(Decode<ScheduleConfig>(R"({"Mode":"incremental","MODE":"initial"})").Mode, "initial");

  // A null record is left as it is.
  ScheduleConfig kept;
  kept.ID = "sch-1";
  // nlohmann::json(nullptr) is a JSON null, which Read accepts without touching the record.
  ASSERT_TRUE(ReadJSON(nlohmann::json(nullptr), kept));
  EXPECT_EQ(kept.ID, "sch-1");
}

TEST(RecordsTest, WrongTypesFailNamingTheField) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Port":"3306"})", "json: cannot unmarshal string into field DataSourceConfig.Port of type int64"},
      {R"({"Port":1.5})", "json: cannot unmarshal number into field DataSourceConfig.Port of type int64"},
      {R"({"Port":18446744073709551615})", "json: cannot unmarshal number into field DataSourceConfig.Port of type int64"},
      {R"({"Name":7})", "json: cannot unmarshal number into field DataSourceConfig.Name of type string"},
      {R"({"ReadOnly":"true"})", "json: cannot unmarshal string into field DataSourceConfig.ReadOnly of type bool"},
      {R"({"IncludeTables":"users"})",
       "json: cannot unmarshal string into field DataSourceConfig.IncludeTables of type []string"},
      {R"({"IncludeTables":[1]})", "json: cannot unmarshal array into field DataSourceConfig.IncludeTables of type []string"},
      {R"([])", "json: cannot unmarshal array into DataSourceConfig"},
  };
  // Each case is a one-key document, or a bare array, parsed with nlohmann::json, so key order
  // plays no part. The array case fails before any field, and its message names only the record.
  for (const auto& c : cases) {
    DataSourceConfig s;
    auto st = ReadJSON(nlohmann::json::parse(c.json), s);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.error);
  }
  DataSourceConfig s;
  // -1 is parsed as signed and stored as it is; no range narrower than int64 is enforced.
  ASSERT_TRUE(ReadJSON(nlohmann::json::parse(R"({"Port":-1})"), s));
  EXPECT_EQ(s.Port, -1);
}

TEST(RecordsTest, IndentedDocumentLayout) {
  ScheduleConfig c{"sch-1", "N", "s", "d", "@daily", true, ""};
  // An empty prefix and two spaces per level put each key on its own line, with ": " after it.
  EXPECT_EQ(base::json::Indent(Encode(c), "", "  "),
            "{\n  \"ID\": \"sch-1\",\n  \"Name\": \"N\",\n  \"SourceID\": \"s\",\n  \"DestinationID\": \"d\",\n"
            "  \"CronExpression\": \"@daily\",\n  \"Enabled\": true,\n  \"Mode\": \"\"\n}");
}

}  // namespace
}  // namespace orvane::core
