// CredentialHandler: the operators' REST face of the SSH access credentials.
// Each method parses the request, makes one call of the credential service and
// writes the reply; a private key never leaves it: every record shows
// "[ENCRYPTED]" in "private_key". Error bodies are {"error", "detail"}.
//
// One instance serves every request at once; it holds only the shared
// service and its module logger.
#pragma once

#include <memory>

#include "internal/services/credentials/credentials.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

// Larger page sizes read this many records.
inline constexpr int64_t kMaxCredentialPageSize = 1000;

class CredentialHandler {
 public:
  CredentialHandler(std::shared_ptr<services::CredentialService> service, const logger::Logger& log);

  void ListCredentials(http::Context& c);
  void CreateCredential(http::Context& c);
  void GetCredential(http::Context& c);
  void UpdateCredential(http::Context& c);
  void DeleteCredential(http::Context& c);
  void ApplyCredential(http::Context& c);
  void GetCredentialDevices(http::Context& c);
  void GetDeviceCredentials(http::Context& c);

 private:
  std::shared_ptr<services::CredentialService> service_;
  logger::Logger log_;  // module "credential_handler"
};

std::unique_ptr<CredentialHandler> NewCredentialHandler(std::shared_ptr<services::CredentialService> service,
                                                        const logger::Logger& log);

}  // namespace qelvar::handlers
