#include "internal/discovery/unicast.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/discovery/capability.h"
#include "internal/discovery/discovery_testing.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/repository_testing.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::discovery {
namespace {

using testing::Eventually;
using testing::FakeAP;
using ::testing::HasSubstr;

// A listener on 127.0.0.1 with a free port, its log in a file, a clock the
// test moves, and the events its callback saw.
class UnicastTest : public ::testing::Test {
 protected:
  // The order matters: the log must be open before the service is built, and Configure runs after
  // the defaults and before construction, so a derived fixture can change an option set here.
  void SetUp() override {
    log_fd_ = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    UnicastOptions o;
    o.listen_address = "127.0.0.1";
    o.port = 0;
    // Answers go to the source address of a report at this port, so ap_ sees them only for reports
    // that come from 127.0.0.2.
    o.agent_port = ap_.port();
    // Once the service is started its own threads read this clock too, hence the lock shared with
    // Advance.
    o.now = [this] {
      std::lock_guard l(clock_mu_);
      return now_;
    };
    o.db = db_.db();
    // Without background sweeps a test decides when records expire, by calling the cleanup methods
    // itself.
    o.run_sweeps = false;
    Configure(o);
    svc_ = NewUnicastService(tests::CaptureLogger(log_fd_), o);
    // A raw pointer is captured because a shared one, held by a callback inside the service, would
    // keep the service alive after TearDown resets it.
    UnicastService* raw = svc_.get();  // still valid while the pool drains at destruction
    svc_->RegisterCallback([this, raw](const DeviceRecord& r, bool is_new) {
      std::lock_guard l(events_mu_);
      // The event stores a copy of the record, so later datagrams do not alter what LastEvent
      // returns.
      events_.push_back({raw->Copy(r), is_new});
    });
  }
  void TearDown() override {
    // The service goes first because work still draining may write to the log descriptor, which is
    // closed next.
    svc_.reset();
    ::close(log_fd_);
  }
  virtual void Configure(UnicastOptions&) {}

  void Advance(std::chrono::seconds d) {
    std::lock_guard l(clock_mu_);
    now_ += d;
  }
  size_t EventCount() {
    std::lock_guard l(events_mu_);
    return events_.size();
  }
  // Needs at least one event, since back() on an empty vector is undefined. A test that is not
  // sure of one checks EventCount first.
  std::pair<DiscoveredDevice, bool> LastEvent() {
    std::lock_guard l(events_mu_);
    return events_.back();
  }
  std::string Log() const { return dir_.Read("log"); }
  // Matches the MAC exactly, and the table holds upper case, so a lower-case argument finds
  // nothing. A missing device comes back as a default record with an empty MAC, which the eviction
  // test uses to show that a record is gone.
  DiscoveredDevice Device(const std::string& mac) {
    for (auto& d : svc_->GetDevices()) {
      if (d.Device.MAC == mac) return d;
    }
    return {};
  }
  void Process(const std::string& data, const std::string& source = "127.0.0.2") { svc_->ProcessMessage(data, source); }

  tests::TempDir dir_;
  repository::testing::SchemaDB db_;
  FakeAP ap_{"127.0.0.2"};
  int log_fd_ = -1;
  std::mutex clock_mu_;
  core::TimePoint now_ = core::Now();
  std::mutex events_mu_;
  std::vector<std::pair<DiscoveredDevice, bool>> events_;
  // Declared last and so destroyed first, ahead of the clock, the events and the database that the
  // service reaches through its options and callback.
  std::shared_ptr<UnicastService> svc_;
};

// The MAC is in lower case and a vendor is given on purpose: the table is expected to show the MAC
// in upper case and the vendor empty.
const char* kResponse =
    R"({"type":"response","status":"unmanaged","device":{"mac":"aa:bb:cc:dd:ee:01","model":"M","version":"1",)"
    R"("hostname":"ap1","vendor":"V"},"network":{"ip":"127.0.0.2","netmask":"255.0.0.0"}})";

TEST_F(UnicastTest, ResponsesBuildTheTable) {
  Process(kResponse);
  ASSERT_EQ(EventCount(), 1u);
  auto [first, is_new] = LastEvent();
  EXPECT_TRUE(is_new);
  EXPECT_EQ(first.Device.MAC, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(first.Device.Vendor, "");  // never filled
  EXPECT_TRUE(first.Online);

  // Upper-case MAC, another name, no network, no managed_by, an unknown status.
  Process(R"({"TYPE":"discovery_response","status":"online","device":{"MAC":"AA:BB:CC:DD:EE:01","hostname":""}})",
          "127.0.0.9");
  auto [second, again] = LastEvent();
  EXPECT_FALSE(again);
  // The device said "online", which is not a known status, so it falls back to "unmanaged" and the
  // log says so.
  EXPECT_EQ(second.Status, "unmanaged");
  // That datagram had no network block, so the address it came from replaces the earlier
  // 127.0.0.2.
  EXPECT_EQ(second.Network.IP, "127.0.0.9");
  EXPECT_EQ(second.Network.Netmask, "255.0.0.0");  // kept
  EXPECT_EQ(second.Device.Hostname, "ap1");        // empty values keep the old one
  EXPECT_EQ(second.DiscoveredAt, first.DiscoveredAt);
  EXPECT_THAT(Log(), HasSubstr("未知的響應狀態，默認為未管理"));

  // Here "success" counts as "managed", and the UUID is read from the top level of the message.
  Process(
      R"({"type":"response","status":"success","device":{"mac":"aa:bb:cc:dd:ee:01"},"managed_by":{"ac_id":"x","since":3},"uuid":"u-1"})");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "managed");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").UUID, "u-1");
  ASSERT_TRUE(Device("AA:BB:CC:DD:EE:01").ManagedBy);
  Process(R"({"type":"response","status":"managed","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  EXPECT_FALSE(Device("AA:BB:CC:DD:EE:01").ManagedBy);  // cleared by a response without it

  // Session: exact MAC only.
  EXPECT_EQ(svc_->UpdateDeviceSession("aa:bb:cc:dd:ee:01", "t").error().What(), "device not found: aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(svc_->UpdateDeviceSession("AA:BB:CC:DD:EE:01", "t"));
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "pending");
  // Four responses were processed above, and each raised one event.
  EXPECT_EQ(EventCount(), 4u);  // no event for the session
}

// Shows the order in which shapes are tried: a message that does not fit its declared type is
// offered to the other shapes before it is given up.
TEST_F(UnicastTest, DispatchFallsThroughShapes) {
  Process(kResponse);
  const size_t events = EventCount();
  // No known type but a device: a response.
  Process(R"({"type":"hello","device":{"mac":"aa:bb:cc:dd:ee:02"}})", "127.0.0.3");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:02").Status, "unmanaged");
  // A report with a text retry count fails its shape and is taken as a response.
  Process(R"({"type":"capability_report","retry_count":"1","status":"pending","device":{"mac":"aa:bb:cc:dd:ee:02"}})",
          "127.0.0.3");
  // The new status proves the message was handled as a response, since a capability report would
  // have led to "registering" or to no change.
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:02").Status, "pending");
  // A registration result whose device is text ends up a confirm response from its source.
  Process(R"({"type":"registration_result","device":"x","status":"success"})", "127.0.0.2");
  // The status tells which path ran. A registration result with "success" would give "managed",
  // while a confirm response accepts only "accepted" and otherwise falls back to "unmanaged". The
  // device is found by its address, 127.0.0.2.
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "unmanaged");
  EXPECT_THAT(Log(), HasSubstr("無法解析響應消息，嘗試其他格式"));
  // Not JSON: dumped in hex, nothing changes.
  const size_t before = EventCount();
  // The text is 45 bytes long and the dump stops at 32, which makes 64 hex digits. The log check
  // below therefore looks at the two sizes and not at the dump.
  Process("not json at all, longer than thirty-two bytes");
  EXPECT_EQ(EventCount(), before);
  // (The logger's free-text masking hides 64 hex digits, as it would a key.)
  EXPECT_THAT(Log(), HasSubstr(R"("data_size":45,"max_dump_bytes":32)"));
  // Without a device: dropped with a warning.
  Process(R"({"type":"response","status":"managed"})");
  EXPECT_THAT(Log(), HasSubstr("收到沒有設備信息的響應消息"));
  Process(R"({"status":"managed"})");
  EXPECT_THAT(Log(), HasSubstr("響應消息缺少設備信息"));
  // The unreadable text and both messages without a device raised no event. The next line confirms
  // that the earlier messages did, so the comparison is not an empty one.
  EXPECT_EQ(EventCount(), before);
  EXPECT_GT(before, events);
}

// A confirm response names no device and is matched by its source address, while a registration
// result is matched by the MAC it carries.
TEST_F(UnicastTest, ConfirmResponsesAndRegistrationResults) {
  Process(kResponse);
  ASSERT_TRUE(svc_->UpdateDeviceSession("AA:BB:CC:DD:EE:01", "tok"));
  Process(R"({"type":"confirm_response","status":"accepted"})", "127.0.0.50");  // unknown source
  EXPECT_THAT(Log(), HasSubstr("收到來自未知設備的確認響應 - 找不到匹配IP"));
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "pending");
  // The refusal also clears the session token that was set above.
  Process(R"({"type":"confirm_response","status":"Accepted"})");  // only "accepted" accepts
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "unmanaged");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").SessionToken, "");
  // The device is "unmanaged" by now, so an acceptance moves it to "registering" without a pending
  // session.
  Process(R"({"type":"confirm_response","status":"accepted"})");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "registering");

  const size_t before = EventCount();
  Process(R"({"type":"registration_result","status":"success","device":{"mac":"aa:bb:cc:dd:ee:99"}})");
  EXPECT_THAT(Log(), HasSubstr("未知設備的註冊結果"));
  EXPECT_EQ(EventCount(), before);
  // A status other than "success" counts as a failed registration, so "ok" leaves the device
  // "unmanaged".
  Process(R"({"type":"registration_result","status":"ok","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "unmanaged");
  // The UUID sits inside the device block here, where it is read as well as at the top level.
  Process(
      R"({"type":"registration_result","status":"success","device":{"mac":"aa:bb:cc:dd:ee:01","uuid":"dev-uuid"}})");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "managed");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").UUID, "dev-uuid");
  Process(R"({"type":"registration_result","status":"success","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").UUID, "");  // no UUID anywhere: managed with none
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Status, "managed");
}

// The document is pasted in as raw JSON and must be valid by itself, while the hash and the
// algorithm go between quotes. The MAC is that of kResponse, so the report concerns a device
// already in the table.
std::string Report(const std::string& doc, const std::string& hash,
                   const std::string& algorithm = std::string(kHashAlgorithm)) {
  return R"({"type":"capability_report","device":{"mac":"aa:bb:cc:dd:ee:01","vendor":"Acme","model":"X1"},)"
         R"("capabilities":)" +
         doc + R"(,"capability_hash":")" + hash + R"(","hash_algorithm":")" + algorithm + R"(","retry_count":0})";
}

TEST_F(UnicastTest, CapabilityReportsAnsweredCachedAndStored) {
  Process(kResponse);
  // The keys are not in canonical order, as "radios" sorts before "schema_version". The check on
  // the stored text further down relies on the hash being taken over the canonical form and not
  // over the bytes as sent.
  const std::string doc =
      R"({"capabilities":{"schema_version":"1.0","radios":[{"band":"2.4G"},{"band":"6G","eht":{"supported":true}}]},"z":"<"})";
  const std::string hash = *CalculateCapabilityHash(doc);

  struct Case {
    std::string datagram;
    int64_t code;
  };
  // One case for each way to fail: an algorithm in the wrong case, a hash with an added "=", a
  // document other than the hashed one, and no document at all. The first has a correct hash,
  // which shows that the algorithm is checked before it.
  const Case rejected[] = {
      {Report(doc, hash, "jcs-sha256-base64url"), 2},
      {Report(doc, hash + "="), 1},
      {Report("null", hash), 1},
      {R"({"type":"capability_report","device":{"mac":"aa:bb:cc:dd:ee:01"},"hash_algorithm":"JCS-SHA256-BASE64URL"})",
       3},
  };
  for (const auto& c : rejected) {
    Process(c.datagram);
    // Each answer is read before the next datagram is processed, so an answer cannot be credited
    // to the wrong case.
    auto answer = ap_.Receive();
    ASSERT_TRUE(answer) << c.datagram;
    EXPECT_THAT(*answer, HasSubstr(R"("status":"rejected")"));
    EXPECT_THAT(*answer, HasSubstr(R"("session_token":"")"));
    // In the format string "}}" prints one brace. The text sought is then "error_code":2} for code
    // 2, which ties the match to the whole number and to the last field of the message.
    EXPECT_THAT(*answer, HasSubstr(fmt::format(R"("error_code":{}}})", c.code)));
  }
  EXPECT_FALSE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));

  Process(Report(doc, hash));
  auto answer = ap_.Receive();
  ASSERT_TRUE(answer);
  // The MAC comes back in lower case, as the report wrote it, although the cache is keyed in upper
  // case.
  EXPECT_THAT(*answer, HasSubstr(R"("status":"accepted","device_mac":"aa:bb:cc:dd:ee:01")"));
  EXPECT_THAT(*answer, HasSubstr(R"("error_code":0)"));
  auto cached = svc_->GetCachedCapability("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->SessionToken.size(), 43u);
  EXPECT_THAT(*answer, HasSubstr(cached->SessionToken));
  DiscoveredDevice d = Device("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(d.Status, "registering");
  EXPECT_EQ(d.SessionToken, cached->SessionToken);
  EXPECT_EQ(d.Capabilities, doc);
  // The token is redacted in the log.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(cached->SessionToken)));

  // The report is stored only for a device row whose MAC agrees with it, so the row has to exist
  // before the result is processed.
  const models::Device registered = db_.StoreDevice("aa:bb:cc:dd:ee:01");
  Process(R"({"type":"registration_result","status":"success","uuid":")" + registered.UUID +
          R"(","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  EXPECT_FALSE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));
  repository::DeviceCapabilityRepository repo(db_.db());
  auto stored = repo.GetByDeviceUUID(registered.UUID);
  ASSERT_TRUE(stored) << stored.error().What();
  // Vendor and model exist only in the device block of the report, so these values show that the
  // row is not filled from the document alone.
  EXPECT_EQ(stored->Vendor, "Acme");
  EXPECT_EQ(stored->Model, "X1");
  EXPECT_EQ(stored->SchemaVersion, "1.0");
  EXPECT_EQ(stored->CapabilityHash, hash);
  EXPECT_TRUE(stored->Has24G);
  EXPECT_TRUE(stored->Has6G);
  // The document names no WiFi generation. Both flags follow from the one 6G radio with eht
  // supported.
  EXPECT_TRUE(stored->SupportsWiFi6E);
  EXPECT_TRUE(stored->SupportsWiFi7);
  EXPECT_FALSE(stored->Has5G);
  EXPECT_EQ(stored->SessionToken, cached->SessionToken);
  // The stored text hashes to the stored hash.
  EXPECT_EQ(*CalculateCapabilityHash(db_.Scalar("SELECT capabilities FROM device_capabilities")), hash);

  // An array document is cached but cannot be saved; the entry is gone.
  const std::string array_doc = "[1,2]";
  Process(Report(array_doc, *CalculateCapabilityHash(array_doc)));
  ASSERT_TRUE(ap_.Receive());
  ASSERT_TRUE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));
  // Called directly so that its result can be seen. The UUID, the MAC and the address all match,
  // which leaves the array document as the reason for the failure.
  EXPECT_FALSE(svc_->SaveCachedCapabilityToDB("AA:BB:CC:DD:EE:01", registered.UUID, "127.0.0.2"));
  EXPECT_FALSE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));
  // Nothing cached: success.
  EXPECT_TRUE(svc_->SaveCachedCapabilityToDB("AA:BB:CC:DD:EE:01", registered.UUID, "127.0.0.2"));
}

// Datagrams from anyone on the LAN, sent over real sockets: a registration
// result changes the capability record of a registered device only when that
// device has the MAC of the report and the result comes from the report's
// sender. A refused result keeps the report for the AP's own result.
class UnicastSocketTest : public UnicastTest {
 protected:
  void Configure(UnicastOptions& o) override { o.run_sweeps = false; }
  // The callback is registered by the base fixture before Start, so no datagram can be handled
  // without it.
  void SetUp() override {
    UnicastTest::SetUp();
    ASSERT_TRUE(svc_->Start());
  }
  static std::string ResponseOf(const std::string& mac, const std::string& ip) {
    return R"({"type":"response","status":"unmanaged","device":{"mac":")" + mac +
           R"(","model":"M","version":"1","hostname":"h"},"network":{"ip":")" + ip + R"(","netmask":"255.0.0.0"}})";
  }
  static std::string ResultOf(const std::string& mac, const std::string& uuid) {
    return R"({"type":"registration_result","status":"success","uuid":")" + uuid + R"(","device":{"mac":")" + mac +
           R"("}})";
  }
  // A report of `vendor` for `mac`, hashed as the AP hashes it.
  static std::string ReportOf(const std::string& mac, const std::string& vendor) {
    const std::string doc = R"({"capabilities":{"schema_version":"1.0","radios":[{"band":"5G"}]}})";
    return R"({"type":"capability_report","device":{"mac":")" + mac + R"(","vendor":")" + vendor +
           R"("},"capabilities":)" + doc + R"(,"capability_hash":")" + *CalculateCapabilityHash(doc) +
           R"(","hash_algorithm":"JCS-SHA256-BASE64URL","retry_count":0})";
  }
  // The address of the sending FakeAP becomes the source the service sees. An ASSERT in a helper
  // ends only the helper, so after a failed send the test runs on.
  void Send(const FakeAP& from, const std::string& data) {
    ASSERT_TRUE(from.SendTo("127.0.0.1", svc_->LocalPort(), data));
  }
  // Gives empty text when the device has no capability row, which the test uses as the sign that
  // nothing was stored.
  std::string VendorOf(const std::string& uuid) {
    return db_.Scalar("SELECT vendor FROM device_capabilities WHERE device_uuid = ?", {uuid});
  }
  // A refused result changes neither the table of capabilities nor the cache, so the growing
  // number of warnings in the log is the sign that it has been handled.
  size_t Refusals() {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("註冊結果與設備不符"); at != std::string::npos;
         at = log.find("註冊結果與設備不符", at + 1))
      ++n;
    return n;
  }
};

TEST_F(UnicastSocketTest, SpoofedRegistrationResultsChangeNoDevice) {
  const std::string kVictimMac = "02:00:00:00:00:aa";
  const std::string kOtherMac = "02:00:00:00:00:bb";
  const models::Device victim = db_.StoreDevice(kVictimMac);
  const models::Device other = db_.StoreDevice(kOtherMac);
  FakeAP attacker("127.0.0.3");

  struct Case {
    const char* name;
    const FakeAP* reporter;  // sends the response and the report
    std::string report_mac;
    const FakeAP* resulter;  // sends the registration result
    std::string result_mac;
    std::string uuid;
  };
  // The first two cases fail because the UUID belongs to a device with another MAC, the third
  // because no device has the UUID, and the fourth because the result comes from another address
  // than the report.
  const std::vector<Case> cases = {
      {"arbitrary MAC, the victim's UUID", &attacker, "02:00:00:00:00:cc", &attacker, "02:00:00:00:00:cc", victim.UUID},
      {"another registered AP's MAC, the victim's UUID", &attacker, kOtherMac, &attacker, kOtherMac, victim.UUID},
      {"a UUID no device has", &attacker, kVictimMac, &attacker, kVictimMac, "no-such-device"},
      {"the victim's report, a result from elsewhere", &ap_, kVictimMac, &attacker, kVictimMac, victim.UUID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t refused = Refusals();
    const std::string from = c.reporter == &ap_ ? "127.0.0.2" : "127.0.0.3";
    Send(*c.reporter, ResponseOf(c.report_mac, from));
    Send(*c.reporter, ReportOf(c.report_mac, "Forged"));
    // Both taken in (the listener's workers run them in any order).
    ASSERT_TRUE(Eventually([&] {
      auto cached = svc_->GetCachedCapability(c.report_mac);
      return cached && cached->SourceIP == from && Device(UpperMAC(c.report_mac)).Network.IP == from;
    })) << Log();
    // Sent only after the report is cached: a result handled earlier would find nothing to save,
    // succeed, and never produce the refusal awaited below.
    Send(*c.resulter, ResultOf(c.result_mac, c.uuid));
    ASSERT_TRUE(Eventually([&] { return Refusals() == refused + 1; })) << Log();
    EXPECT_EQ(VendorOf(victim.UUID), "");
    EXPECT_EQ(VendorOf(other.UUID), "");
    // Counting all rows also covers a row written under a UUID that belongs to neither device.
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_capabilities"), 0);
    EXPECT_TRUE(svc_->GetCachedCapability(c.report_mac)) << "kept for the AP's own result";
  }
  // The victim's own exchange, from the address its report came from, is stored.
  Send(ap_, ReportOf(kVictimMac, "Acme"));
  ASSERT_TRUE(Eventually([&] {
    auto cached = svc_->GetCachedCapability(kVictimMac);
    // The fourth case left a report with vendor "Forged" from this same address, so the vendor is
    // what shows that the new one has arrived.
    return cached && cached->DeviceInfo.Vendor == "Acme";
  }));
  Send(ap_, ResultOf(kVictimMac, victim.UUID));
  ASSERT_TRUE(Eventually([&] { return VendorOf(victim.UUID) == "Acme"; })) << Log();
  // No wait is needed, since the entry is taken from the cache before the row is written.
  EXPECT_FALSE(svc_->GetCachedCapability(kVictimMac));
}

TEST_F(UnicastTest, SweepsFollowTheClock) {
  Process(kResponse);
  const std::string doc = R"({"a":1})";
  Process(Report(doc, *CalculateCapabilityHash(doc)));
  ASSERT_TRUE(ap_.Receive());

  // The clock now stands exactly 30 seconds after the last response, the limit at which a device
  // still counts as online. One more second below takes it offline.
  Advance(std::chrono::seconds(30));
  svc_->CleanupOfflineDevices();
  EXPECT_TRUE(Device("AA:BB:CC:DD:EE:01").Online);  // 30 s is not more than 30 s
  const size_t before = EventCount();
  Advance(std::chrono::seconds(1));
  svc_->CleanupOfflineDevices();
  EXPECT_FALSE(Device("AA:BB:CC:DD:EE:01").Online);
  // The offline event may arrive after the sweep has returned, so it is awaited, while the record
  // itself can be checked at once.
  ASSERT_TRUE(Eventually([&] { return EventCount() == before + 1; }));
  EXPECT_FALSE(LastEvent().second);
  EXPECT_EQ(svc_->DeviceCount(), 1u);  // records stay

  // The steps add up to 30 + 1 + 269 = 300 seconds since caching, and an entry goes only when its
  // expiry lies before the current time. The next second makes it 301.
  Advance(std::chrono::seconds(269));  // 300 s after caching: not yet expired
  svc_->CleanupExpiredCapabilityCache();
  EXPECT_TRUE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));
  Advance(std::chrono::seconds(1));
  svc_->CleanupExpiredCapabilityCache();
  EXPECT_FALSE(svc_->GetCachedCapability("AA:BB:CC:DD:EE:01"));

  Process(kResponse);
  EXPECT_TRUE(Device("AA:BB:CC:DD:EE:01").Online);
  // Takes every device offline whatever its last response, here one that answered with no time
  // passed since.
  svc_->ResetDevicesOnlineStatus();
  EXPECT_FALSE(Device("AA:BB:CC:DD:EE:01").Online);
}

class SmallTableTest : public UnicastTest {
  void Configure(UnicastOptions& o) override { o.max_devices = 3; }
};

// The number becomes the last byte of the MAC as two hex digits, 1 as 01 and 199 as c7, so values
// below 256 give distinct devices. Doubled braces print as single ones.
std::string ResponseFor(int i) {
  return fmt::format(R"({{"type":"response","status":"unmanaged","device":{{"mac":"aa:bb:cc:00:00:{:02x}"}}}})", i);
}

TEST_F(SmallTableTest, NewMacsEvictTheOldestOfflineRecord) {
  std::vector<std::string> evicted;
  // The list is read right after ProcessMessage returns, so the test expects the callback to have
  // run by then.
  svc_->RegisterEvictionCallback([&](const DeviceRecord& r) { evicted.push_back(r->Device.MAC); });
  for (int i = 1; i <= 3; ++i) {
    Process(ResponseFor(i));
    // One second between the devices gives them a clear order of age, with 1 the oldest.
    Advance(std::chrono::seconds(1));
  }
  Process(ResponseFor(4));  // all online: dropped
  EXPECT_EQ(svc_->DeviceCount(), 3u);
  EXPECT_THAT(Log(), HasSubstr("設備表已滿，忽略新設備"));

  // Device 1 has now been silent for 43 seconds and device 2 for 42. Both pass the 30-second
  // limit, while the next response refreshes device 3.
  Advance(std::chrono::seconds(40));
  Process(ResponseFor(3));  // 3 stays online, 1 and 2 go offline
  svc_->CleanupOfflineDevices();
  // Two records are offline now, and only the older one makes room; device 2 stays, so the count
  // remains 3.
  Process(ResponseFor(4));
  EXPECT_EQ(svc_->DeviceCount(), 3u);
  EXPECT_EQ(evicted, std::vector<std::string>{"AA:BB:CC:00:00:01"});
  EXPECT_EQ(Device("AA:BB:CC:00:00:01").Device.MAC, "");
  EXPECT_EQ(Device("AA:BB:CC:00:00:04").Device.MAC, "AA:BB:CC:00:00:04");
}

TEST_F(UnicastTest, RealSocket) {
  ASSERT_TRUE(svc_->Start());
  EXPECT_EQ(svc_->Start().error().What(), "unicast service is already running");
  // The fixture asks for port 0, so the system picks a free one and the test has to ask which.
  const uint16_t port = svc_->LocalPort();
  ASSERT_NE(port, 0);

  // The port taken: the start fails and nothing runs.
  UnicastOptions o;
  o.listen_address = "127.0.0.1";
  o.port = port;
  auto other = NewUnicastService(tests::CaptureLogger(log_fd_), o);
  auto st = other->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to listen on unicast port: "));
  EXPECT_FALSE(other->IsRunning());

  ASSERT_TRUE(ap_.SendTo("127.0.0.1", port, kResponse));
  ASSERT_TRUE(Eventually([&] { return svc_->DeviceCount() == 1; }));
  EXPECT_EQ(Device("AA:BB:CC:DD:EE:01").Network.IP, "127.0.0.2");

  // Over 2048 bytes: dropped unread; exactly 2048 bytes is read.
  std::string big = std::string(R"({"type":"response","device":{"mac":"aa:bb:cc:dd:ee:03"},"pad":")");
  // The 2 stands for the closing quote and brace, so the padding brings the datagram to exactly
  // 2048 bytes. The next one is a single byte longer.
  std::string exact = big + std::string(2048 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 2048u);
  std::string over = big + std::string(2049 - big.size() - 2, 'x') + "\"}";
  ASSERT_TRUE(ap_.SendTo("127.0.0.1", port, over));
  // The drop is awaited before the shorter datagram goes out. Both carry the same new MAC, so a
  // second device appearing afterwards must come from the one that fits.
  ASSERT_TRUE(Eventually([&] { return Log().find("exceeds the 2048-byte buffer") != std::string::npos; }));
  ASSERT_TRUE(ap_.SendTo("127.0.0.1", port, exact));
  ASSERT_TRUE(Eventually([&] { return svc_->DeviceCount() == 2; }));

  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(svc_->Stop().error().What(), "unicast service is not running");
  ASSERT_TRUE(svc_->Start());  // the table survives a restart
  EXPECT_EQ(svc_->DeviceCount(), 2u);
  ASSERT_TRUE(svc_->Stop());
}

// With one worker held in its callback and four places in the queue, a handful of datagrams is
// enough to fill it.
class TinyQueueTest : public UnicastTest {
 protected:
  void Configure(UnicastOptions& o) override {
    o.workers = 1;
    o.queue_capacity = 4;
  }
  std::mutex gate_;  // outlives the test body: the blocked worker ends only at TearDown
};

TEST_F(TinyQueueTest, AFullQueueDropsAndCounts) {
  // Taken before Start, so the first callback blocks on the gate and the only worker stops there.
  std::unique_lock hold(gate_);
  svc_->RegisterCallback([this](const DeviceRecord&, bool) { std::lock_guard wait(gate_); });
  ASSERT_TRUE(svc_->Start());
  const uint16_t port = svc_->LocalPort();
  // Far more datagrams than the queue holds, each with its own MAC, so the test does not depend on
  // how many the worker took before it blocked.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ap_.SendTo("127.0.0.1", port, ResponseFor(i % 200)));
  // The outcome is kept and the gate opened before the assertion, so the worker can go on whether
  // or not the check holds.
  const bool dropped = Eventually([&] { return svc_->DroppedDatagrams() > 0; });
  hold.unlock();
  ASSERT_TRUE(dropped);
  // The log entry is awaited on its own, as the counter may rise before the entry is written.
  ASSERT_TRUE(Eventually([&] { return Log().find("處理隊列已滿，丟棄數據報") != std::string::npos; })) << Log();
  EXPECT_THAT(Log(), HasSubstr("\"dropped_count\":"));
  ASSERT_TRUE(svc_->Stop());
}

}  // namespace
}  // namespace qelvar::discovery
