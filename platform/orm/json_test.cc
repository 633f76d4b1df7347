/*
 * Checks the JSON column types against a real database file and in their JSON output. The first
 * test saves a Doc, looks at the storage class of its columns with typeof, reads the record back,
 * and then overwrites columns with plain SQL to reach the reads that must fail. The second uses
 * Memo to show that a map can be left out of JSON output and still be stored. Each test opens its
 * own fresh database.
 */
#include "platform/orm/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/orm/orm.h"
#include "platform/orm/test_db.h"
#include "platform/sql/test_dir.h"

namespace qelvar::orm {
namespace {

struct Doc {
  uint32_t id = 0;
  JSON object;
  UpgradeOptions options;
  UpgradeDetails details;
  RawJSON raw;
  std::vector<std::string> list;
  std::vector<double> load;
  Bytes bytes;

  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const Table<Doc>& Schema() {
    static const Table<Doc> t = Table<Doc>("docs")
                                    .Column("id", &Doc::id, PrimaryKey())
                                    .Column("object", &Doc::object, Type("json"))
                                    .Column("options", &Doc::options, Type("json"))
                                    .Column("details", &Doc::details, Type("json"))
                                    .Column("raw", &Doc::raw, Type("json"))
                                    .Column("list", &Doc::list)
                                    .Column("load", &Doc::load)
                                    .Column("bytes", &Doc::bytes);
    return t;
  }
};

TEST(JsonTest, JsonTypesStorageClassesAndRoundTrips) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Doc>());

  Doc empty;
  ASSERT_TRUE(db.Create(empty));
  // With nothing set, the three JSON columns are NULL, while an empty list is still written as
  // text.
  auto types = db.QueryRow("SELECT typeof(object), typeof(options), typeof(raw), typeof(list) FROM docs");
  EXPECT_EQ(types->Text(0), "null");
  EXPECT_EQ(types->Text(1), "null");
  EXPECT_EQ(types->Text(2), "null");
  EXPECT_EQ(types->Text(3), "text");
  auto e = db.Get<Doc>(empty.id);
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_FALSE(e->object.has_value());
  EXPECT_EQ(e->raw.text(), "null");  // NULL reads as null
  EXPECT_TRUE(e->list.empty());

  Doc d;
  d.object = *JSON::Parse(R"({"z":1,"a":{"y":[1,2],"b":"<x>"}})");
  // Asking for the map creates it, so this column stores {} where an untouched one stores NULL.
  d.options.mutable_get();  // an empty map
  d.details = *JSON::Parse(R"({"step":"flash"})");
  // The double space inside the array would vanish if the text were parsed and encoded again.
  d.raw = RawJSON(R"({"keep": [1,  2]})");
  d.list = {"t1", "t2"};
  d.load = {0.5, 1.25};
  d.bytes = {0, 1, 255};
  ASSERT_TRUE(db.Create(d));
  auto row = db.QueryRow(
      "SELECT typeof(object), object, typeof(options), CAST(options AS TEXT), typeof(raw), raw, list, load, "
      "typeof(bytes) FROM docs WHERE id = ?",
      {d.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "blob");
  EXPECT_EQ(row->Text(1), R"({"a":{"b":"\u003cx\u003e","y":[1,2]},"z":1})");  // sorted keys
  EXPECT_EQ(row->Text(2), "blob");
  EXPECT_EQ(row->Text(3), "{}");
  EXPECT_EQ(row->Text(4), "text");
  EXPECT_EQ(row->Text(5), R"({"keep": [1,  2]})");  // unchanged
  EXPECT_EQ(row->Text(6), R"(["t1","t2"])");
  EXPECT_EQ(row->Text(7), "[0.5,1.25]");
  EXPECT_EQ(row->Text(8), "blob");

  auto back = db.Get<Doc>(d.id);
  ASSERT_TRUE(back) << back.error().What();
  // Holds because Parse has already turned the 1 into a double, just as the read does.
  EXPECT_EQ(back->object, d.object);
  EXPECT_TRUE(back->object.get()["z"].is_number_float());  // numbers decode as doubles
  ASSERT_TRUE(back->options.has_value());
  EXPECT_TRUE(back->options.get().empty());
  EXPECT_EQ(back->details.get()["step"], "flash");
  EXPECT_EQ(back->raw, d.raw);
  EXPECT_EQ(back->list, d.list);
  EXPECT_EQ(back->load, d.load);
  EXPECT_EQ(back->bytes, d.bytes);

  // Text written by hand: JSON reads no map without an error; UpgradeDetails decodes it.
  ASSERT_TRUE(db.Exec("UPDATE docs SET object = '{\"a\":1}', details = '{\"b\":2}' WHERE id = ?", {d.id}));
  back = db.Get<Doc>(d.id);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_FALSE(back->object.has_value());
  EXPECT_EQ(back->details.get()["b"], 2.0);

  // Kinds each type refuses.
  ASSERT_TRUE(db.Exec("UPDATE docs SET details = 5 WHERE id = ?", {d.id}));
  // The read stops at the first column that fails, and the error names the kind of value found.
  EXPECT_EQ(db.Get<Doc>(d.id).error().What(), "cannot scan type int64 into UpgradeDetails");
  // details comes before raw in the column order, so its bad value has to go first. Otherwise the
  // read would report details again and never get to raw.
  ASSERT_TRUE(db.Exec("UPDATE docs SET details = NULL, raw = 4.5 WHERE id = ?", {d.id}));
  EXPECT_EQ(db.Get<Doc>(d.id).error().What(), "Failed to unmarshal JSONB value:4.5");
  // Now object is the one column that can fail. Its bytes are valid JSON, but an array is not an
  // object.
  ASSERT_TRUE(db.Exec("UPDATE docs SET raw = NULL, object = CAST('[1]' AS BLOB) WHERE id = ?", {d.id}));
  EXPECT_FALSE(db.Get<Doc>(d.id));
}

struct Memo {
  uint32_t id = 0;
  JSON meta;   // omitted when empty
  JSON extra;  // always written
  JSON shown;  // a JSON-only field, omitted when empty

  // meta and extra are columns with different output rules. shown has no column at all, so it
  // exists in the JSON form alone.
  static const Table<Memo>& Schema() {
    static const Table<Memo> t = Table<Memo>("memos")
                                     .Column("id", &Memo::id, PrimaryKey())
                                     .Column("meta", &Memo::meta, Type("json"), OmitEmpty())
                                     .Column("extra", &Memo::extra, Type("json"))
                                     .JsonField("shown", &Memo::shown, OmitEmpty());
    return t;
  }
};

TEST(JsonTest, OmitEmptyLeavesOutAnAbsentOrEmptyMap) {
  struct Case {
    std::optional<std::string> map;  // nullopt: no map
    std::string json;
  };
  // With no map, extra appears as null, and with an empty one as {}, while meta and shown are
  // missing both times. A map with one key appears in all three.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"id":1,"extra":null})"},
      {"{}", R"({"id":1,"extra":{}})"},
      {R"({"a":1})", R"({"id":1,"meta":{"a":1},"extra":{"a":1},"shown":{"a":1}})"},
  };
  for (const auto& c : cases) {
    Memo n;
    n.id = 1;
    // Every assignment makes a map of its own, so the three fields share nothing. Without a map
    // they stay absent.
    if (c.map) n.meta = n.extra = n.shown = *JSON::Parse(*c.map);
    EXPECT_EQ(ToJson(n), c.json) << c.map.value_or("no map");
  }
  // An empty map is still stored as one.
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Memo>());
  Memo n;
  // The JSON output would leave this map out, but the column must keep it as {}.
  n.meta.mutable_get();
  ASSERT_TRUE(db.Create(n));
  EXPECT_EQ(db.QueryRow("SELECT CAST(meta AS TEXT) FROM memos")->Text(0), "{}");
  // Reading it back gives a map again, so empty does not turn into absent on the way.
  EXPECT_TRUE(db.Get<Memo>(n.id)->meta.has_value());
}

}  // namespace
}  // namespace qelvar::orm
