/*
 * Exercises the registration route end to end: a form goes through an in-process engine into the
 * handler, and the tests compare both the reply and the rows it left in the database. The database
 * is opened once for the suite and its rows outlive a test, so the tests keep apart by using
 * different MAC addresses. The engine, by contrast, is new for every test. Post or PostRaw sends
 * the request, Parse checks and splits a successful reply, and Scalar and Count look at the
 * tables.
 */
#include "internal/api/handlers/register_handler.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/handlers/register_testing.h"
#include "internal/database/database.h"
#include "internal/database/test_support.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/crypto/crypto.h"
#include "platform/http/router.h"

namespace qelvar::handlers {
namespace {

using testing::EncodeForm;
using ::testing::HasSubstr;
using Reply = testing::Registered;

// BadInput repeats this value literally in its JSON and query cases. Keep them in step, so that
// those cases present the right secret and fail only because of where it was put.
constexpr char kSecret[] = "field-secret-1";

// One database for the process: the handler works on the process-wide handle.
class RegisterHandlerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The directory holds the database file, so it has to last as
  // long as the tests do, hence the static pointers.
  static void SetUpTestSuite() {
    dir_ = new database::testing::TempDir();
    out_ = new database::testing::Capture();
    err_ = new database::testing::Capture();
    auto st = database::Initialize(database::testing::DatabaseAt(dir_->File("qelvar.db")), "info",
                                   database::testing::TestOptions(*dir_, *out_, *err_));
    ASSERT_TRUE(st) << st.error().What() << out_->Text();
  }

  // Without a configuration service RegisterDevice gets its null default, so new devices take the
  // path that stores the minimal record. The shared secret is set and therefore wins over the
  // default one.
  RegisterHandlerTest() {
    config::OpenWISPConfig cfg;
    cfg.SharedSecret = kSecret;
    cfg.DefaultSharedSecret = "unused-default";
    engine_.POST("/controller/register/", RegisterDevice(cfg));
  }

  // remote_ip stands for the agent's address: it ends up in last_ip, and in management_ip when the
  // form names none.
  http::Response Post(const std::map<std::string, std::string>& form, std::string remote_ip = "127.0.0.1") {
    http::Request r;
    r.method = "POST";
    r.target = "/controller/register/";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = EncodeForm(form);
    r.remote_ip = std::move(remote_ip);
    return engine_.Serve(std::move(r));
  }
  // For requests whose fields sit where the handler does not look, such as a JSON body or the
  // query string.
  http::Response PostRaw(std::string target, std::string content_type, std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.headers.Set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return engine_.Serve(std::move(r));
  }

  // The two markers keep apart what would otherwise look alike: no result at all, a NULL column,
  // and a stored empty text, which comes back as "".
  static std::string Scalar(const std::string& query, sql::Args args = {}) {
    auto row = database::DB().Pool().QueryRow(query, args);
    if (!row) return "<none>";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }
  // On a failed query -1 is returned, which equals no real count, so the caller's comparison fails
  // as well.
  static int64_t Count(const std::string& query, sql::Args args = {}) {
    auto row = database::DB().Pool().QueryRow(query, args);
    EXPECT_TRUE(row) << query;
    return row ? row->Int(0) : -1;
  }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A wrong reply is
  // therefore still parsed, and the caller's checks run on whatever came out. Re-registration
  // answers 201 too.
  static Reply Parse(const http::Response& res) {
    EXPECT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.Get("X-Openwisp-Controller"), "true");
    return testing::ParseRegistration(res.body);
  }

  http::Engine engine_;
  static database::testing::TempDir* dir_;
  static database::testing::Capture* out_;
  static database::testing::Capture* err_;
};

database::testing::TempDir* RegisterHandlerTest::dir_ = nullptr;
database::testing::Capture* RegisterHandlerTest::out_ = nullptr;
database::testing::Capture* RegisterHandlerTest::err_ = nullptr;

// Follows one access point through its first contact and a second one from another address, with
// the MAC as its name and the agent's text for "no tags".
TEST_F(RegisterHandlerTest, FieldAgentFormAndReRegistration) {
  const std::map<std::string, std::string> form = {
      {"secret", kSecret},          {"name", "AA:BB:CC:00:00:01"}, {"mac_address", "AA:BB:CC:00:00:01"},
      {"backend", "netjsonconfig"}, {"model", "Model A"},          {"os", "OpenWrt 23.05"},
      {"system", "MediaTek"},       {"hardware_id", "hw-1"},       {"tags", "uci: Entry not found"}};
  const Reply first = Parse(Post(form));
  EXPECT_EQ(first.is_new, "1");
  EXPECT_EQ(first.hostname, "AA:BB:CC:00:00:01");
  EXPECT_EQ(first.key.size(), 64u);

  const std::string where = " FROM devices WHERE uuid = '" + first.uuid + "'";
  // The stored MAC is normalised to lower case, while the hostname above stays as the agent sent
  // it.
  EXPECT_EQ(Scalar("SELECT mac_address" + where), "aa:bb:cc:00:00:01");
  EXPECT_EQ(Scalar("SELECT \"key\"" + where), first.key);
  // The agent's "uci: Entry not found" is cleared before storing, so it never becomes a tag.
  EXPECT_EQ(Scalar("SELECT tags" + where), "");
  EXPECT_EQ(Scalar("SELECT system" + where), "");  // a new device stores no system
  EXPECT_EQ(Scalar("SELECT notes" + where),
            "Registered via OpenWISP - Model: Model A, OS: OpenWrt 23.05, System: MediaTek, HW ID: hw-1");
  EXPECT_EQ(Scalar("SELECT last_ip" + where), "127.0.0.1");
  // The form has no management_ip, so the client address was used in its place.
  EXPECT_EQ(Scalar("SELECT management_ip" + where), "127.0.0.1");
  EXPECT_EQ(Scalar("SELECT organization" + where), "default");

  // The minimal configuration record.
  const std::string cfg_where = " FROM configs WHERE device_uuid = '" + first.uuid + "'";
  const std::string config_text = R"({"general": {"hostname": "AA:BB:CC:00:00:01"}})";
  EXPECT_EQ(Scalar("SELECT config" + cfg_where), config_text);
  EXPECT_EQ(Scalar("SELECT context" + cfg_where),
            R"({"device_name": "AA:BB:CC:00:00:01", "device_uuid": ")" + first.uuid + R"("})");
  // The checksum is taken over the exact configuration text, so a change of spacing in that text
  // changes this value too.
  EXPECT_EQ(Scalar("SELECT checksum" + cfg_where), "fallback-" + crypto::Md5Hex(config_text));
  EXPECT_EQ(Scalar("SELECT status" + cfg_where), "pending");
  EXPECT_EQ(Scalar("SELECT version" + cfg_where), "1");
  // Remembered because a row count of 1 would also hold if the record had been deleted and created
  // anew; only the same id shows that it was kept.
  const std::string config_id = Scalar("SELECT id" + cfg_where);

  // Again, from another address: same UUID and key, and the record is kept.
  const Reply second = Parse(Post(form, "192.0.2.7"));
  EXPECT_EQ(second.is_new, "0");
  EXPECT_EQ(second.uuid, first.uuid);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(Scalar("SELECT last_ip" + where), "192.0.2.7");
  EXPECT_EQ(Scalar("SELECT management_ip" + where), "127.0.0.1");
  EXPECT_EQ(Count("SELECT COUNT(*)" + cfg_where), 1);
  EXPECT_EQ(Scalar("SELECT id" + cfg_where), config_id);
  // Empty after creation, filled now: re-registration copies any system other than "Unknown".
  EXPECT_EQ(Scalar("SELECT system" + where), "MediaTek");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices WHERE mac_address = 'aa:bb:cc:00:00:01'"), 1);
}

// Registers one device, then re-registers it with varied forms to show which columns a new form
// may change and which it leaves alone.
TEST_F(RegisterHandlerTest, ReRegistrationRules) {
  const Reply first = Parse(Post({{"secret", kSecret},
                                  {"mac_address", "AA-BB-CC-00-00-02"},
                                  {"model", "M1"},
                                  {"os", "LEDE"},
                                  {"system", "S1"},
                                  {"management_ip", "10.0.0.2"},
                                  {"tags", "roof"},
                                  {"firmware_version", "1.0"}}));
  // No name was sent, so the handler falls back to the MAC as sent, in lower case, not to the
  // stored form with colons.
  EXPECT_EQ(first.hostname, "aa-bb-cc-00-00-02");  // lower-cased, separators kept
  const std::string where = " FROM devices WHERE uuid = '" + first.uuid + "'";
  // Creation does not store the system, so it is set directly here. The operator's name gives the
  // rename rules something to protect.
  ASSERT_TRUE(database::DB().Pool().Exec("UPDATE devices SET system = 'S1', name = 'operator-name' WHERE uuid = ?",
                                         {first.uuid}));

  // The steps build on one another, so their order matters: the last one expects the "north" that
  // the step before it stored. They also spell the MAC differently, for example "aabbcc000002",
  // and must all reach the same row. Notes are rewritten from the current form even where the
  // columns keep their values, which is why "Model: Unknown" stands beside model "M1".
  const struct {
    const char* what;
    std::map<std::string, std::string> form;
    std::map<std::string, std::string> expect;  // column -> value after the call
  } steps[] = {
      {"defaults change nothing",
       {{"mac_address", "aabbcc000002"},
        {"model", "Unknown"},
        {"os", "OpenWrt"},
        {"system", "Unknown"},
        {"management_ip", "10.9.9.9"},
        {"name", "AABBCC000002"}},
       {{"model", "M1"},
        {"os", "LEDE"},
        {"system", "S1"},
        {"management_ip", "10.0.0.2"},
        {"tags", "roof"},
        {"firmware_version", "1.0"},
        {"name", "operator-name"},
        {"notes", "Registered via OpenWISP - Model: Unknown, OS: OpenWrt, System: Unknown"}}},
      {"the MAC as the name in another case is no rename",
       {{"mac_address", "aa:bb:cc:00:00:02"}, {"name", "Aa:Bb:Cc:00:00:02"}, {"hardware_id", "hw-2"}},
       {{"name", "operator-name"},
        {"notes", "Registered via OpenWISP - Model: Unknown, OS: OpenWrt, System: Unknown, HW ID: hw-2"}}},
      {"new facts",
       {{"mac_address", "AA:BB:CC:00:00:02"},
        {"model", "M2"},
        {"os", "OpenWrt 24"},
        {"system", "S2"},
        {"name", "renamed"},
        {"tags", "north"},
        {"firmware_version", "2.0"}},
       {{"model", "M2"},
        {"os", "OpenWrt 24"},
        {"system", "S2"},
        {"name", "renamed"},
        {"tags", "north"},
        {"firmware_version", "2.0"},
        {"management_ip", "10.0.0.2"}}},
      {"the agent's no-tags text keeps the tags",
       {{"mac_address", "AA:BB:CC:00:00:02"}, {"tags", "uci: Entry not found"}},
       {{"tags", "north"}}},
  };
  for (const auto& s : steps) {
    auto form = s.form;
    form["secret"] = kSecret;
    const Reply r = Parse(Post(form));
    EXPECT_EQ(r.uuid, first.uuid) << s.what;
    EXPECT_EQ(r.key, first.key) << s.what;
    EXPECT_EQ(r.is_new, "0") << s.what;
    for (const auto& [column, value] : s.expect) {
      // A column name cannot be a bound parameter, so it is joined into the query; the names come
      // from the table above.
      EXPECT_EQ(Scalar("SELECT " + column + where), value) << s.what << ": " << column;
    }
    // The reply must carry the name in effect, so after the first step it says "operator-name" and
    // not the MAC that was sent.
    EXPECT_EQ(r.hostname, Scalar("SELECT name" + where)) << s.what;
  }

  // A device whose key was cleared gets a new one.
  ASSERT_TRUE(database::DB().Pool().Exec("UPDATE devices SET \"key\" = '' WHERE uuid = ?", {first.uuid}));
  // An existing key is handed back unchanged; only an empty one is replaced, and the reply must
  // show the same key that was stored.
  const Reply rekeyed = Parse(Post({{"secret", kSecret}, {"mac_address", "AA:BB:CC:00:00:02"}}));
  EXPECT_EQ(rekeyed.uuid, first.uuid);
  EXPECT_EQ(rekeyed.is_new, "0");
  EXPECT_EQ(rekeyed.key.size(), 64u);
  EXPECT_NE(rekeyed.key, first.key);
  EXPECT_EQ(Scalar("SELECT \"key\"" + where), rekeyed.key);
}

// The derived secret is bound to the normalised MAC. "AA-BB-CC-00-00-03" and "AABBCC000003" both
// become "aa:bb:cc:00:00:03" before the check, so one secret fits either spelling.
TEST_F(RegisterHandlerTest, PerAPSecret) {
  const std::string per_ap = openwisp::DerivePerAPSecret(kSecret, "aa:bb:cc:00:00:03");
  const Reply r = Parse(Post({{"secret", per_ap}, {"mac_address", "AA-BB-CC-00-00-03"}}));
  EXPECT_EQ(r.is_new, "1");
  const Reply again = Parse(Post({{"secret", per_ap}, {"mac_address", "AABBCC000003"}}));
  EXPECT_EQ(again.uuid, r.uuid);
}

TEST_F(RegisterHandlerTest, BadInput) {
  // Correctly derived, but for the address ending in 05; presented with the one ending in 04 it
  // must be refused.
  const std::string other_ap = openwisp::DerivePerAPSecret(kSecret, "aa:bb:cc:00:00:05");
  // The requests are sent while this table is being built; the loop afterwards only compares. The
  // first case lacks both fields and so fixes the order of the checks: the secret comes first. The
  // malformed MACs come with the right shared secret, pass that check and are turned down only
  // when the device is created, hence the different text.
  const struct {
    const char* what;
    http::Response res;
    int status;
    std::string body;
  } cases[] = {
      {"no secret, no MAC", Post({{"name", "x"}}), 400, "Missing secret parameter"},
      {"no secret", Post({{"mac_address", "AA:BB:CC:00:00:04"}}), 400, "Missing secret parameter"},
      {"empty secret", Post({{"secret", ""}, {"mac_address", "AA:BB:CC:00:00:04"}}), 400, "Missing secret parameter"},
      {"no MAC", Post({{"secret", kSecret}}), 400, "Missing mac_address parameter"},
      {"a line feed in the name", Post({{"secret", kSecret}, {"mac_address", "AA:BB:CC:00:00:04"}, {"name", "a\nb"}}),
       400, "Invalid name parameter"},
      {"a carriage return in the name",
       Post({{"secret", kSecret}, {"mac_address", "AA:BB:CC:00:00:04"}, {"name", "a\rb"}}), 400,
       "Invalid name parameter"},
      {"wrong secret", Post({{"secret", "nope"}, {"mac_address", "AA:BB:CC:00:00:04"}}), 403,
       "Invalid registration secret"},
      {"another AP's secret", Post({{"secret", other_ap}, {"mac_address", "AA:BB:CC:00:00:04"}}), 403,
       "Invalid registration secret"},
      {"eleven digits", Post({{"secret", kSecret}, {"mac_address", "AABBCC00000"}}), 400, "Failed to register device"},
      {"a letter g", Post({{"secret", kSecret}, {"mac_address", "aa:bb:cc:dd:ee:fg"}}), 400,
       "Failed to register device"},
      {"dotted", Post({{"secret", kSecret}, {"mac_address", "AA.BB.CC.00.00.04"}}), 400, "Failed to register device"},
      {"a JSON body",
       PostRaw("/controller/register/", "application/json",
               R"({"secret": "field-secret-1", "mac_address": "AA:BB:CC:00:00:04"})"),
       400, "Missing secret parameter"},
      {"fields in the query",
       PostRaw("/controller/register/?secret=field-secret-1&mac_address=AA:BB:CC:00:00:04",
               "application/x-www-form-urlencoded", ""),
       400, "Missing secret parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.status, c.status) << c.what;
    EXPECT_EQ(c.res.body, c.body) << c.what;
    // The handler sets this header before it looks at the form, so refusals carry it as well.
    EXPECT_EQ(c.res.headers.Get("X-Openwisp-Controller"), "true") << c.what;
    EXPECT_EQ(c.res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // No refused request may leave a device behind. The patterns cover the addresses above in
  // normalised and raw spelling, and since the database is shared, no other test may register the
  // one ending in 04.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices WHERE mac_address LIKE 'aa:bb:cc:00:00:04%' OR mac_address LIKE "
                  "'aabbcc%' OR mac_address LIKE 'aa.bb%' OR mac_address LIKE '%fg'"),
            0);
}

TEST_F(RegisterHandlerTest, MinimalConfigTexts) {
  // Names are written as JSON strings, so a quote in the name is escaped and cannot end the value
  // early.
  EXPECT_EQ(MinimalConfigText("ap \"1\""), R"({"general": {"hostname": "ap \"1\""}})");
  EXPECT_EQ(MinimalContextText("n", "u"), R"({"device_name": "n", "device_uuid": "u"})");
}

}  // namespace
}  // namespace qelvar::handlers
