/*
 * Exercises the capability repository against a real schema database. Devices are stored first,
 * through the device repository, and records are then built in memory and written by the method
 * under test. One test follows a record from creation to deletion, including the error texts; the
 * other checks what a replacement keeps and then searches by radio.
 */
#include "internal/repository/capability_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"

namespace qelvar::repository {
namespace {

using ::testing::HasSubstr;
using testing::SchemaDB;

class CapabilityStoreTest : public ::testing::Test {
 protected:
  // Returns the UUID that the device repository's Create put into the record, for use as the
  // capability's device_uuid.
  std::string StoredDevice(const std::string& mac) {
    models::Device d;
    d.Name = "ap-" + mac;
    d.MACAddress = mac;
    d.Key = "k-0123456789abcdef";
    d.Organization = "default";
    d.Config.Backend = "netjsonconfig.OpenWrt";
    auto st = NewDeviceRepository(db_.db())->Create(d);
    EXPECT_TRUE(st) << st.error().What();
    return d.UUID;
  }

  // Only builds the record; the test decides how to store it. `doc` must be valid JSON, as the
  // parse result is used unchecked. The hash is a fixed text not computed from `doc`, which works
  // because the repository stores it as given.
  models::DeviceCapability Record(const std::string& device_uuid, const char* doc) {
    models::DeviceCapability c;
    c.DeviceUUID = device_uuid;
    c.Vendor = "V";
    c.SchemaVersion = "1.0";
    c.Capabilities = *orm::JSON::Parse(doc);
    c.CapabilityHash = "h1";
    c.HashAlgorithm = "JCS-SHA256-BASE64URL";
    c.Has5G = true;
    c.VerifiedAt = core::Now();
    c.SessionToken = "tok-1";
    return c;
  }

  SchemaDB db_;
  // Declared after db_ because members are initialised in order and this one takes its handle from
  // db_.
  DeviceCapabilityRepository repo_{db_.db()};
};

TEST_F(CapabilityStoreTest, CreateReadUpdateDelete) {
  const std::string dev = StoredDevice("aa:bb:cc:00:00:01");
  auto missing = repo_.GetByDeviceUUID(dev);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "capability not found for device " + dev);

  // The keys are given as z before a, so that the sorting of the stored text can be seen.
  models::DeviceCapability c = Record(dev, R"({"z":1,"a":{"radios":[{"band":"5G"}]}})");
  ASSERT_TRUE(repo_.Create(c));
  // The empty id was filled with a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(c.ID.size(), 36u);
  // The stored document is sorted and compact.
  EXPECT_EQ(db_.Scalar("SELECT capabilities FROM device_capabilities"), R"({"a":{"radios":[{"band":"5G"}]},"z":1})");
  auto second = Record(dev, "{}");
  EXPECT_FALSE(repo_.Create(second));  // one record per device

  auto got = repo_.GetByDeviceUUID(dev);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->ID, c.ID);
  EXPECT_TRUE(got->Has5G);
  EXPECT_EQ(got->Capabilities.get()["z"], 1);
  EXPECT_TRUE(*repo_.VerifyHash(dev, "h1"));
  EXPECT_FALSE(*repo_.VerifyHash(dev, "H1"));

  // Everything but the id matches a stored row, which shows that Update goes by id and not by
  // device.
  models::DeviceCapability unknown = c;
  unknown.ID = "no-such-id";
  auto up = repo_.Update(unknown);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().What(), "capability not found with id no-such-id");
  auto del = repo_.Delete("no-such-id");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().What(), "capability not found with id no-such-id");

  ASSERT_TRUE(repo_.UpdateSessionToken(dev, "tok-2"));
  auto by_token = repo_.GetBySessionToken("tok-2");
  ASSERT_TRUE(by_token) << by_token.error().What();
  ASSERT_TRUE(by_token->Device);
  EXPECT_EQ(by_token->Device->MACAddress, "aa:bb:cc:00:00:01");
  // A device has one token at a time, so the old one finds nothing once it is replaced.
  EXPECT_EQ(repo_.GetBySessionToken("tok-1").error().What(), "capability not found with session token");
  EXPECT_THAT(repo_.UpdateSessionToken("nobody", "t").error().What(),
              HasSubstr("no capability found for device nobody"));

  ASSERT_TRUE(repo_.Delete(c.ID));
  EXPECT_TRUE(repo_.DeleteByDeviceUUID(dev));  // none left: still fine
}

TEST_F(CapabilityStoreTest, UpdateOrCreateKeepsIdentity) {
  const std::string dev = StoredDevice("aa:bb:cc:00:00:02");
  models::DeviceCapability first = Record(dev, R"({"radios":[{"band":"6G","standards":["ax"]}]})");
  ASSERT_TRUE(repo_.UpdateOrCreate(first));
  auto stored = *repo_.GetByDeviceUUID(dev);

  models::DeviceCapability next = Record(dev, R"({"v":2})");
  next.Vendor = "";
  next.Has5G = false;
  next.CapabilityHash = "h2";
  ASSERT_TRUE(repo_.UpdateOrCreate(next));
  auto again = *repo_.GetByDeviceUUID(dev);
  EXPECT_EQ(again.ID, stored.ID);
  EXPECT_EQ(again.CreatedAt, stored.CreatedAt);
  // Not strictly greater: both writes may fall on the same clock reading.
  EXPECT_GE(again.UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(again.Vendor, "");  // empty values replace too
  EXPECT_FALSE(again.Has5G);
  EXPECT_EQ(again.CapabilityHash, "h2");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_capabilities"), 1);

  auto page = repo_.List(0, 10);
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->second, 1);
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_TRUE(page->first[0].Device);

  // Radios at the top level or under "capabilities".
  const std::string dev3 = StoredDevice("aa:bb:cc:00:00:03");
  models::DeviceCapability nested = Record(dev3, R"({"capabilities":{"radios":[{"band":"6G","standards":["be"]}]}})");
  ASSERT_TRUE(repo_.Create(nested));
  // One match and not two: the first device's 6G document was replaced by {"v":2} above, so only
  // the nested one is left.
  EXPECT_EQ(repo_.GetCapabilitiesByBand("6G")->size(), 1u);
  EXPECT_EQ(repo_.GetCapabilitiesByStandard("be")->size(), 1u);
  // The whole string is compared as a band name, because the value is bound and its quotes do not
  // become part of the SQL.
  EXPECT_EQ(repo_.GetCapabilitiesByBand("6G' OR '1'='1")->size(), 0u);
}

}  // namespace
}  // namespace qelvar::repository
