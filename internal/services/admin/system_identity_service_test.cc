/*
 * Runs the identity service against a database with the schema, with its log written to a file:
 * the first call creates the identity, the second must read the same one back.
 */
#include "internal/services/admin/system_identity_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;

TEST(SystemIdentityService, CreatesOnceAndReadsBack) {
  repository::testing::SchemaDB db;
  tests::TempDir dir;
  const int fd = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto svc = NewSystemIdentityService(db.db(), tests::CaptureLogger(fd));
  auto first = svc->GetOrCreateSystemIdentity();
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->SystemUUID.size(), 36u);
  // Index 14 is the version digit of a UUID: 8 digits, a hyphen, 4 digits and a hyphen come before
  // it.
  EXPECT_EQ(first->SystemUUID[14], '4');
  EXPECT_EQ(first->SystemSecret.size(), 64u);
  EXPECT_EQ(first->SystemSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = svc->GetOrCreateSystemIdentity();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SystemUUID, first->SystemUUID);
  EXPECT_EQ(second->SystemSecret, first->SystemSecret);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM system_identity"), 1);
  const std::string log = dir.Read("log");
  EXPECT_THAT(log, HasSubstr("系統身份識別已創建"));
  EXPECT_THAT(log, HasSubstr("系統身份識別已存在"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(first->SystemSecret)));

  // With the table gone the read fails with something other than a missing row, so the service
  // must report it and not try to create.
  ASSERT_TRUE(db.db().Exec("DROP TABLE system_identity"));
  auto broken = svc->GetOrCreateSystemIdentity();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(), ::testing::StartsWith("failed to query system identity: "));
  ::close(fd);
}

}  // namespace
}  // namespace qelvar::services
