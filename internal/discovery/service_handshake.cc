// The confirm and reclaim handshake of the discovery coordinator: a confirm
// session, the per-AP secret, the record marked "pending", and the "confirm"
// message to the AP's agent port.
#include "internal/discovery/service.h"
#include "internal/discovery/udp.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/crypto/crypto.h"

namespace qelvar::discovery {

using logger::Masker;

// Takes no lock, since ConfirmDeviceWithOptions reaches it with mu_ already held and one thread
// cannot lock a shared_mutex twice. The MAC is normalized first, so "AA:BB:CC:DD:EE:FF" and
// "aa-bb-cc-dd-ee-ff" give the same secret.
std::string Service::GenerateSharedSecret(const std::string& mac) const {
  // The one derivation registration checks, so the AP's secret is accepted there.
  return openwisp::DerivePerAPSecret(shared_secret_, openwisp::NormalizeMAC(mac));
}

// Sixteen random bytes make 32 hex characters; a failure of the random source shows only as an
// empty string.
std::string Service::GenerateSessionTokenHex() const {
  auto token = crypto::RandomHex(16);
  return token ? *token : std::string();
}

// Stores the session, marks the AP's record, then sends, so the token is known on this side before
// the AP can answer. A failure in either later step erases the session again. mu_ stays held from
// the session's creation to the return, so CleanupExpiredSessions and ActiveSessions wait for a
// send in progress.
core::Status Service::ConfirmDeviceWithOptions(const std::string& mac_in, const std::string& device_ip,
                                               bool force_reclaim) {
  const std::string mac = UpperMAC(mac_in);
  const std::string masked = Masker::MaskMAC(mac);
  const std::string_view what = force_reclaim ? "強制恢復設備管理" : "確認設備管理";
  log_.Info(fmt::format("開始{}", what),
            {{"mac_address", masked}, {"device_ip", device_ip}, {"force_reclaim", force_reclaim}});
  auto device = GetDevice(mac);
  if (!device) {
    log_.Error(fmt::format("{}時獲取設備失敗", what), {logger::Err(device.error()), {"mac_address", masked}});
    return core::Failf("device not found: {}", mac);
  }
  // Only "managed" stops a plain confirm. A "pending" AP may be confirmed again and then has a
  // second session under a new token.
  if (device->Status == "managed") {
    if (!force_reclaim) return core::Fail("device is already managed");
    const std::string managed_by = device->ManagedBy ? device->ManagedBy->ACID : "";
    log_.Info("執行強制恢復已管理設備", {{"current_status", device->Status}, {"managed_by", managed_by}});
    log_.Audit("強制恢復設備管理請求",
               {{"mac_address", masked}, {"device_ip", device_ip}, {"action", "device_force_reclaim"}});
  }

  std::unique_lock lock(mu_);
  const std::string token = GenerateSessionTokenHex();
  const core::TimePoint now = Now();
  confirm_sessions_[token] = ConfirmSession{mac, token, "", now, now + session_timeout_, "pending"};
  // With no listener there is no record to mark, so the caller gets the same text as for an
  // unknown MAC.
  core::Status updated =
      unicast_ ? unicast_->UpdateDeviceSession(mac, token) : core::Status(core::Failf("device not found: {}", mac));
  if (!updated) {
    confirm_sessions_.erase(token);
    return updated;
  }
  confirm_sessions_[token].SharedSecret = GenerateSharedSecret(mac);
  if (auto st = SendConfirmMessageLocked(device_ip, token, force_reclaim); !st) {
    confirm_sessions_.erase(token);
    return st;
  }
  log_.Info("確認後更新設備狀態為待處理",
            {{"mac_address", masked}, {"device_status", "pending"}, {"device_ip", device_ip}});
  log_.Audit("設備管理確認消息已發送", {{"mac_address", masked},
                                        {"device_ip", device_ip},
                                        {"session_token", Masker::HashSensitive(token)},
                                        {"action", "device_confirm_sent"}});
  return core::Ok();
}

// Caller holds mu_ and has already stored the session: the MAC is taken from it, and an unknown
// token ends the call before anything is built or sent.
core::Status Service::SendConfirmMessageLocked(const std::string& device_ip, const std::string& token,
                                               bool force_reclaim) {
  auto it = confirm_sessions_.find(token);
  if (it == confirm_sessions_.end()) return core::Fail("session not found");
  const std::string secret = GenerateSharedSecret(it->second.MAC);
  RefreshManagementAddressLocked(false);
  const core::TimePoint now = Now();
  ConfirmMessage m;
  m.Type = "confirm";
  m.Action = "manage";
  m.SharedSecret = secret;
  m.ACInfo = {ac_url_, ac_id_, std::string(kControllerName), ""};
  // The expiry sent to the AP comes from this method's own clock reading, not from the stored
  // ExpiresAt.
  m.Session = {token, UnixSeconds(now + session_timeout_)};
  m.Timestamp = UnixSeconds(now);
  m.ForceReclaim = force_reclaim;
  const std::string data = m.Encode();
  const uint16_t port = config_.AgentPort;
  // Only an IPv4 literal passes. A host name is never looked up, although the error is worded like
  // a failed lookup.
  if (!ParseIPv4(device_ip)) {
    return core::Fail(
        core::Wrap(core::Errorf("lookup {}: no such host", device_ip), "failed to resolve device address"));
  }
  log_.Info("準備發送確認消息到AP", {{"device_ip", device_ip},
                                     {"port", static_cast<int>(port)},
                                     {"force_reclaim", force_reclaim},
                                     {"message_size", data.size()}});
  SendStage stage;
  auto st = SendDatagram(device_ip, port, data, std::chrono::seconds(2), &stage);
  if (!st) {
    // The stage tells a failed write from a failure in setting up the socket; every stage other
    // than kSend is reported as a connect error.
    if (stage == SendStage::kSend) {
      log_.Error("發送確認消息失敗", {logger::Err(st.error()), {"device_ip", device_ip}});
      return core::Fail(core::Wrap(st.error(), "failed to send confirmation message"));
    }
    log_.Error("連接AP失敗", {{"device_ip", device_ip}, {"port", static_cast<int>(port)}, logger::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to connect to device"));
  }
  log_.Info("確認消息發送成功", {{"device_ip", device_ip},
                                 {"port", static_cast<int>(port)},
                                 {"bytes_sent", data.size()},
                                 {"force_reclaim", force_reclaim}});
  return core::Ok();
}

// Takes mu_ itself, so it must not be called with the lock held.
void Service::CleanupExpiredSessions() {
  std::unique_lock lock(mu_);
  const core::TimePoint now = Now();
  for (auto it = confirm_sessions_.begin(); it != confirm_sessions_.end();) {
    // Strictly before: a session made at second 0 with a 60 s timeout survives a sweep at second
    // 60 and goes at second 61.
    if (it->second.ExpiresAt < now) {
      log_.Debug("移除過期會話", {{"session_token", Masker::HashSensitive(it->first)}});
      it = confirm_sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts what is stored, including sessions past their expiry that no sweep has removed yet.
size_t Service::ActiveSessions() const {
  std::shared_lock lock(mu_);
  return confirm_sessions_.size();
}

}  // namespace qelvar::discovery
