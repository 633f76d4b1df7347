// InitializationService: the first-run setup wizard. One run creates the
// controller's SSH key pair (private half as an access credential, public half
// as a setting), the required public-key template, the regional starter
// templates and a group of settings, then marks the installation initialized.
// Rows are written straight into the database; only the private key goes
// through the credential service. Re-running is safe: creation steps skip
// names that exist, setting steps overwrite.
//
// Any thread may call any method; `mu_` guards the region and the custom
// steps and is never held across a database call. One run at a time is the
// caller's duty (the wizard endpoint serialises runs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/services/credentials/credentials.h"
#include "pkg/logger/logger.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class TemplateService;

// The progress record sent for every step; "error" is left out when empty.
struct InitializationStep {
  std::string Name;
  std::string DescriptionKey;
  std::string Status;  // "pending", "in_progress", "completed" or "failed"
  int Progress = 0;    // 0 to 100
  std::string Error;
};
std::string InitializationStepJSON(const InitializationStep& step);

struct InitializationOptions {
  // The wizard's pauses go through this; tests put a no-op in its place.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Pass phrase of the starter Wi-Fi templates.
  std::string default_wifi_passphrase = "90817263";
};

class InitializationService {
 public:
  virtual ~InitializationService() = default;
  virtual Status AddCustomInitStep(std::string name, std::string description_key, std::function<Status()> handler) = 0;
  virtual Result<std::vector<InitializationStep>> GetInitializationStatus() = 0;
  // `progress` may be null; it is not closed here.
  virtual Status Initialize(core::BoundedQueue<InitializationStep>* progress) = 0;
  virtual Result<bool> IsInitialized() = 0;
  virtual void SetRegionConfig(std::string region, std::string country_code, std::string timezone,
                               std::vector<std::string> ntp_servers) = 0;
};

std::shared_ptr<InitializationService> NewInitializationService(orm::DB db,
                                                                std::shared_ptr<CredentialService> credential_service,
                                                                std::shared_ptr<TemplateService> template_service,
                                                                const logger::Logger& log,
                                                                InitializationOptions options = {});

// The offset text ("UTC+8") the NTP template carries for a zone and region.
std::string GetTimezoneOffset(const std::string& timezone, const std::string& region);
// The language setting of a region ("en" when unknown).
std::string GetDefaultLanguageForRegion(const std::string& region);
// The region's default NTP servers.
std::vector<std::string> GetDefaultNTPServers(const std::string& region);

}  // namespace qelvar::services
