// FirmwareService on a real schema and a temporary image store.
#include "internal/services/firmware/firmware_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::services {
namespace {

namespace fs = std::filesystem;

// Runs the catalogue service against a real SQLite schema and a folder on disk, so constraints,
// stored rows and image files are checked together. The helpers go through the service's own
// create calls and hand back what it made, and they build on each other: a build needs a category
// id and an image needs a build id. The tests then compare what the service returns with the files
// in its storage folder and with direct row counts. The last test stands apart from the fixture
// and checks the id form alone.
class FirmwareServiceTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so schema_ already exists here and the
  // service works on that object's database and a subfolder of its directory.
  void SetUp() override {
    svc_ = NewFirmwareService(schema_.db(), (schema_.dir().path() / "fw").string(), logger::MainLogger());
  }
  // Reports a failure with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The id returned is the one CreateCategory wrote into `c`.
  std::string Category(const std::string& name, const std::string& description = "") {
    models::FirmwareCategory c;
    c.Name = name;
    c.Description = description;
    EXPECT_TRUE(svc_->CreateCategory(c));
    return c.ID;
  }
  std::string Build(const std::string& category, const std::string& version) {
    models::FirmwareBuild b;
    b.CategoryID = category;
    b.Version = version;
    EXPECT_TRUE(svc_->CreateBuild(b));
    return b.ID;
  }
  // The error text is read only when the check fails. A failed upload returns an empty image, so
  // the test goes on and later checks on its ID fail too.
  models::FirmwareImage Image(const std::string& build, const std::string& type, const std::string& content) {
    std::istringstream in(content);
    auto img = svc_->UploadFirmwareImage(build, type, "fw.bin", in);
    EXPECT_TRUE(img) << img.error().What();
    return img ? *img : models::FirmwareImage{};
  }
  std::vector<std::string> Names(const FirmwareCategoryListParams& p) {
    auto r = svc_->ListCategories(p);
    EXPECT_TRUE(r) << r.error().What();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : r->Results) out.push_back(c.Name);
    }
    return out;
  }

  // Declared before svc_ and so destroyed after it: the database outlives the service that uses
  // it.
  repository::testing::SchemaDB schema_;
  std::shared_ptr<FirmwareService> svc_;
};

TEST_F(FirmwareServiceTest, CategoryListsSearchOrderAndPages) {
  // Created in this order so that newest first reads CX, a%y, b_x. The names also hold both LIKE
  // wildcards and upper case.
  Category("b_x", "second");
  Category("a%y", "first");
  Category("CX", "third");
  using P = FirmwareCategoryListParams;
  // Names sort by byte value, so the upper-case "CX" comes before "a%y".
  EXPECT_EQ(Names(P{1, 20, "", "name"}), (std::vector<std::string>{"CX", "a%y", "b_x"}));
  EXPECT_EQ(Names(P{1, 20, "", "name desc"}), (std::vector<std::string>{"b_x", "a%y", "CX"}));
  // An ordering that is not a plain known column with an optional direction is no error: the list
  // falls back to its default order.
  for (const char* refused : {"name; DROP TABLE x", "-name", "name,id", "fc.name", "lower(name)", "nope"}) {
    EXPECT_EQ(Names(P{1, 20, "", refused}), (std::vector<std::string>{"CX", "a%y", "b_x"})) << refused;  // newest first
  }
  EXPECT_EQ(Names(P{1, 20, "_", "name"}).size(), 3u) << "an underscore matches any one character";
  // The search ignores case: "cx" finds "CX", and the other two names and descriptions do not
  // contain it.
  EXPECT_EQ(Names(P{1, 20, "cx", "name"}), std::vector<std::string>{"CX"});
  // Three rows at two to a page make two pages, and the second holds the one row left over.
  auto page = svc_->ListCategories(P{2, 2, "", "name"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Count, 3);
  EXPECT_EQ(page->TotalPages, 2);
  EXPECT_EQ(page->Results.size(), 1u);
  EXPECT_EQ(Names(P{-3, 1, "", "name"}), std::vector<std::string>{"CX"}) << "a page below 1 reads the first";
  // A page size of zero or less is refused, unlike a page number below 1, which is raised to the
  // first page.
  EXPECT_FALSE(svc_->ListCategories(P{1, 0, "", ""}));
  EXPECT_FALSE(svc_->ListCategories(P{1, -5, "", ""}));
  // An empty list is written as [] and not null, and the page and size are echoed even when there
  // are no rows.
  EXPECT_EQ(ListResultJson(FirmwareCategoryListResult{{}, 0, 0, 4, 7}),
            R"({"results":[],"count":0,"total_pages":0,"page":4,"page_size":7})");
}

TEST_F(FirmwareServiceTest, CreateAndUpdateRules) {
  models::FirmwareCategory empty;
  EXPECT_EQ(svc_->CreateCategory(empty).error().What(), "firmware category name is required");
  const std::string id = Category("kx");
  // The copy keeps the stored id and name, so inserting it again breaks a UNIQUE constraint, and
  // the database's own text reaches the caller.
  models::FirmwareCategory twin = *svc_->GetCategory(id);
  EXPECT_THAT(svc_->CreateCategory(twin).error().What(), ::testing::HasSubstr("UNIQUE constraint failed"));
  // "name" is a permitted column and "color" is not. One bad key refuses the whole update, the
  // good key included.
  EXPECT_FALSE(svc_->UpdateCategory(id, {{"name", "new"}, {"color", "red"}}));
  EXPECT_EQ(svc_->GetCategory(id)->Name, "kx") << "a refused key writes nothing";
  // The caller's updated_at is accepted but not used: had 1999 been stored, UpdatedAt would come
  // out earlier than CreatedAt below.
  ASSERT_TRUE(svc_->UpdateCategory(id, {{"description", "d"}, {"updated_at", "1999-01-01"}}));
  auto c = svc_->GetCategory(id);
  EXPECT_EQ(c->Description, "d");
  EXPECT_GT(c->UpdatedAt, c->CreatedAt);
  EXPECT_TRUE(svc_->UpdateCategory(*core::NewUUID(), {{"name", "x"}})) << "no row, no error";
  EXPECT_EQ(svc_->GetCategory(*core::NewUUID()).error().What(), "record not found");

  // Creating a build does not check that its category exists. Reading such a build succeeds and
  // leaves Category empty.
  const std::string orphan = Build(*core::NewUUID(), "1.0");
  EXPECT_FALSE(svc_->GetBuild(orphan)->Category) << "a build without its category";
  EXPECT_EQ(svc_->GetBuild(Build(id, "2.0"))->Category->Name, "kx");
}

TEST_F(FirmwareServiceTest, ImagesFilesAndCascade) {
  const std::string cat = Category("kx");
  const std::string b1 = Build(cat, "1.0");
  const std::string b2 = Build(cat, "2.0");
  auto i1 = Image(b1, "sysupgrade", "one");
  // Empty content is a valid image: it gets a row and a file of zero bytes.
  auto i2 = Image(b1, "factory", "");
  auto i3 = Image(b2, "sysupgrade", "three");
  EXPECT_EQ(i2.FileSize, 0);
  const fs::path store = svc_->Storage() / "builds";
  EXPECT_TRUE(fs::exists(store / b1 / (i1.ID + ".bin")));
  // A build holds one image of each type, so a second "sysupgrade" is refused when its row is
  // inserted.
  std::istringstream again("x");
  EXPECT_THAT(svc_->UploadFirmwareImage(b1, "sysupgrade", "fw.bin", again).error().What(),
              ::testing::StartsWith("failed to create image record: "));
  // Two files, for i1 and i2: the refused upload left nothing behind in the build's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(store / b1), fs::directory_iterator()), 2);
  std::istringstream nobuild("x");
  EXPECT_EQ(svc_->UploadFirmwareImage(*core::NewUUID(), "t", "fw.bin", nobuild).error().What(), "build not found");

  auto list = svc_->ListImages(1, 20, b1, "", "file_size asc");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Results.size(), 2u);
  // Ascending by size puts the empty i2 before i1, whose content "one" is three bytes long.
  EXPECT_EQ(list->Results[0].ID, i2.ID);
  EXPECT_EQ(list->Results[0].Build->Category->Name, "kx");

  // A missing file is still listed; only its path lookup fails.
  fs::remove(store / b2 / (i3.ID + ".bin"));
  EXPECT_TRUE(svc_->GetImage(i3.ID));
  EXPECT_EQ(svc_->GetImageFile(i3.ID).error().What(), "firmware file not found");

  // An assigned image is kept until the assignment moves on.
  const std::string dev = *core::NewUUID();
  // The device row is inserted by hand, since FirmwareService has no call that creates devices.
  ASSERT_TRUE(schema_.db().Exec(
      "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, is_deactivated, "
      "model, os, system, notes, site, firmware_version, tags, health_status, config_status, config_error_reason, "
      "config_backend, config_templates, config_context, config_config, created, modified) VALUES (?, '', '', 'ap', "
      "'02:00:00:00:00:09', '', '', 0, '', '', '', '', '', '', '', 'ok', 'pending', '', '', '[]', '{}', '{}', "
      "datetime('now'), datetime('now'))",
      {dev}));
  auto df = svc_->UpdateDeviceFirmware(dev, i1.ID);
  ASSERT_TRUE(df) << df.error().What();
  EXPECT_EQ(svc_->DeleteImage(i1.ID).error().What(), "cannot delete image that is in use by devices");
  auto moved = svc_->UpdateDeviceFirmware(dev, i2.ID);
  ASSERT_TRUE(moved);
  // Assigning another image changes the device's existing row, so its ID stays the same and i1 is
  // free to be deleted.
  EXPECT_EQ(moved->ID, df->ID);
  EXPECT_EQ((*svc_->GetDeviceFirmware(dev))->ImageID, i2.ID);
  EXPECT_TRUE(svc_->DeleteImage(i1.ID));
  EXPECT_FALSE(fs::exists(store / b1 / (i1.ID + ".bin")));

  // The category delete takes builds, rows and folders, assignment or not.
  std::ofstream(store / b2 / "notes.txt") << "kept";
  // The device still has i2 assigned and i3's file is already gone; neither stops the delete.
  ASSERT_TRUE(svc_->DeleteCategory(cat));
  EXPECT_FALSE(fs::exists(store / b1));
  EXPECT_TRUE(fs::exists(store / b2 / "notes.txt")) << "a folder with other files stays";
  EXPECT_EQ(schema_.Count("SELECT COUNT(*) FROM firmware_images"), 0);
  EXPECT_EQ(schema_.Count("SELECT COUNT(*) FROM firmware_builds"), 0);
  // Deleting a category that does not exist counts as success.
  EXPECT_TRUE(svc_->DeleteCategory(*core::NewUUID()));
}

TEST(IsUUIDTextTest, OnlyOurIdForm) {
  EXPECT_TRUE(IsUUIDText(*core::NewUUID()));
  // Upper-case hexadecimal digits are accepted as well.
  EXPECT_TRUE(IsUUIDText("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
  // The last three come close to the form: one digit short, a slash where the first dash belongs,
  // and a final "g" that is not hexadecimal.
  for (const char* bad : {"", "..", "../../etc/passwd", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
                          "0f1e2d3c/4b5a-4978-8695-a4b3c2d1e0f9", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"}) {
    EXPECT_FALSE(IsUUIDText(bad)) << bad;
  }
}

}  // namespace
}  // namespace qelvar::services
