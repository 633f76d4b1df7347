// FirmwareService: the firmware catalogue (categories, builds, images) and the
// firmware assignment of each device. Image files live under the storage
// folder as builds/<build id>/<image id>.bin; both ids are UUIDs made here, so
// no client text ever becomes part of a path. The service keeps no state but
// the folder path: any request thread may call it at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/firmware.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::upgraders {
struct CopyResult;
}

namespace qelvar::services {

// True for the 8-4-4-4-12 hexadecimal form of the ids this system makes.
bool IsUUIDText(std::string_view id);

// The time stored in column `i`; the zero time when it is NULL or unreadable.
core::TimePoint StoredTimeAt(const sql::Row& r, size_t i);

struct FirmwareCategoryListParams {
  int64_t Page = 1;
  int64_t PageSize = 20;
  std::string Search;
  std::string Ordering;
};

struct FirmwareBuildListParams {
  int64_t Page = 1;
  int64_t PageSize = 20;
  std::string Search;
  std::string Ordering;
  std::string CategoryID;
};

// The one page shape of the three catalogue lists.
template <typename T>
struct FirmwareListResult {
  std::vector<T> Results;
  int64_t Count = 0;
  int64_t TotalPages = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};
using FirmwareCategoryListResult = FirmwareListResult<models::FirmwareCategory>;
using FirmwareBuildListResult = FirmwareListResult<models::FirmwareBuild>;
using FirmwareImageListResult = FirmwareListResult<models::FirmwareImage>;

// {"results": [...], "count", "total_pages", "page", "page_size"}.
template <typename T>
std::string ListResultJson(const FirmwareListResult<T>& r);

class FirmwareService {
 public:
  FirmwareService(orm::DB db, std::string storage, const logger::Logger& log);

  const std::filesystem::path& Storage() const { return storage_; }

  core::Result<FirmwareCategoryListResult> ListCategories(const FirmwareCategoryListParams& p);
  core::Status CreateCategory(models::FirmwareCategory& category);
  core::Result<models::FirmwareCategory> GetCategory(std::string_view id);
  // `updates` is a JSON object of column names and values.
  core::Status UpdateCategory(std::string_view id, nlohmann::json updates);
  core::Status DeleteCategory(std::string_view id);

  core::Result<FirmwareBuildListResult> ListBuilds(const FirmwareBuildListParams& p);
  core::Status CreateBuild(models::FirmwareBuild& build);
  core::Result<models::FirmwareBuild> GetBuild(std::string_view id);
  core::Status UpdateBuild(std::string_view id, nlohmann::json updates);
  core::Status DeleteBuild(std::string_view id);

  core::Result<FirmwareImageListResult> ListImages(int64_t page, int64_t page_size, std::string_view build_id,
                                                   std::string_view type, std::string_view ordering);
  // Reads `content` once to its end, into the file and the digest together.
  core::Result<models::FirmwareImage> UploadFirmwareImage(std::string_view build_id, std::string_view type,
                                                          std::string_view file_name, std::istream& content);
  // The same with the bytes written by `copy`: to the image file's
  // descriptor, each piece handed to the digest as it is written.
  using ImageCopy = std::function<upgraders::CopyResult(int fd, const std::function<void(std::string_view)>& digest)>;
  core::Result<models::FirmwareImage> UploadFirmwareImage(std::string_view build_id, std::string_view type,
                                                          std::string_view file_name, const ImageCopy& copy);
  core::Result<models::FirmwareImage> GetImage(std::string_view id);
  core::Result<std::string> GetImageFile(std::string_view id);
  core::Status DeleteImage(std::string_view id);
  core::Result<std::optional<models::DeviceFirmware>> GetDeviceFirmware(std::string_view device_uuid);
  core::Result<models::DeviceFirmware> UpdateDeviceFirmware(std::string_view device_uuid, std::string_view image_id);

  // storage/builds/<build id>/<image id>.bin; both ids checked by the caller.
  std::filesystem::path ImagePath(std::string_view build_id, std::string_view image_id) const;

 private:
  core::Status Update(std::string_view table, const std::vector<std::string_view>& columns, std::string_view id,
                      nlohmann::json updates);
  core::Result<models::FirmwareImage> ReadImage(std::string_view id);

  orm::DB db_;
  std::filesystem::path storage_;
  logger::Logger log_;  // module "firmware_service"
};

std::shared_ptr<FirmwareService> NewFirmwareService(orm::DB db, std::string storage, const logger::Logger& log);

}  // namespace qelvar::services
