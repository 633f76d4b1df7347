// CredentialService: the one component that sees SSH private keys in the
// clear. It checks and names a key's type, seals it with AES-256-GCM before
// the store keeps it (standard base64 of a 12-byte nonce, the ciphertext and
// the 16-byte tag, under the SHA-256 of the credential pass phrase), opens it
// for the components that log in to APs, and masks it as "[ENCRYPTED]" in
// every list. Its logs carry ids, names and lengths only.
//
// The pass phrase is a deployment setting installed once at start-up
// (SetCredentialPassphrase); instances built afterwards take it. The service
// holds no lock and no mutable state: any thread may call any instance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/credential.h"
#include "internal/repository/credential_repository.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::services {

using core::Result;
using core::Status;

// The process's credential pass phrase; set once before the server serves.
void SetCredentialPassphrase(std::string passphrase);

class CredentialService {
 public:
  // `passphrase` replaces the process setting (tests). Without either, every
  // seal and open fails with "credential encryption pass phrase is not configured".
  CredentialService(std::shared_ptr<repository::CredentialRepository> repo,
                    std::shared_ptr<repository::DeviceRepository> device_repo, const logger::Logger& log,
                    std::optional<std::string> passphrase = std::nullopt);

  Status ApplyToDevices(std::string_view id, const std::vector<std::string>& device_uuids);
  // Fills the record in place: id, times, key type and the sealed key.
  Status CreateCredential(models::AccessCredential& credential);
  Status DeleteCredential(std::string_view id);
  // The credential with its key in the clear (inactive ones too).
  Result<models::AccessCredential> GetCredential(std::string_view id);
  Result<std::vector<models::Device>> GetCredentialDevices(std::string_view id);
  Result<std::vector<models::AccessCredential>> GetDeviceCredentials(std::string_view device_uuid);
  struct Page {
    std::vector<models::AccessCredential> credentials;
    int64_t total = 0;
  };
  Result<Page> ListCredentials(int64_t page, int64_t page_size);
  Status RemoveFromDevices(std::string_view id, const std::vector<std::string>& device_uuids);
  // `updates` is a JSON object; a new "private_key" in it is replaced by its
  // sealed text and "key_type" by its type. A field of the wrong JSON type
  // (null included) refuses the update and stores nothing.
  Status UpdateCredential(std::string_view id, nlohmann::json& updates);
  // "rsa", "dsa", "ed25519", "ecdsa" or the SSH type name.
  Result<std::string> ValidatePrivateKey(std::string_view key);

  // The stored text form of `key`, and back.
  Result<std::string> Encrypt(std::string_view key) const;
  Result<std::string> Decrypt(std::string_view text) const;

 private:
  std::shared_ptr<repository::CredentialRepository> repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;  // kept for callers; unused here
  logger::Logger log_;
  std::optional<std::string> key_;  // the 32-byte AES key
};

std::shared_ptr<CredentialService> NewCredentialService(std::shared_ptr<repository::CredentialRepository> repo,
                                                        std::shared_ptr<repository::DeviceRepository> device_repo,
                                                        const logger::Logger& log);

}  // namespace qelvar::services
