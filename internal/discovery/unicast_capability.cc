// The capability reports of UnicastService: verify, answer, cache, and store
// at registration.
#include <nlohmann/json.hpp>

#include "internal/database/database.h"
#include "internal/discovery/capability.h"
#include "internal/discovery/json_tree.h"
#include "internal/discovery/udp.h"
#include "internal/discovery/unicast.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/device_repository.h"
#include "pkg/openwisp/openwisp.h"

namespace qelvar::discovery {
namespace {

using logger::Masker;

}  // namespace

// A database passed in the options wins over the process-wide one, which is how the service runs
// against a schema of its own. Without one, database::DB() is asked on each call and no handle is
// kept here.
orm::DB UnicastService::Store() const { return options_.db ? *options_.db : database::DB(); }

// Best effort: a failed send is logged and nothing is returned, so the caller's cache and device
// changes stand whether or not the AP hears of them. The answer goes to options_.agent_port, not
// to the port the report came from. The codes used below are 0 for accepted, 1 for a hash
// mismatch, 2 for an unknown algorithm and 3 for a hash that could not be calculated.
void UnicastService::SendCapabilityResponse(const std::string& ip, const std::string& mac, std::string_view status,
                                            std::string_view message, const std::string& token, int64_t code) {
  CapabilityResponseMessage r;
  r.Type = "capability_response";
  r.Timestamp = UnixSeconds(core::Now());
  r.Status = status;
  r.DeviceMAC = mac;
  r.Message = message;
  r.SessionToken = token;
  r.ErrorCode = code;
  const std::string data = r.Encode();
  SendStage stage;
  // The stage has no initial value and is read only when the send failed, to choose which of the
  // three messages is logged.
  auto st = SendDatagram(ip, options_.agent_port, data, std::chrono::seconds(2), &stage);
  if (!st) {
    const char* what = stage == SendStage::kResolve ? "解析設備地址失敗"
                       : stage == SendStage::kDial  ? "建立UDP連接失敗"
                                                    : "發送capability響應失敗";
    log_.Error(what, {logger::Err(st.error()), {"module", "capability"}});
    return;
  }
  // The entry gives the size of the datagram and not its text, which holds the session token.
  log_.Info("已發送capability響應", {{"destination", fmt::format("{}:{}", ip, options_.agent_port)},
                                     {"status", status},
                                     {"message", message},
                                     {"data_size", data.size()},
                                     {"module", "capability"}});
}

// Nothing is written to the database here: an accepted report waits in capability_cache_ until
// SaveCachedCapabilityToDB takes it. The checks run in the order device, algorithm, hash
// calculation, hash comparison, and the first failure ends the call with the cache and the device
// table untouched.
void UnicastService::HandleCapabilityReportWithDB(const CapabilityReportMessage& report, const std::string& source_ip) {
  // Without a device there is no MAC to key the cache or to echo, so this refusal is logged but
  // not answered.
  if (!report.Device) {
    log_.Warn("收到沒有設備信息的capability報告", {{"source_address", source_ip}, {"module", "capability"}});
    return;
  }
  // Two spellings are kept. The answer echoes the MAC as the AP wrote it, such as
  // aa:bb:cc:dd:ee:01, while the cache and devices_ are looked up with the upper-case
  // AA:BB:CC:DD:EE:01.
  const std::string& mac = report.Device->MAC;
  const std::string key = UpperMAC(mac);
  const std::string masked = Masker::MaskMAC(key);
  log_.Info("收到設備能力報告", {{"mac_address", masked},
                                 {"retry_count", report.RetryCount},
                                 {"source_address", source_ip},
                                 {"hash_algorithm", report.HashAlgorithm},
                                 {"module", "capability"}});
  // The name has to match exactly, including case: "jcs-sha256-base64url" is refused with code 2
  // even when the hash itself is right.
  if (report.HashAlgorithm != kHashAlgorithm) {
    log_.Error("不支援的hash算法",
               {{"algorithm", report.HashAlgorithm}, {"expected", kHashAlgorithm}, {"module", "capability"}});
    SendCapabilityResponse(source_ip, mac, "rejected", "Unsupported hash algorithm", "", 2);
    return;
  }
  auto hash = CalculateCapabilityHash(report.Capabilities);
  if (!hash) {
    log_.Error("計算capability hash失敗", {logger::Err(hash.error()), {"module", "capability"}});
    SendCapabilityResponse(source_ip, mac, "rejected", "Failed to calculate hash", "", 3);
    return;
  }
  // The encoded texts are compared, so a correct hash with an added "=" is still a mismatch.
  if (*hash != report.CapabilityHash) {
    log_.Error("設備能力驗證失敗 - hash不匹配",
               {{"expected_hash", *hash}, {"received_hash", report.CapabilityHash}, {"module", "capability"}});
    SendCapabilityResponse(source_ip, mac, "rejected", "Hash verification failed", "", 1);
    log_.Audit("設備能力驗證失敗", {{"mac_address", masked},
                                    {"action", "capability_rejected"},
                                    {"reason", "hash_mismatch"},
                                    {"module", "capability"}});
    return;
  }
  // Each accepted report gets a new token. A repeated report therefore replaces the token of the
  // one before it, in the cache and in the device record.
  const std::string token = GenerateSessionToken();
  DocumentDeviceInfo info;
  RadioSummary radios;
  // This parse only feeds the log entry below. A document that is valid JSON but no object, such
  // as [1,2], logs an error here and is still cached and accepted; it fails later, when it is to
  // be saved.
  if (auto doc = ParseJson(report.Capabilities); doc && doc->kind == JsonNode::Kind::kObject) {
    info = ExtractDeviceInfo(*doc);
    radios = ExtractRadioSummary(*doc);
  } else {
    log_.Error("解析capabilities失敗", {{"module", "capability"}});
  }
  const core::TimePoint now = Now();
  {
    // One exclusive lock covers the cache entry and the device record, so a reader holding the
    // lock sees the same token in both. The scope ends before the answer is sent, which keeps the
    // network call out of the lock.
    std::unique_lock lock(*mu_);
    CachedCapability& entry = capability_cache_[key];
    // The initialiser is positional and must follow the field order of CachedCapability. A single
    // reading of the clock sets both times, so the entry lives for exactly capability_cache_ttl_.
    // The source address is kept because the registration result is later compared with it.
    entry = CachedCapability{
        report.Capabilities, report.CapabilityHash, token, *report.Device, now, now + capability_cache_ttl_, source_ip};
    log_.Info("設備能力已緩存，等待註冊完成", {{"mac_address", masked},
                                               {"session_token", token},
                                               {"vendor", info.Vendor},
                                               {"model", info.Model},
                                               {"radio_summary", radios.ToJson()},
                                               {"cache_expires_at", entry.ExpiresAt},
                                               {"module", "capability"}});
    // A report may arrive before any response has created the device. It is then cached alone, and
    // no device record is made for it.
    if (auto it = devices_.find(key); it != devices_.end()) {
      DiscoveredDevice& d = *it->second;
      d.Capabilities = report.Capabilities;
      d.CapabilityHash = report.CapabilityHash;
      d.SessionToken = token;
      d.Status = "registering";
      log_.Debug("更新設備狀態為註冊中", {{"mac_address", masked}, {"module", "capability"}});
    }
  }
  // The answer leaves after the entry is in the cache, so an AP that reacts to it at once finds
  // its report waiting.
  SendCapabilityResponse(source_ip, mac, "accepted", "Capability verified and cached successfully", token, 0);
  log_.Audit(
      "設備能力驗證成功並已緩存",
      {{"mac_address", masked}, {"calculated_hash", *hash}, {"action", "capability_cached"}, {"module", "capability"}});
}

// Works in three steps: read the reporter's address under the lock, check the result with the lock
// released because that may query the database, then take the entry under the lock again. With
// nothing cached it succeeds, so a registration without a report is no error.
core::Status UnicastService::SaveCachedCapabilityToDB(std::string_view mac, std::string_view device_uuid,
                                                      std::string_view source_ip) {
  const std::string key = UpperMAC(mac);
  const std::string masked = Masker::MaskMAC(key);
  std::string reported_by;
  {
    std::unique_lock lock(*mu_);
    auto it = capability_cache_.find(key);
    if (it == capability_cache_.end()) {
      log_.Info("沒有找到緩存的capability數據",
                {{"mac_address", masked}, {"device_uuid", device_uuid}, {"module", "capability"}});
      return core::Ok();
    }
    reported_by = it->second.SourceIP;
  }
  // Anyone on the LAN can send these datagrams: the report is stored only for
  // the device that registered with this MAC, and only when the result comes
  // from the address the report came from.
  std::string refusal;
  if (reported_by != source_ip) {
    refusal = fmt::format("registration result from {} for a capability report from {}", source_ip, reported_by);
  } else {
    // The address check comes first and needs no query. Both MACs are normalized before they are
    // compared, so a device stored in lower case matches the upper-case key.
    auto device = repository::DeviceRepository(Store(), {}).GetByUUID(device_uuid);
    if (!device) {
      refusal = fmt::format("no registered device {}", device_uuid);
    } else if (openwisp::NormalizeMAC(device->MACAddress) != openwisp::NormalizeMAC(key)) {
      refusal = fmt::format("device {} has another MAC address", device_uuid);
    }
  }
  // Returning before the entry is taken leaves the report in the cache, where a later matching
  // result can still use it.
  if (!refusal.empty()) {
    log_.Warn("註冊結果與設備不符，未保存capability", {{"mac_address", masked},
                                                       {"device_uuid", device_uuid},
                                                       {"source_address", source_ip},
                                                       {"reason", refusal},
                                                       {"module", "capability"}});
    return core::Fail("capability not saved: " + refusal);
  }
  std::optional<CachedCapability> entry;
  {
    std::unique_lock lock(*mu_);
    // The entry is looked up afresh because the lock was released in between and an iterator from
    // the first lookup could be stale. Moving it out and erasing it under one lock lets just one
    // of two concurrent results store it.
    if (auto it = capability_cache_.find(key); it != capability_cache_.end()) {
      entry = std::move(it->second);
      capability_cache_.erase(it);
    }
  }
  if (!entry) return core::Ok();  // taken by a concurrent result of the same AP
  auto doc = ParseJson(entry->Capabilities);
  // This initial failure stands when the text parses but is no object, such as [1,2]. A parse
  // error replaces it below.
  core::Result<orm::JSON> parsed = core::Fail("json: cannot unmarshal non-object into map");
  if (doc && doc->kind == JsonNode::Kind::kObject) {
    // The canonical text is valid UTF-8 whatever the AP sent, so the map reader takes it.
    auto canonical = JCSCanonicalizer().Canonicalize(*doc);
    parsed = canonical ? orm::JSON::Parse(*canonical) : core::Result<orm::JSON>(core::Fail(canonical.error()));
  } else if (!doc) {
    parsed = core::Fail(doc.error());
  }
  // Past this check doc is known to hold an object, which the extractors below depend on. The
  // entry has already left the cache, so after a failure here or in the store the AP has to report
  // again.
  if (!parsed) {
    log_.Error("解析緩存的capabilities失敗",
               {logger::Err(parsed.error()), {"device_uuid", device_uuid}, {"module", "capability"}});
    return core::Fail(parsed.error());
  }
  const RadioSummary radios = ExtractRadioSummary(*doc);
  models::DeviceCapability c;
  c.DeviceUUID = device_uuid;
  // Vendor, model, serial number and firmware come from the device block of the report. The schema
  // version and the radio flags are read from the capability document.
  c.Vendor = entry->DeviceInfo.Vendor;
  c.Model = entry->DeviceInfo.Model;
  c.SerialNumber = entry->DeviceInfo.SerialNumber;
  c.FirmwareVersion = entry->DeviceInfo.Firmware;
  c.SchemaVersion = ExtractSchemaVersion(*doc);
  c.Capabilities = std::move(*parsed);
  c.CapabilityHash = entry->CapabilityHash;
  c.HashAlgorithm = kHashAlgorithm;
  c.Has24G = radios.Has24G;
  c.Has5G = radios.Has5G;
  c.Has6G = radios.Has6G;
  c.SupportsWiFi6 = radios.SupportsWiFi6;
  c.SupportsWiFi6E = radios.SupportsWiFi6E;
  c.SupportsWiFi7 = radios.SupportsWiFi7;
  // The time of verification is the moment the report was accepted and cached, not the moment this
  // row is written.
  c.VerifiedAt = entry->CachedAt;
  c.SessionToken = entry->SessionToken;
  repository::DeviceCapabilityRepository repo(Store());
  if (auto st = repo.UpdateOrCreate(c); !st) {
    log_.Error(
        "保存設備能力到數據庫失敗",
        {logger::Err(st.error()), {"device_uuid", device_uuid}, {"mac_address", masked}, {"module", "capability"}});
    return st;
  }
  log_.Info("設備能力已從緩存保存到數據庫", {{"device_uuid", device_uuid},
                                             {"mac_address", masked},
                                             {"vendor", c.Vendor},
                                             {"model", c.Model},
                                             {"radio_summary", radios.ToJson()},
                                             {"capability_hash", c.CapabilityHash},
                                             {"module", "capability"}});
  log_.Audit("設備能力已保存到數據庫", {{"mac_address", masked},
                                        {"device_uuid", device_uuid},
                                        {"action", "capability_saved"},
                                        {"module", "capability"}});
  return core::Ok();
}

// Expiry takes effect only through this sweep: GetCachedCapability and SaveCachedCapabilityToDB do
// not look at ExpiresAt, so an entry past its time stays usable until the next run.
void UnicastService::CleanupExpiredCapabilityCache() {
  std::unique_lock lock(*mu_);
  const core::TimePoint now = Now();
  size_t expired = 0;
  for (auto it = capability_cache_.begin(); it != capability_cache_.end();) {
    // The comparison is strict. With a lifetime of 300 seconds an entry is kept at exactly 300 and
    // removed at 301.
    if (it->second.ExpiresAt < now) {
      log_.Debug("清理過期的capability緩存", {{"mac_address", Masker::MaskMAC(it->first)},
                                              {"cached_at", it->second.CachedAt},
                                              {"expired_at", it->second.ExpiresAt},
                                              {"module", "capability"}});
      // Erasing yields the next iterator, so the loop header has no increment. The log entry has
      // to come first, as it reads the key and times of the element that goes away here.
      it = capability_cache_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  if (expired > 0) {
    log_.Info("清理過期capability緩存完成",
              {{"expired_count", expired}, {"remaining_count", capability_cache_.size()}, {"module", "capability"}});
  }
}

// Takes the MAC in either case and returns a copy, which stays valid after the lock is released
// and the entry is replaced or erased.
std::optional<CachedCapability> UnicastService::GetCachedCapability(std::string_view mac) const {
  std::shared_lock lock(*mu_);
  auto it = capability_cache_.find(UpperMAC(mac));
  if (it == capability_cache_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qelvar::discovery
