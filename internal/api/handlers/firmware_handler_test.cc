/*
 * Pins how QuotedAttachment builds a download header value: quotes and backslashes gain a
 * backslash, while CR and LF are dropped so a name cannot begin a second header.
 */
#include "internal/api/handlers/firmware_handler.h"

#include <gtest/gtest.h>

namespace qelvar::handlers {
namespace {

TEST(QuotedAttachmentTest, AnyStoredNameGivesOneWellFormedHeader) {
  EXPECT_EQ(QuotedAttachment("fw.bin"), R"(attachment; filename="fw.bin")");
  EXPECT_EQ(QuotedAttachment("my fw;v=1.bin"), R"(attachment; filename="my fw;v=1.bin")");
  EXPECT_EQ(QuotedAttachment(R"(a"b\c.bin)"), R"(attachment; filename="a\"b\\c.bin")");
  EXPECT_EQ(QuotedAttachment("x\r\nSet-Cookie: y.bin"), R"(attachment; filename="xSet-Cookie: y.bin")");
}

}  // namespace
}  // namespace qelvar::handlers
