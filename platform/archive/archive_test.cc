/*
 * Checks TarWriter and GzipCompress against the system's tar and gzip, and against lengths and
 * header bytes worked out by hand. OurTar builds an archive in a string, while GnuTar writes the
 * same entries to disk, has tar pack them and reads the result back, so that the two can be
 * compared whole. Names that ustar cannot hold are tested by letting tar extract them instead.
 * Each test that runs a command works in its own TempDir, and the commands must be found by the
 * shell.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/archive_testing.h"
#include "platform/archive/gzip.h"
#include "platform/archive/tar_writer.h"

namespace qelvar::archive {
namespace {

using test_util::Quote;
using test_util::ReadFile;
using test_util::RunShell;
using test_util::TempDir;

struct Entry {
  std::string name;
  std::string content;
  unsigned mode;
};

// Uses EXPECT and not ASSERT because a fatal gtest assertion returns void and cannot stand in a
// function that returns a string. A refused entry therefore marks the test as failed, and the
// archive is still returned without it.
std::string OurTar(const std::vector<Entry>& entries) {
  std::string out;
  TarWriter w(out);
  for (const auto& e : entries) EXPECT_TRUE(w.WriteFile(e.name, e.content, e.mode).has_value()) << e.name;
  EXPECT_TRUE(w.Close().has_value());
  return out;
}

// The same files written to disk and archived by GNU tar in the same order.
std::string GnuTar(const TempDir& dir, const std::vector<Entry>& entries) {
  std::string names;
  for (const auto& e : entries) {
    // The inputs go under tree/ so that gnu.tar, written beside it, is not among them. The mode is
    // set by chmod, so the umask does not alter what tar records.
    test_util::WriteFile(dir / ("tree/" + e.name), e.content, e.mode);
    names += " " + Quote(e.name);
  }
  // The options remove what would differ between hosts or runs: time, owner and names of users.
  // With -b 1 the archive is not padded to tar's usual 20-block record. The cd keeps the stored
  // names relative, as OurTar has them.
  std::string cmd = "cd " + Quote(dir / "tree") +
                    " && tar --format=ustar -b 1 --mtime=@0 --owner=0 --group=0 --numeric-owner -cf " +
                    Quote(dir / "gnu.tar") + names;
  EXPECT_TRUE(RunShell(cmd)) << cmd;
  return ReadFile(dir / "gnu.tar");
}

TEST(TarWriter, MatchesGnuTarByteForByte) {
  const std::string dir60(60, 'd');
  // 166 bytes in all. Cutting at the slash between the two long directories leaves a name of 60 +
  // 1 + 40 = 101 bytes, one too many, so only the last slash works, with a prefix of 4 + 60 + 1 +
  // 60 = 125.
  const std::string long_split = "etc/" + dir60 + "/" + dir60 + "/" + std::string(40, 'f');  // prefix ≤ 155, name ≤ 100
  const std::string name100 = "etc/" + std::string(96, 'n');
  // Both fields full: 77 + 1 + 77 = 155 bytes of prefix, then a name of 100. The slash between
  // them is not stored.
  const std::string prefix155 = std::string(77, 'a') + "/" + std::string(77, 'b') + "/" + std::string(100, 'c');
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"one short file", {{"etc/config/system", "hi", 0644}}},
      {"empty content and block edges",
       {{"etc/a", "", 0644}, {"etc/b", std::string(512, 'x'), 0644}, {"etc/c", std::string(513, 'y'), 0600}}},
      {"own modes", {{"usr/bin/run", "#!/bin/sh\n", 0755}, {"etc/secret", "k", 0600}, {"etc/sticky", "s", 01755}}},
      {"name of exactly 100 bytes", {{name100, "n", 0644}}},
      {"long name split into prefix", {{long_split, "long", 0644}}},
      {"prefix of exactly 155 bytes", {{prefix155, "p", 0644}}},
      {"binary content", {{"etc/bin", std::string("\0\x01\xff\n\r", 5), 0644}}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no tree or archive of an earlier case is left to read by
    // mistake.
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string ours = OurTar(c.entries);
    std::string gnu = GnuTar(dir, c.entries);
    EXPECT_EQ(ours.size(), gnu.size()) << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives; the size
    // check above gives the readable hint.
    EXPECT_TRUE(ours == gnu) << c.what;
  }
}

TEST(TarWriter, LengthIsEndBlocksPlusHeaderAndPaddedContentPerEntry) {
  // Contents of 0, 1 and 1025 bytes pad to 0, 512 and 1536, since 1025 is one byte past two
  // blocks. The whole comes to 1024 + 512 + 1024 + 2048 = 4608.
  std::vector<Entry> entries = {{"a", "", 0644}, {"b", std::string(1, 'x'), 0644}, {"c", std::string(1025, 'z'), 0644}};
  EXPECT_EQ(OurTar(entries).size(), 1024u + (512 + 0) + (512 + 512) + (512 + 1536));
}

TEST(TarWriter, PaxPathCarriesNamesUstarCannotHold) {
  const std::string unsplittable = "etc/" + std::string(120, 'x');  // last component alone exceeds 100
  // Short enough for the name field, so only its two non-ASCII bytes set it apart from a plain
  // name.
  const std::string non_ascii = "etc/b\xc3\xa4nner";
  TempDir dir;
  // The plain entry comes last to show that a pax path applies to one entry and does not carry
  // over to the next.
  std::string tar = OurTar({{unsplittable, "one", 0644}, {non_ascii, "two", 0600}, {"etc/plain", "three", 0644}});
  test_util::WriteFile(dir / "ours.tar", tar);
  ASSERT_TRUE(RunShell("mkdir -p " + Quote(dir / "out") + " && tar -xf " + Quote(dir / "ours.tar") + " -C " +
                       Quote(dir / "out")));
  EXPECT_EQ(ReadFile(dir / ("out/" + unsplittable)), "one");
  EXPECT_EQ(ReadFile(dir / ("out/" + non_ascii)), "two");
  EXPECT_EQ(ReadFile(dir / "out/etc/plain"), "three");
  // The listing shows exactly the three files: the pax entries are consumed by tar.
  ASSERT_TRUE(RunShell("tar -tf " + Quote(dir / "ours.tar") + " > " + Quote(dir / "list")));
  EXPECT_EQ(ReadFile(dir / "list"), unsplittable + "\n" + non_ascii + "\n" + "etc/plain\n");
}

TEST(TarWriter, RefusesEntriesThatCannotBeRegularFiles) {
  struct Case {
    std::string name;
    // Wide and signed so that the bad values reach WriteFile unchanged. 010000000 has eight octal
    // digits, one more than the 8-byte mode field can hold beside its terminator.
    int64_t mode;
  } cases[] = {
      {"", 0644},
      {"etc/config/", 0644},
      {std::string("etc/a\0b", 7), 0644},
      {"etc/big-mode", 010000000},
      {"etc/negative-mode", -1},
  };
  for (const auto& c : cases) {
    std::string out;
    TarWriter w(out);
    EXPECT_FALSE(w.WriteFile(c.name, "x", c.mode).has_value()) << c.name;
    // A refusal must come before any byte is appended, because half an entry would spoil the
    // archive for whatever follows.
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // Close ends the writer for good: a later entry would land behind the end blocks, so both it and
  // a second Close have to fail.
  std::string out;
  TarWriter w(out);
  ASSERT_TRUE(w.Close().has_value());
  EXPECT_FALSE(w.WriteFile("etc/late", "x").has_value());
  EXPECT_FALSE(w.Close().has_value());
}

TEST(Gzip, HeaderIsFixedAndBodyMatchesGzipN6) {
  std::string tar = OurTar({{"etc/config/system", "config system 'main'\n\toption hostname 'ap'\n", 0644},
                            {"etc/qelvar/netjson.json", std::string(3000, '{') + "pattern pattern pattern", 0644}});
  auto gz = GzipCompress(tar);
  ASSERT_TRUE(gz.has_value());
  // The explicit length is needed because the header holds NUL bytes, at which a bare literal
  // would be cut to three bytes.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(gz->substr(0, 10), header);

  TempDir dir;
  test_util::WriteFile(dir / "a.tar", tar);
  ASSERT_TRUE(RunShell("gzip -n -6 -c " + Quote(dir / "a.tar") + " > " + Quote(dir / "a.tar.gz")));
  std::string gnu = ReadFile(dir / "a.tar.gz");
  // Guards the index and the substr(10) below, which would throw on a shorter string, for instance
  // when the output file is empty.
  ASSERT_GE(gnu.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gnu[9]), 3u);  // gzip stamps Unix; only that byte differs
  EXPECT_TRUE(gz->substr(10) == gnu.substr(10));

  ASSERT_TRUE(RunShell("gzip -dc " + Quote(dir / "a.tar.gz") + " > " + Quote(dir / "back.tar")));
  EXPECT_TRUE(ReadFile(dir / "back.tar") == tar);
}

// The output space is kept per thread between calls; an input larger than
// what is kept, then a small one, each still come back whole.
TEST(Gzip, LargeThenSmallInputsRoundTrip) {
  // 3 MiB is above the 1 MiB that GzipCompress keeps, so the scratch space is dropped after the
  // first round. The small input then starts from nothing, and the 70000 bytes make the space grow
  // again.
  std::string large(3 << 20, '\0');
  uint32_t x = 12345;
  // Takes the top byte of a 32-bit generator that wraps by unsigned arithmetic. The fixed seed
  // gives the same bytes on every run.
  for (char& c : large) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // barely compressible
  for (const std::string& in : {large, std::string("small input"), large.substr(0, 70000)}) {
    auto gz = GzipCompress(in);
    ASSERT_TRUE(gz);
    auto back = test_util::Gunzip(*gz);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == in) << in.size();
  }
}

// No input still has to yield a header, an empty deflate stream and a trailer, which gzip -t
// verifies without writing anything.
TEST(Gzip, EmptyInputIsAValidMember) {
  auto gz = GzipCompress("");
  ASSERT_TRUE(gz.has_value());
  TempDir dir;
  test_util::WriteFile(dir / "e.gz", *gz);
  EXPECT_TRUE(RunShell("gzip -t " + Quote(dir / "e.gz")));
}

}  // namespace
}  // namespace qelvar::archive
