/*
 * Pins down the admission rules with fixed inputs: a table of framing cases run through
 * FramingRefusal, then the share arithmetic and the counting of places. The steps on the
 * ClientShares table build on each other, so their order matters. Everything runs on one thread
 * with no network.
 */
#include "platform/http/admission.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelvar::http {
namespace {

TEST(AdmissionTest, FramingTable) {
  struct Case {
    std::string name;
    unsigned version;
    std::vector<std::string_view> te;
    bool content_length;
    bool parser_chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"no Transfer-Encoding", 11, {}, true, false, 0},
      {"chunked", 11, {"chunked"}, false, true, 0},
      {"letter case and blanks", 11, {" Chunked\t"}, false, true, 0},
      {"empty list elements", 11, {", ,chunked,"}, false, true, 0},
      {"gzip", 11, {"gzip"}, false, false, 400},
      {"xchunked", 11, {"xchunked"}, false, false, 400},
      {"empty value", 11, {""}, false, false, 400},
      {"chunked, identity", 11, {"chunked, identity"}, false, false, 400},
      {"chunked twice", 11, {"chunked", "chunked"}, false, true, 400},
      {"chunked beside Content-Length", 11, {"chunked"}, true, true, 400},
      {"gzip beside Content-Length", 11, {"gzip"}, true, false, 400},
      {"HTTP/1.0", 10, {"chunked"}, false, true, 400},
      {"the parser disagrees", 11, {"chunked"}, false, false, 400},
      {"the parser saw chunked where we see none", 11, {}, false, true, 400},
      {"a coding before chunked", 11, {"gzip, chunked"}, false, true, 501},
      {"a coding before chunked, two fields", 11, {"gzip", "chunked"}, false, true, 501},
  };
  for (const auto& tc : cases) {
    // Puts the row's name in a failure message; EXPECT_EQ lets the remaining rows run after one
    // fails.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(FramingRefusal(tc.version, tc.te, tc.content_length, tc.parser_chunked), tc.status);
  }
}

TEST(AdmissionTest, ClientShares) {
  // With no setting the share is an eighth: 64 / 8 = 8, while 3 / 8 rounds down to 0 and is raised
  // to 1. A setting of 100 is cut to the total of 64.
  EXPECT_EQ(ClientShare(64, 0), 8u);
  EXPECT_EQ(ClientShare(4096, 0), 512u);
  EXPECT_EQ(ClientShare(3, 0), 1u);
  EXPECT_EQ(ClientShare(64, 100), 64u);
  EXPECT_EQ(ClientShare(64, 16), 16u);

  ClientShares shares(2);
  EXPECT_TRUE(shares.Take("10.0.0.1"));
  EXPECT_TRUE(shares.Take("10.0.0.1"));
  // A refused Take leaves the count at 2, as Held confirms below.
  EXPECT_FALSE(shares.Take("10.0.0.1"));
  EXPECT_TRUE(shares.Take("10.0.0.2"));
  EXPECT_EQ(shares.Held("10.0.0.1"), 2u);
  shares.Give("10.0.0.1");
  EXPECT_TRUE(shares.Take("10.0.0.1"));
  shares.Give("10.0.0.2");
  shares.Give("10.0.0.2");  // more than taken: no harm
  EXPECT_EQ(shares.Held("10.0.0.2"), 0u);
}

}  // namespace
}  // namespace qelvar::http
