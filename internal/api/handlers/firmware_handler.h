// FirmwareHandler: the catalogue routes under "/api/v1/firmware-upgrader"
// (categories, builds, images, device firmware). Each route reads its input,
// calls one FirmwareService operation and writes its own JSON reply; errors
// are {"error": text}. Any request thread may use the one instance.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::services {
class FirmwareService;
}

namespace qelvar::handlers {

class FirmwareHandler {
 public:
  FirmwareHandler(std::shared_ptr<services::FirmwareService> service, const logger::Logger& log,
                  int64_t max_upload_bytes = 536870912);

  void ListCategories(http::Context& c);
  void CreateCategory(http::Context& c);
  void GetCategory(http::Context& c);
  void UpdateCategory(http::Context& c);
  void DeleteCategory(http::Context& c);
  void ListBuilds(http::Context& c);
  void CreateBuild(http::Context& c);
  void GetBuild(http::Context& c);
  void UpdateBuild(http::Context& c);
  void DeleteBuild(http::Context& c);
  void ListImages(http::Context& c);
  void UploadImage(http::Context& c);
  void GetImage(http::Context& c);
  void DownloadImage(http::Context& c);
  void DeleteImage(http::Context& c);
  void GetDeviceFirmware(http::Context& c);
  void UpdateDeviceFirmware(http::Context& c);

  int64_t MaxUploadBytes() const { return max_upload_; }

 private:
  std::shared_ptr<services::FirmwareService> service_;
  logger::Logger logger_;  // module "firmware_handler"
  int64_t max_upload_;
};

std::unique_ptr<FirmwareHandler> NewFirmwareHandler(std::shared_ptr<services::FirmwareService> service,
                                                    const logger::Logger& log, int64_t max_upload_bytes = 536870912);

// The request body as a JSON object, or the reading error ("EOF" when empty).
core::Result<nlohmann::json> JsonObjectBody(const http::Context& c);

}  // namespace qelvar::handlers
