/*
 * Reads TOML texts as whole configurations and checks the `blobs` section with its nested `s3`
 * table, then the exact refusals. The nested record has required keys, unlike the section around
 * it, so several cases turn on which keys are missing.
 */
#include "td-api/config/blobs.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(BlobsSection, DefaultsAndS3) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->blobs.backend, "fs");
  // Without an `s3` table its required keys are not asked for.
  EXPECT_FALSE(absent->blobs.s3.has_value());

  auto s3 = read_config_text(R"(
[blobs]
backend = "s3"
[blobs.s3]
endpoint = "http://minio:9000"
region = "eu-1"
bucket = "td"
prefix = "/archive/"
)");
  ASSERT_TRUE(s3) << s3.error().config_text();
  EXPECT_EQ(s3->blobs.backend, "s3");
  // The initializers follow the member order endpoint, region, bucket, prefix. The slashes around
  // the prefix are kept as written.
  EXPECT_EQ(s3->blobs.s3, (S3{"http://minio:9000", "eu-1", "td", "/archive/"}));

  // The backend's value is judged when the store is opened, not here.
  auto odd =
      read_config_text("[blobs]\nbackend = \"S3\"\n[blobs.s3]\nregion = \"r\"\nbucket = \"b\"\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->blobs.backend, "S3");
  // The two keys left out differ: the endpoint stays unset, while the prefix becomes an empty
  // string.
  EXPECT_EQ(odd->blobs.s3, (S3{std::nullopt, "r", "b", ""}));
}

TEST(BlobsSection, Refusals) {
  // `region` and `bucket` have no default, so each is missed when only the other is given. The
  // array form with two elements ends before `bucket`, the third field, and is refused by its
  // length. With `bucket_name` the unknown key is reported, not the missing ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[blobs]\npath = \"x\"",
       "unknown field `path`, expected one of `backend`, `dir`, `s3`\nin `blobs`\n"},
      {"[blobs]\nbackend = 1",
       "invalid type: integer `1`, expected a string\nin `blobs.backend`\n"},
      {"[blobs]\ndir = false",
       "invalid type: boolean `false`, expected path string\nin `blobs.dir`\n"},
      {"[blobs]\ns3 = \"x\"", "invalid type: string \"x\", expected struct S3\nin `blobs.s3`\n"},
      {"[blobs.s3]\nbucket = \"b\"", "missing field `region`\nin `blobs.s3`\n"},
      {"[blobs.s3]\nregion = \"r\"", "missing field `bucket`\nin `blobs.s3`\n"},
      {"[blobs.s3]\nbucket_name = \"b\"",
       "unknown field `bucket_name`, expected one of `endpoint`, `region`, `bucket`, `prefix`\nin `blobs.s3`\n"},
      {"[blobs.s3]\nregion = \"r\"\nbucket = 5",
       "invalid type: integer `5`, expected a string\nin `blobs.s3.bucket`\n"},
      {"[blobs]\ns3 = [\"http://e\", \"r\"]",
       "invalid length 2, expected struct S3 with 4 elements\nin `blobs.s3`\n"},
      {"blobs = 1", "invalid type: integer `1`, expected struct Blobs\nin `blobs`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
