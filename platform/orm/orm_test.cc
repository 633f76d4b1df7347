/*
 * Runs the record mapper against a SQLite file that each test opens in its own temporary
 * directory. The tests migrate a table, push records through the mapper, then check three things:
 * the object handed in, the stored row, and the error of a refused call. Each record struct
 * describes its columns and hooks in a static Schema(), which the mapper reads to build tables and
 * statements. Some hooks append to a shared trace through the global g_trace, so a test using them
 * must point it at a live vector before its first write. Later tests cover transactions, custom
 * column types and concurrent writers.
 */
#include "platform/orm/orm.h"
#include "platform/orm/test_db.h"
#include "platform/sql/test_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

namespace qelvar::orm {
namespace {

using core::TimePoint;

// Leaves every field but name and color as Tag's own initialisers set it, so the key and times
// seen after a Create come from the mapper.
Tag NewTag(std::string name, std::string color = "") {
  Tag t;
  t.name = std::move(name);
  t.color = std::move(color);
  return t;
}

TEST(OrmTest, PlainRecordCreateGetSaveDelete) {
  // Declared before db in each test, so the database handle is destroyed first, while the
  // directory object still exists.
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Tag>());
  Tag a = NewTag("red", "#ff0000");
  ASSERT_TRUE(db.Create(a));
  EXPECT_EQ(a.id, 1u);
  EXPECT_NE(a.created_at, TimePoint{});
  EXPECT_EQ(a.created_at, a.updated_at);
  Tag b = NewTag("blue");
  ASSERT_TRUE(db.Create(b));
  EXPECT_EQ(b.id, 2u);

  auto got = db.Get<Tag>(1);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->name, "red");
  EXPECT_EQ(got->color, "#ff0000");
  EXPECT_EQ(got->created_at, a.created_at);  // nanoseconds survive the stored form

  got->color = "#00ff00";
  ASSERT_TRUE(db.Save(*got));
  // Not a strict comparison, because two clock readings close together may be equal.
  EXPECT_GE(got->updated_at, a.updated_at);
  EXPECT_EQ(db.Get<Tag>(1)->color, "#00ff00");

  // The Save above changed just the color, so the name "red" is still taken.
  Tag dup = NewTag("red");
  auto d = db.Create(dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "UNIQUE constraint failed: tags.name");

  auto list = db.Find<Tag>(Where("name <> ?", {"green"}).Order("id DESC"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "blue");
  EXPECT_EQ(*db.Count<Tag>(), 2);
  EXPECT_EQ(db.First<Tag>()->name, "red");
  // Row 1 is "red", so skipping one row lands on "blue".
  EXPECT_EQ(db.Find<Tag>(Query().Limit(1).Offset(1))->at(0).name, "blue");
  // SQLite's grammar has no OFFSET without LIMIT, so the mapper has to supply a limit itself when
  // the query gives none.
  EXPECT_EQ(db.Find<Tag>(Query().Offset(1).Order("id"))->at(0).name, "blue");

  ASSERT_TRUE(db.Delete(b));  // no deletion time: the row goes
  EXPECT_TRUE(core::Is(db.Get<Tag>(2).error(), core::kRecordNotFound));
  // A record whose key is unset must be refused, as a delete without a key condition would reach
  // the whole table.
  Tag keyless;
  EXPECT_TRUE(core::Is(db.Delete(keyless).error(), kMissingWhere));
  // No row has key 99. Save reports that instead of inserting the record, so it cannot stand in
  // for Create.
  Tag ghost = NewTag("ghost");
  ghost.id = 99;
  EXPECT_TRUE(core::Is(db.Save(ghost).error(), core::kRecordNotFound));

  // The stored form compares through julianday() and datetime().
  EXPECT_EQ(db.QueryRow("SELECT count(*) FROM tags WHERE julianday(created_at) <= julianday('now', '+1 second') AND "
                        "datetime(created_at) > datetime('now', '-1 hour')")
                ->Int(0),
            1);

  // The columns come in another order than id, name and some are left out, so results must be
  // matched to fields by column name, not position.
  auto raw = db.Raw<Tag>("SELECT name, id FROM tags WHERE id = ?", {1});
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].id, 1u);
  EXPECT_EQ((*raw)[0].name, "red");
}

// --- hooks ---

std::vector<std::string>* g_trace = nullptr;

// Shared columns and hooks meant for embedding in another record. The hooks write through g_trace
// without a null check, so it must be set before any create or delete of a record that uses them.
struct Base {
  std::string id;
  TimePoint created_at;
  TimePoint updated_at;
  std::optional<TimePoint> deleted_at;

  // Fills the key only when it is empty, so a caller's own key such as "w1" is kept. The table
  // name comes from the context: for an embedding record the trace shows "widgets", not "bases".
  Status BeforeCreate(HookContext& ctx) {
    g_trace->push_back("base.before_create:" + std::string(ctx.Table()));
    if (id.empty()) id = "generated";
    return {};
  }
  void AfterDelete(HookContext&) { g_trace->push_back("base.after_delete"); }

  // The local static is built on the first call and shared afterwards, so returning a reference is
  // fine. C++ makes that first initialisation thread-safe, which matters for tables used from
  // several threads.
  static const Table<Base>& Schema() {
    static const Table<Base> t = Table<Base>("bases")
                                     .Column("id", &Base::id, Type("varchar(36)"), PrimaryKey())
                                     .Column("created_at", &Base::created_at)
                                     .Column("updated_at", &Base::updated_at)
                                     .Column("deleted_at", &Base::deleted_at, Index())
                                     .BeforeCreate(&Base::BeforeCreate)
                                     .AfterDelete(&Base::AfterDelete);
    return t;
  }
};

// Inherits the key, time and deletion columns through Embed. It has no delete hook of its own, so
// the one from Base still runs, while its create hook takes the place of the inherited one.
struct Widget : Base {
  std::string name;
  std::string mac;

  // Checks the name on the object in memory, not the one in the row. An object carrying just a key
  // is therefore refused even when its stored row has a name.
  Status BeforeUpdate(HookContext& ctx) {
    g_trace->push_back("before_update:" + ctx.ChangedList());
    if (name.empty()) return core::Fail("widget name cannot be empty");
    return {};
  }
  void AfterUpdate(HookContext&) { g_trace->push_back("after_update"); }

  static const Table<Widget>& Schema() {
    static const Table<Widget> t = Table<Widget>("widgets")
                                       .Embed(Base::Schema())
                                       .Column("name", &Widget::name, NotNull())
                                       .Column("mac", &Widget::mac)
                                       // Own create hook replaces the base one; this one calls it first.
                                       .BeforeCreate([](Widget& w, HookContext& ctx) -> Status {
                                         // The qualified call runs the base hook on the same
                                         // object. Without it the key would stay empty, since the
                                         // base hook is no longer called on its own. Its failure
                                         // is passed on before anything else is traced.
                                         if (auto st = w.Base::BeforeCreate(ctx); !st) return st;
                                         g_trace->push_back("before_create");
                                         if (w.name.empty()) return core::Fail("widget name is required");
                                         return {};
                                       })
                                       .AfterCreate([](Widget&, HookContext&) { g_trace->push_back("after_create"); })
                                       .BeforeUpdate(&Widget::BeforeUpdate)
                                       .AfterUpdate(&Widget::AfterUpdate);
    return t;
  }
};

TEST(OrmTest, TransactionHandleHeldByTheCaller) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Tag>());
  {
    // The inner block exists to end the handle's life early: the count after it must already see
    // the rollback.
    auto tx = db.Begin();
    ASSERT_TRUE(tx) << tx.error().What();
    Tag t = NewTag("dropped");
    ASSERT_TRUE((*tx)->db().Create(t));
    // Reads through the handle see its own writes; others do not.
    EXPECT_EQ(*(*tx)->db().Count<Tag>(), 1);
    // The session inside a transaction refuses a second Begin with an error instead of opening a
    // nested one.
    EXPECT_FALSE((*tx)->db().Begin()) << "no nesting";
    // Destroyed without Commit: rolled back.
  }
  EXPECT_EQ(*db.Count<Tag>(), 0);
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  Tag kept = NewTag("kept");
  ASSERT_TRUE((*tx)->db().Create(kept));
  // A constraint failure undoes its own statement but leaves the transaction open. The first
  // "kept" row therefore still commits, and the final count is 1.
  Tag dup = NewTag("kept");
  EXPECT_FALSE((*tx)->db().Create(dup)) << "the unique name";
  EXPECT_FALSE((*tx)->RolledBack());
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(*db.Count<Tag>(), 1);
}

TEST(OrmTest, HookOrderAndRefusals) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  std::vector<std::string> trace;
  // Must come before the first Create, whose hooks dereference the pointer.
  g_trace = &trace;
  ASSERT_TRUE(db.AutoMigrate<Widget>());

  // Both id and name are empty: the base hook fills the id, then the widget's own check refuses
  // the missing name.
  Widget nameless;
  auto refused = db.Create(nameless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "widget name is required");  // unchanged
  EXPECT_EQ(nameless.id, "generated");                           // what the hook filled stays on the object
  // Unscoped also counts soft-deleted rows, so zero here means that no row was written at all.
  EXPECT_EQ(*db.Count<Widget>(Query().Unscoped()), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"base.before_create:widgets", "before_create"}));

  trace.clear();
  Widget w;
  w.id = "w1";
  w.name = "one";
  ASSERT_TRUE(db.Create(w));
  EXPECT_EQ(trace, (std::vector<std::string>{"base.before_create:widgets", "before_create", "after_create"}));

  trace.clear();
  // The columns are passed as mac, name but reported as "name, mac": the list follows the order of
  // the schema, not of the call.
  ASSERT_TRUE(db.Updates(w, {{"mac", "aa"}, {"name", "uno"}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"before_update:name, mac", "after_update"}));
  EXPECT_EQ(w.name, "uno");
  EXPECT_EQ(db.Get<Widget>("w1")->mac, "aa");

  // A refusal writes nothing and runs no after-hook.
  trace.clear();
  // Holds the key of an existing row but no name, so the update hook refuses it although the row
  // itself is named "uno".
  Widget stale;
  stale.id = "w1";
  auto r = db.Updates(stale, {{"mac", "bb"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "widget name cannot be empty");
  EXPECT_EQ(trace, (std::vector<std::string>{"before_update:mac"}));
  EXPECT_EQ(db.Get<Widget>("w1")->mac, "aa");

  trace.clear();
  // The exact trace also shows that neither update hook runs for a delete.
  ASSERT_TRUE(db.Delete(w));
  EXPECT_EQ(trace, (std::vector<std::string>{"base.after_delete"}));
  // The trace vector is local to this test, so the global must not keep pointing at it.
  g_trace = nullptr;
}

// --- defaults ---

struct Defaults {
  uint32_t id = 0;
  // The zero values of the fields differ from the column defaults, false against true and 0
  // against 22, so a test can tell which of the two was stored.
  bool enabled = false;
  int port = 0;
  std::string status;
  std::string stamp;
  // Being optional, this field can tell "not set" from an empty string; the plain strings above
  // cannot.
  std::optional<std::string> note;

  // Default takes SQL text, not a C++ value. Strings therefore carry their own quotes, and 'it''s'
  // is the SQL spelling of it's.
  static const Table<Defaults>& Schema() {
    static const Table<Defaults> t = Table<Defaults>("defaults")
                                         .Column("id", &Defaults::id, PrimaryKey())
                                         .Column("enabled", &Defaults::enabled, Default("true"))
                                         .Column("port", &Defaults::port, Default("22"))
                                         .Column("status", &Defaults::status, Default("'pending'"))
                                         .Column("stamp", &Defaults::stamp, Default("CURRENT_TIMESTAMP"))
                                         .Column("note", &Defaults::note, Default("'it''s'"));
    return t;
  }
};

TEST(OrmTest, ZeroValuesTakeTheColumnDefault) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Defaults>());
  // All fields are zero, so each column with a default takes it, and the object must show the same
  // values after Create.
  Defaults d;
  ASSERT_TRUE(db.Create(d));
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.port, 22);
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.note, "it's");
  EXPECT_EQ(d.stamp.size(), 19u);  // read back from the database: "2006-01-02 15:04:05"
  // Reads the row itself, since the checks above look at the object alone. The stamp must match in
  // both places, which a value computed separately on each side would not guarantee.
  auto row = db.QueryRow("SELECT enabled, port, status, stamp, note FROM defaults WHERE id = ?", {d.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 22);
  EXPECT_EQ(row->Text(2), "pending");
  EXPECT_EQ(row->Text(3), d.stamp);

  Defaults set;
  set.enabled = true;
  set.port = 2222;
  set.status = "done";
  set.stamp = "x";
  // An engaged optional counts as set even when its string is empty, so the default it's must not
  // replace it.
  set.note = "";
  ASSERT_TRUE(db.Create(set));
  EXPECT_EQ(db.Get<Defaults>(set.id)->port, 2222);
  EXPECT_EQ(db.Get<Defaults>(set.id)->note, "");

  // An update can still write the zero value.
  ASSERT_TRUE(db.Updates(d, {{"enabled", false}, {"port", 0}}));
  auto back = db.Get<Defaults>(d.id);
  EXPECT_FALSE(back->enabled);
  EXPECT_EQ(back->port, 0);
  // Save writes the empty string as it stands; the same value in a Create would have become
  // 'pending'.
  d.status = "";
  ASSERT_TRUE(db.Save(d));
  EXPECT_EQ(db.Get<Defaults>(d.id)->status, "");
}

// Many records in one statement: what Create would store, auto keys and
// read-back defaults in insertion order, nothing of a failed statement.
TEST(OrmTest, InsertRowsWritesAsCreateWould) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Tag>());
  ASSERT_TRUE(db.AutoMigrate<Defaults>());
  EXPECT_FALSE(db.InsertRows(std::vector<Tag*>{})) << "outside a transaction";
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  // A reference to the session owned by tx, so it must not be used once tx is gone.
  DB& s = (*tx)->db();
  Tag first = NewTag("first");
  // Takes the first key, so the batch must continue from it: with first.id at 1, the three tags
  // get 2, 3 and 4.
  ASSERT_TRUE(s.Create(first));
  std::vector<Tag> tags = {NewTag("a", "#111111"), NewTag("b"), NewTag("c")};
  // The pointers go into the vector's own storage, so tags must not grow while they are in use.
  // The assigned keys are written back through them.
  std::vector<Tag*> ptrs = {&tags[0], &tags[1], &tags[2]};
  ASSERT_TRUE(s.InsertRows(ptrs));
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].id, first.id + 1 + i) << tags[i].name;
    EXPECT_NE(tags[i].created_at, TimePoint{});
    auto back = s.Get<Tag>(tags[i].id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, tags[i].name);
    EXPECT_EQ(back->color, tags[i].color);
  }
  // "d" alone would be accepted; "a" is already stored. The count staying at 4 (first, a, b, c)
  // shows that "d" was dropped together with the clash.
  std::vector<Tag> clash = {NewTag("d"), NewTag("a")};
  EXPECT_FALSE(s.InsertRows(std::vector<Tag*>{&clash[0], &clash[1]})) << "the unique name";
  EXPECT_FALSE((*tx)->RolledBack());
  EXPECT_EQ(*s.Count<Tag>(), 4) << "nothing of the failed statement";

  std::vector<Defaults> zero(2);
  ASSERT_TRUE(s.InsertRows(std::vector<Defaults*>{&zero[0], &zero[1]}));
  for (const Defaults& d : zero) {
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.port, 22);
    EXPECT_EQ(d.stamp.size(), 19u);
  }
  EXPECT_LT(zero[0].id, zero[1].id);
  // zero[0] was filled in by the insert above, while this record sets only stamp. The two would
  // supply different columns, and one INSERT has a single column list for all its rows.
  Defaults stamped;
  stamped.stamp = "x";
  EXPECT_FALSE(s.InsertRows(std::vector<Defaults*>{&zero[0], &stamped})) << "different columns";
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(*db.Count<Tag>(), 4);
}

// --- soft delete ---

struct Note {
  std::string id;
  std::string text;
  // Empty means the row is live. Having this column turns Delete into an update that sets the time
  // and keeps the row.
  std::optional<TimePoint> deleted_at;

  static const Table<Note>& Schema() {
    static const Table<Note> t = Table<Note>("notes")
                                     .Column("id", &Note::id, PrimaryKey())
                                     .Column("text", &Note::text)
                                     .Column("deleted_at", &Note::deleted_at, Index());
    return t;
  }
};

TEST(OrmTest, SoftDeletedRowsAreHiddenFromReads) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Note>());
  Note a, b;
  a.id = "a";
  a.text = "keep";
  b.id = "b";
  b.text = "drop";
  ASSERT_TRUE(db.Create(a));
  ASSERT_TRUE(db.Create(b));
  ASSERT_TRUE(db.Delete(b));
  // The deletion time is set on the caller's object as well as in the row.
  EXPECT_TRUE(b.deleted_at.has_value());
  EXPECT_TRUE(core::Is(db.Get<Note>("b").error(), core::kRecordNotFound));
  EXPECT_EQ(db.Find<Note>()->size(), 1u);
  EXPECT_EQ(*db.Count<Note>(), 1);
  // The live-rows filter is added to the caller's condition, so naming the key outright does not
  // bring the row back.
  EXPECT_TRUE(core::Is(db.First<Note>(Where("id = ?", {"b"})).error(), core::kRecordNotFound));
  auto all = db.Find<Note>(Query().Unscoped().Order("id"));
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[1].deleted_at.has_value());
  // Updates do not reach deleted rows; a hard delete removes them.
  ASSERT_TRUE(db.Updates(b, {{"text", "back"}}));
  // Raw SQL skips the live-rows filter and shows the old text. The update itself reported success
  // although it matched no row.
  EXPECT_EQ(db.QueryRow("SELECT text FROM notes WHERE id = 'b'")->Text(0), "drop");
  ASSERT_TRUE(db.HardDelete(b));
  EXPECT_EQ(*db.Count<Note>(Query().Unscoped()), 1);
  // Bulk delete is soft too.
  EXPECT_EQ(*db.DeleteWhere<Note>(Where("id = ?", {"a"})), 1);
  EXPECT_EQ(*db.Count<Note>(), 0);
  // An empty query is refused rather than taken to mean every row.
  EXPECT_TRUE(core::Is(db.DeleteWhere<Note>(Query()).error(), kMissingWhere));
}

// --- changed columns ---

struct Conf {
  std::string id;
  std::string device_uuid;
  std::string status;
  RawJSON config;
  int version = 0;
  std::string checksum;
  TimePoint updated_at;

  // The update hook records what the mapper considers changed, so the tests can compare it with
  // what the caller assigned.
  static const Table<Conf>& Schema() {
    static const Table<Conf> t =
        Table<Conf>("confs")
            .Column("id", &Conf::id, PrimaryKey())
            .Column("device_uuid", &Conf::device_uuid, UniqueIndex())
            .Column("status", &Conf::status, Default("'pending'"))
            .Column("config", &Conf::config, Type("json"))
            .Column("version", &Conf::version, Default("1"))
            .Column("checksum", &Conf::checksum)
            .Column("updated_at", &Conf::updated_at)
            .BeforeUpdate([](Conf&, HookContext& ctx) -> Status {
              // The separator keeps an empty list visible: an update with no changes is traced as
              // "|none".
              g_trace->push_back(ctx.ChangedList() + "|" + (ctx.HasChanges() ? "changes" : "none"));
              return {};
            });
    return t;
  }
};

TEST(OrmTest, ChangedColumnsInFieldOrder) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  std::vector<std::string> trace;
  g_trace = &trace;
  ASSERT_TRUE(db.AutoMigrate<Conf>());
  // The version is left at 0, so Create stores the default 1 and reads it back into the object.
  // That is why assigning 1 below is not a change.
  Conf c;
  c.id = "c1";
  c.device_uuid = "d1";
  c.checksum = "old";
  ASSERT_TRUE(db.Create(c));
  const TimePoint created = c.updated_at;
  // Assigned in another order; the version is assigned its current value (1).
  ASSERT_TRUE(db.Updates(c, {{"checksum", "new"}, {"version", 1}, {"status", "applied"}}));
  ASSERT_TRUE(db.Updates(c, {{"config", RawJSON("{}")}, {"version", int64_t{2}}}));
  // Nothing differs from the stored values by now, yet the hook still runs, giving the third trace
  // entry with an empty list.
  ASSERT_TRUE(db.Save(c));
  EXPECT_EQ(trace, (std::vector<std::string>{"status, checksum|changes", "config, version|changes", "|none"}));
  EXPECT_EQ(c.status, "applied");
  EXPECT_EQ(c.version, 2);
  EXPECT_GE(c.updated_at, created);
  auto back = db.Get<Conf>("c1");
  EXPECT_EQ(back->checksum, "new");
  EXPECT_EQ(back->config.text(), "{}");
  // An unknown column name fails with an error that names both column and table, rather than being
  // skipped.
  auto unknown = db.Updates(c, {{"nope", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unknown column nope in table confs");
  EXPECT_EQ(*db.UpdateWhere<Conf>(Where("device_uuid = ?", {"d1"}), {{"status", "error"}}), 1);
  EXPECT_EQ(db.Get<Conf>("c1")->status, "error");
  g_trace = nullptr;
}

// --- time columns of their own stored form ---

// A time stored as UTC whole seconds ("2006-01-02 15:04:05"), unlike the mapper's form.
struct UtcSeconds {
  TimePoint value;
};

}  // namespace

// A specialisation must be declared in a namespace enclosing the template, and the unnamed one
// does not enclose it. So that namespace is closed above and reopened below.
template <>
struct ColumnTraits<UtcSeconds> {
  static constexpr std::string_view kType = "datetime";
  static constexpr std::string_view kZeroLiteral = "''";
  // Fractions of a second are lost here, on the way to the database; the field in memory keeps
  // them.
  static sql::Value ToValue(const UtcSeconds& v) {
    return sql::Value(core::FormatTime(v.value, core::kDateTime, true));
  }
  // Text that does not parse is returned as an error, and the field keeps its previous value.
  static Status FromValue(const sql::ValueRef& v, UtcSeconds& out) {
    auto t = core::ParseTime(core::kDateTime, v.bytes);
    if (!t) return core::Fail(t.error());
    out.value = *t;
    return {};
  }
  static bool IsZero(const UtcSeconds& v) { return v.value == TimePoint{}; }
  static void WriteJson(core::JsonWriter& w, const UtcSeconds& v) { ColumnTraits<TimePoint>::WriteJson(w, v.value); }
  // Lets the mapper stamp created_at and updated_at of this type from its own clock, without
  // knowing how the time is stored.
  static void SetTime(UtcSeconds& field, TimePoint now) { field.value = now; }
};

namespace {

struct Visit {
  uint32_t id = 0;
  std::string station;
  UtcSeconds created_at;
  UtcSeconds updated_at;

  static const Table<Visit>& Schema() {
    static const Table<Visit> t = Table<Visit>("visits")
                                      .Column("id", &Visit::id, PrimaryKey())
                                      .Column("station", &Visit::station)
                                      .Column("created_at", &Visit::created_at)
                                      .Column("updated_at", &Visit::updated_at);
    return t;
  }
};

TEST(OrmTest, UpdateTimeOfACustomTypeKeepsItsStoredFormOnEveryWrite) {
  sql::TestDir dir;
  // The instant is 2024-05-01 13:07:09 UTC plus 250 ms. The extra fraction would show up in the
  // column if a write path used the mapper's own time form.
  TimePoint clock = TimePoint(std::chrono::seconds(1714568829)) + std::chrono::milliseconds(250);
  Options opts;
  // Captured by reference, so each later step of clock is what the mapper sees on its next write.
  opts.now = [&clock] { return clock; };
  DB db = OpenDB(dir.File("a.db"), 5, opts);
  ASSERT_TRUE(db.AutoMigrate<Visit>());
  // No WHERE is needed, as the table holds a single row throughout.
  auto stored = [&db] { return db.QueryRow("SELECT updated_at FROM visits")->Text(0); };
  Visit v;
  v.station = "a";
  ASSERT_TRUE(db.Create(v));
  EXPECT_EQ(stored(), "2024-05-01 13:07:09");
  clock += std::chrono::seconds(60);
  ASSERT_TRUE(db.Save(v));
  EXPECT_EQ(stored(), "2024-05-01 13:08:09");
  clock += std::chrono::seconds(60);
  ASSERT_TRUE(db.Updates(v, {{"station", "b"}}));
  EXPECT_EQ(stored(), "2024-05-01 13:09:09");
  // The object keeps the full reading with its 250 ms, unlike the stored text.
  EXPECT_EQ(v.updated_at.value, clock);
  clock += std::chrono::seconds(60);
  // There is no object to stamp here, so the time must go straight into the statement and still
  // pass through ToValue. Three steps of 60 seconds after 13:07:09 give 13:10:09.
  EXPECT_EQ(*db.UpdateWhere<Visit>(Where("id = ?", {v.id}), {{"station", "c"}}), 1);
  EXPECT_EQ(stored(), "2024-05-01 13:10:09");
  auto back = db.Get<Visit>(v.id);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->station, "c");
}

// Both columns are marked as primary key, so a row is identified by the pair and either value
// alone may repeat.
struct Member {
  std::string group_uuid;
  std::string device_uuid;

  static const Table<Member>& Schema() {
    static const Table<Member> t = Table<Member>("members")
                                       .Column("group_uuid", &Member::group_uuid, Type("VARCHAR(36)"), PrimaryKey())
                                       .Column("device_uuid", &Member::device_uuid, Type("VARCHAR(36)"), PrimaryKey());
    return t;
  }
};

TEST(OrmTest, CompositePrimaryKey) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE(db.AutoMigrate<Member>());
  // sqlite_master keeps the text of the CREATE TABLE statement, which shows one key over both
  // columns in schema order.
  EXPECT_NE(Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'members'")[0].find(
                "PRIMARY KEY (\"group_uuid\",\"device_uuid\")"),
            std::string::npos);
  Member a, b;
  a.group_uuid = b.group_uuid = "g";
  a.device_uuid = "d1";
  b.device_uuid = "d2";
  ASSERT_TRUE(db.Create(a));
  ASSERT_TRUE(db.Create(b));
  EXPECT_FALSE(db.Create(a));
  // Must match on both columns: matching group_uuid alone would remove b too, as both records are
  // in group "g".
  ASSERT_TRUE(db.Delete(a));
  auto left = db.Find<Member>();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].device_uuid, "d2");
  // Half a key is refused like no key at all; otherwise this would delete the whole group.
  Member half;
  half.group_uuid = "g";
  EXPECT_TRUE(core::Is(db.Delete(half).error(), kMissingWhere));
}

// --- concurrency ---

struct Entry {
  uint32_t id = 0;
  std::string owner;
  int64_t seq = 0;

  static const Table<Entry>& Schema() {
    static const Table<Entry> t = Table<Entry>("entries")
                                      .Column("id", &Entry::id, PrimaryKey())
                                      .Column("owner", &Entry::owner, Index())
                                      .Column("seq", &Entry::seq)
                                      // Reads through the statement's own connection.
                                      .BeforeCreate([](Entry& e, HookContext& ctx) -> Status {
                                        // Counting through the hook's session sees the rows
                                        // written so far in the same transaction. With two rows
                                        // for this owner the new entry gets seq 3.
                                        auto n = ctx.Session().Count<Entry>(Where("owner = ?", {e.owner}));
                                        if (!n) return core::Fail(n.error());
                                        e.seq = *n + 1;
                                        return {};
                                      });
    return t;
  }
};

TEST(OrmTest, AWriteWhoseHookReadsCompletesWithAPoolOfOne) {
  sql::TestDir dir;
  // With a single connection, a hook that asked the pool for another would wait for the one its
  // own write is holding.
  DB db = OpenDB(dir.File("a.db"), 1);
  ASSERT_TRUE(db.AutoMigrate<Entry>());
  for (int i = 0; i < 3; ++i) {
    Entry e;
    e.owner = "x";
    auto st = db.Create(e);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(e.seq, i + 1);
  }
  // Inside a caller's transaction too.
  ASSERT_TRUE(db.Transaction([](DB& tx) -> Status {
    Entry e;
    e.owner = "x";
    return tx.Create(e);
  }));
  EXPECT_EQ(*db.Count<Entry>(), 4);
}

TEST(OrmTest, EightThreadsOfReadThenWriteTransactions) {
  sql::TestDir dir;
  // Opens the pool directly to choose a short wait and WAL mode. In WAL, a transaction that has
  // read and then wants to write fails at once if another writer committed in between, and no busy
  // timeout helps. Zero failures therefore means the mapper handles that case.
  sql::PoolOptions o;
  o.path = dir.File("a.db");
  o.busy_timeout_ms = 50;
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  DB db = DB::Open(*sql::Pool::Open(o));
  ASSERT_TRUE(db.AutoMigrate<Entry>());
  std::atomic<int> failures{0};
  // Guards the message string, which several threads may write; the counter is atomic and needs no
  // lock.
  std::mutex mu;
  std::string first;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Two owner names for eight threads, so four threads compete over each sequence.
      const std::string owner = "o" + std::to_string(t % 2);
      for (int i = 0; i < 25; ++i) {
        auto st = db.Transaction([&](DB& tx) -> Status {
          auto seen = tx.Find<Entry>(Where("owner = ?", {owner}));
          if (!seen) return core::Fail(seen.error());
          Entry e;
          e.owner = owner;
          return tx.Create(e);
        });
        Entry solo;
        solo.owner = "solo";
        auto st2 = db.Create(solo);  // hook read + insert in its own transaction
        if (!st || !st2) {
          ++failures;
          std::lock_guard lk(mu);
          first = !st ? st.error().What() : st2.error().What();
        }
      }
    });
  }
  // All threads must finish before the message is read without the lock and before the locals they
  // captured go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first;
  // Eight threads times 25 rounds times two inserts gives 400 rows, half of them owned by "solo".
  EXPECT_EQ(*db.Count<Entry>(), 400);
  // Every owner's sequence is gap-free: the hook's read and the insert were atomic.
  EXPECT_EQ(db.QueryRow("SELECT max(seq) FROM entries WHERE owner = 'solo'")->Int(0), 200);
}

// --- statement log ---

TEST(OrmTest, StatementLogCarriesPlaceholdersNeverValues) {
  sql::TestDir dir;
  std::vector<std::string> logged;
  int errors = 0;
  Options opts;
  opts.log_mode = LogMode::kAll;
  // Captures the vector and counter by reference; both are declared before db and so outlive it.
  // The statement text is copied into a string, so the log does not depend on the event's
  // lifetime.
  opts.log = [&](const StatementEvent& ev) {
    logged.emplace_back(ev.sql);
    if (ev.error != nullptr) ++errors;
  };
  DB db = OpenDB(dir.File("a.db"), 5, opts);
  ASSERT_TRUE(db.AutoMigrate<Tag>());
  // Drops the migration statements, which would upset the exact count and the check for a
  // placeholder.
  logged.clear();
  Tag t = NewTag("secret-key-123", "hunter2");
  ASSERT_TRUE(db.Create(t));
  ASSERT_TRUE(db.Updates(t, {{"color", "pa55word"}}));
  ASSERT_TRUE(db.Get<Tag>(t.id));
  Tag dup = NewTag("secret-key-123");
  EXPECT_FALSE(db.Create(dup));
  // One event each for the create, the update, the read and the failed create, the last being the
  // one with an error.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(errors, 1);
  for (const auto& s : logged) {
    EXPECT_NE(s.find('?'), std::string::npos) << s;
    for (const char* secret : {"secret-key-123", "hunter2", "pa55word"}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
  // Warn mode: only errors and slow statements.
  logged.clear();
  opts.log_mode = LogMode::kWarn;
  // A second handle on the same database with its own log mode. Its copied callback still fills
  // the same vector.
  DB quiet = db.WithOptions(opts);
  ASSERT_TRUE(quiet.Get<Tag>(t.id));
  EXPECT_TRUE(logged.empty());
  // The table does not exist, so this failure is the one event that the warn mode lets through.
  EXPECT_FALSE(quiet.Exec("SELECT nothing FROM nowhere"));
  EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace qelvar::orm
