/*
 * Drives the S3 backend over HTTP against a fake server and checks both the results and the
 * requests that arrived. The S3Blobs tests build the store from a configuration section and a
 * made-up environment, so they also cover how settings are chosen; the S3Storage tests call
 * S3ObjectStorage and xml_elements directly. A hook on the fake can answer a request in its place,
 * and returning nullopt lets the fake answer normally. Error counters are read before and after a
 * call, and only their difference is checked.
 */
#include "td-api/blob/s3_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "td-api/blob/store.hpp"
#include "td-api/metrics.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/fake_s3.hpp"
#include "testing/files.hpp"
#include "testing/result_matchers.hpp"

namespace td::api::blob {
namespace {

using ::td::testing::Answer;
using ::td::testing::FakeS3;
using ::td::testing::IsErr;
using ::td::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Finds the counter's line in the rendered metrics text and reads the number after it. The text
// searched for ends in a space, so the number starts right behind the match. A line that is not
// there yet counts as 0.
std::uint64_t errors_counted(std::string_view op) {
  const std::string text = metrics_handle().render();
  const std::string line = fmt::format("taldrin_object_store_errors_total{{op=\"{}\"}} ", op);
  auto at = text.find(line);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + line.size()));
}

// Drops the modification times, which differ from run to run, so that listings can be compared
// with fixed keys.
std::vector<std::string> keys_of(const std::vector<BlobEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

// The lambda owns the map, so the lookup stays usable after the caller's argument is gone. A name
// that is not in the map reads as unset, whatever the real environment holds.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The S3 fields are filled by position: endpoint, region, bucket, prefix. The fake's plain-HTTP
// endpoint is accepted because it is written in the section; the same address from the environment
// is refused, as the settings test shows.
Blobs s3_section(const FakeS3& fake, std::string prefix = "") {
  Blobs blobs;
  blobs.backend = "s3";
  blobs.s3 = S3{fake.endpoint(), "us-east-1", fake.bucket(), std::move(prefix)};
  return blobs;
}

// Both halves are needed: with only the id set, the AWS_ pair is used instead, as the "only our
// id" case shows.
const std::map<std::string, std::string> kKeys = {{"TALDRIN_S3_ACCESS_KEY_ID", "AKIDTEST"},
                                                  {"TALDRIN_S3_SECRET_ACCESS_KEY", "secret"}};

std::shared_ptr<ObjectBlobStore> s3_store(const FakeS3& fake, std::string prefix = "") {
  auto built = build_blob_store(s3_section(fake, std::move(prefix)), env_of(kKeys));
  EXPECT_THAT(built, IsOk());
  return *built;
}

// Follows one object through put, get, list and delete under a prefix written with slashes on both
// ends.
TEST(S3Blobs, PutGetDeleteThroughThePrefix) {
  FakeS3 fake;
  auto store = s3_store(fake, "/tenants-data/");
  EXPECT_EQ(store->prefix(), "tenants-data");
  // The doubled and the trailing slash are dropped on the way in. The space and the plus sign are
  // there because the two are easily confused in URL encoding; the fake must see them as they were
  // written.
  ASSERT_THAT(store->put("tenants//t1/diagnostics/a b+c.tar/", "bundle"), IsOk());
  EXPECT_EQ(fake.objects(), (std::map<std::string, std::string>{
                                {"tenants-data/tenants/t1/diagnostics/a b+c.tar", "bundle"}}));
  EXPECT_EQ(*store->get("tenants/t1/diagnostics/a b+c.tar"), std::optional<std::string>("bundle"));
  // The listed key comes back without the store's prefix, so it can be handed straight to get() or
  // delete_object().
  EXPECT_THAT(keys_of(*store->list("tenants")), ElementsAre("tenants/t1/diagnostics/a b+c.tar"));

  // A missing object is a normal outcome: get() gives an empty optional, delete_object() succeeds,
  // and the count of get errors does not move.
  const auto before = errors_counted("get");
  EXPECT_EQ(*store->get("tenants/t1/never"), std::nullopt);
  EXPECT_THAT(store->delete_object("tenants/t1/never"), IsOk());
  EXPECT_EQ(errors_counted("get"), before);

  ASSERT_THAT(store->delete_object("tenants/t1/diagnostics/a b+c.tar"), IsOk());
  EXPECT_TRUE(fake.objects().empty());

  // Every request was signed for the bucket's region and carried the
  // body's digest (the fake refuses it otherwise).
  for (const auto& request : fake.requests()) {
    EXPECT_THAT(request.headers.at("authorization"), HasSubstr("Credential=AKIDTEST/"));
    EXPECT_THAT(request.headers.at("authorization"), HasSubstr("/us-east-1/s3/aws4_request"));
  }
}

// Pages of two keys force the listing to follow tokens: the seven keys under tenants/a need four
// pages, of 2, 2, 2 and 1.
TEST(S3Blobs, ListFollowsContinuationTokensAndWholeSegments) {
  FakeS3 fake;
  fake.set_page_size(2);
  auto store = s3_store(fake);
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    const std::string key = fmt::format("tenants/a/{}", i);
    ASSERT_THAT(store->put(key, "x"), IsOk());
    expected.push_back(key);
  }
  // Shares the text "tenants/a" but not the segment, so it must stay out of the listings below.
  ASSERT_THAT(store->put("tenants/ab/other", "x"), IsOk());
  // Three spellings of the same prefix, which have to give the same list.
  for (auto prefix : {"tenants/a", "tenants/a/", "/tenants/a//"}) {
    auto listed = store->list(prefix);
    ASSERT_THAT(listed, IsOk()) << prefix;
    EXPECT_EQ(keys_of(*listed), expected) << prefix;
  }
  // The seven keys and the one under tenants/ab.
  EXPECT_EQ(store->list("")->size(), 8u);
  // Shows that LastModified was read as a real time; a default time point would be decades old.
  const auto age = std::chrono::system_clock::now() - store->list("tenants/ab")->at(0).modified;
  EXPECT_LT(age, std::chrono::hours(1));

  // Deleting by prefix respects whole segments too, so the neighbour under tenants/ab survives.
  ASSERT_THAT(store->delete_prefix("tenants/a"), IsOk());
  EXPECT_EQ(fake.objects().size(), 1u);
  EXPECT_TRUE(fake.objects().contains("tenants/ab/other"));
}

// Sends one failing answer at a time to get, delete and list, and checks that none of them passes
// for a missing object. The 404 case matters most: its code names the bucket, so missing_key()
// must not accept it on the status alone.
TEST(S3Blobs, FailuresAreToldApartFromMissingObjects) {
  FakeS3 fake;
  auto store = s3_store(fake);
  ASSERT_THAT(store->put("k", "v"), IsOk());
  struct Case {
    std::string name;
    Answer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"access denied",
       {403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", {}},
       "S3 GET k: 403 Forbidden: AccessDenied: Access Denied"},
      {"missing bucket",
       {404, "<Error><Code>NoSuchBucket</Code><Message>no bucket</Message></Error>", {}},
       "S3 GET k: 404 Not Found: NoSuchBucket: no bucket"},
      {"server error", {500, "", {}}, "S3 GET k: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers each request in the fake's place, retries included, so the 500 case still ends in a
    // failure.
    fake.set_hook([&](const auto&) -> std::optional<Answer> { return c.answer; });
    const auto before = errors_counted("get");
    auto got = store->get("k");
    ASSERT_THAT(got, IsErr());
    EXPECT_EQ(got.error().message, c.message);
    // The counter rises by one for each call to the store, not for each HTTP attempt: the 500 is
    // tried again before get() gives up, yet counts once.
    EXPECT_EQ(errors_counted("get"), before + 1);

    const auto deletes = errors_counted("delete");
    EXPECT_THAT(store->delete_object("k"), IsErr());
    EXPECT_EQ(errors_counted("delete"), deletes + 1);
    const auto lists = errors_counted("list");
    EXPECT_THAT(store->list(""), IsErr());
    EXPECT_EQ(errors_counted("list"), lists + 1);
  }
  // With the hook gone the stored value is still there, so the failures above, the refused deletes
  // among them, changed nothing.
  fake.set_hook(nullptr);
  EXPECT_EQ(*store->get("k"), std::optional<std::string>("v"));
}

TEST(S3Blobs, TransientFailuresAreTriedAgain) {
  FakeS3 fake;
  auto store = s3_store(fake);
  int refused = 0;
  fake.set_hook([&](const auto&) -> std::optional<Answer> {
    // The first two requests see refused at 0 and 1 and get a 503; the third passes through to the
    // fake.
    if (refused++ < 2) return Answer{503, "<Error><Code>SlowDown</Code></Error>", {}};
    return std::nullopt;
  });
  EXPECT_THAT(store->put("k", "v"), IsOk());
  EXPECT_EQ(fake.objects().at("k"), "v");
  // Two refused requests and the one that succeeded; the fake records those the hook answered as
  // well.
  EXPECT_EQ(fake.requests().size(), 3u);
}

// The first page brings the token "same", which is followed. The second page brings it again, and
// list() must fail there instead of looping. The object's date has to be readable, or the listing
// would fail earlier for another reason.
TEST(S3Blobs, AListingThatRepeatsItsTokenIsAFailure) {
  FakeS3 fake;
  auto store = s3_store(fake);
  fake.set_hook([](const auto& request) -> std::optional<Answer> {
    if (request.method != "GET") return std::nullopt;
    return Answer{200,
                  "<ListBucketResult><Contents><Key>a</Key><LastModified>2024-01-02T03:04:05.000Z"
                  "</LastModified></Contents><IsTruncated>true</IsTruncated>"
                  "<NextContinuationToken>same</NextContinuationToken></ListBucketResult>",
                  {}};
  });
  auto listed = store->list("");
  ASSERT_THAT(listed, IsErr());
  EXPECT_THAT(listed.error().message, HasSubstr("continuation token"));
}

// Checks which endpoint and which credentials win when the section and the environment both offer
// some.
TEST(S3Blobs, SettingsFromTheSectionAndTheEnvironment) {
  FakeS3 fake;
  struct Case {
    std::string name;
    std::optional<std::string> endpoint;
    std::map<std::string, std::string> env;
    std::string prefix;
    // What was built, or the start of the refusal.
    bool built;
    // For a store that was built, the access key id its requests are signed with, or empty for
    // unsigned requests. For a refusal, the start of the error message.
    std::string expect;
  };
  const std::string http = fake.endpoint();
  const std::string upper = "HTTP://" + http.substr(7);
  const std::vector<Case> cases = {
      {"http endpoint", http, kKeys, "", true, "AKIDTEST"},
      {"upper-case scheme", upper, kKeys, "", false, "S3 endpoint HTTP://"},
      {"not a URL", "localhost:9000", kKeys, "", false, "S3 endpoint localhost:9000"},
      {"only our id",
       http,
       {{"TALDRIN_S3_ACCESS_KEY_ID", "ours"},
        {"AWS_ACCESS_KEY_ID", "aws"},
        {"AWS_SECRET_ACCESS_KEY", "aws-secret"}},
       "",
       true,
       "aws"},
      {"both of ours win",
       http,
       {{"TALDRIN_S3_ACCESS_KEY_ID", "ours"},
        {"TALDRIN_S3_SECRET_ACCESS_KEY", "s"},
        {"AWS_ACCESS_KEY_ID", "aws"},
        {"AWS_SECRET_ACCESS_KEY", "aws-secret"}},
       "",
       true,
       "ours"},
      {"none at all", http, {}, "", true, ""},
      // An endpoint from the environment is reached over HTTPS only.
      {"AWS_ENDPOINT_URL over http",
       std::nullopt,
       {{"AWS_ENDPOINT_URL", http}, {"AWS_ACCESS_KEY_ID", "aws"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "",
       false,
       "S3 endpoint " + http + ": plain HTTP is allowed only to a blobs.s3.endpoint"},
      {"AWS_ENDPOINT_URL_S3 over http",
       std::nullopt,
       {{"AWS_ENDPOINT_URL_S3", http}, {"AWS_ENDPOINT_URL", "https://elsewhere.example"}},
       "",
       false,
       "S3 endpoint " + http + ": plain HTTP"},
      {"the section's http endpoint over the environment's",
       http,
       {{"AWS_ENDPOINT_URL_S3", "https://elsewhere.example"}, {"AWS_ACCESS_KEY_ID", "aws"},
        {"AWS_SECRET_ACCESS_KEY", "aws-secret"}},
       "",
       true,
       "aws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blobs blobs = s3_section(fake, c.prefix);
    // Overrides the endpoint that s3_section() filled in; with nullopt the environment's endpoint
    // comes into play.
    blobs.s3->endpoint = c.endpoint;
    auto built = build_blob_store(blobs, env_of(c.env));
    if (!c.built) {
      ASSERT_THAT(built, IsErr());
      EXPECT_THAT(built.error().message, ::testing::StartsWith(c.expect));
      continue;
    }
    ASSERT_THAT(built, IsOk());
    // Sends the request's authorization header back as the object's content, so get() reveals how
    // the request was signed.
    fake.set_hook([](const auto& request) -> std::optional<Answer> {
      return Answer{200,
                    request.headers.contains("authorization") ? request.headers.at("authorization")
                                                              : std::string("unsigned"),
                    {}};
    });
    auto answer = (*built)->get("probe");
    ASSERT_THAT(answer, IsOk());
    if (c.expect.empty()) {
      // The first star opens the result, the second the optional that tells a found object from a
      // missing one.
      EXPECT_EQ(**answer, "unsigned");
    } else {
      // The slash ends the id in the credential scope, so a longer id that merely starts the same
      // way does not match.
      EXPECT_THAT(**answer, HasSubstr("Credential=" + c.expect + "/"));
    }
  }
  // A prefix of nothing but slashes has no segments and is the same as no prefix.
  Blobs slashes = s3_section(fake, "///");
  EXPECT_EQ((*build_blob_store(slashes, env_of(kKeys)))->prefix(), "");
}

// The store takes the proxy the environment names, as it takes the AWS_
// variables: with one set, its requests go there and not to the bucket.
TEST(S3Blobs, TheEnvironmentsProxyCarriesTheRequests) {
  // Has to exist before the store is built, because create() sets up the HTTP client with the
  // environment's proxy.
  td::testing::FakeProxyEnvironment proxy;
  FakeS3 fake;
  auto store = s3_store(fake);
  auto answer = store->get("probe");
  ASSERT_THAT(answer, IsErr());
  // The 502 can only come from the proxy, as the fake bucket saw no request. It is a 5xx answer
  // and so is tried again, which is why only the first request the proxy was asked for is compared
  // below.
  EXPECT_THAT(answer.error().message, HasSubstr("502 Bad Gateway"));
  ASSERT_FALSE(proxy.asked().empty());
  // A proxy is asked for the full URL and not just the path; the bucket is in the path because an
  // endpoint was given.
  EXPECT_EQ(proxy.asked().front(), "GET " + fake.endpoint() + "/" + fake.bucket() + "/probe");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(S3Storage, FilesLargerThanAPartGoUpInParts) {
  FakeS3 fake;
  // Parts of 8 bytes keep the files tiny. The storage is created directly here, so allow_http has
  // to be set by hand for the fake's endpoint.
  S3Settings settings{.bucket = fake.bucket(),
                      .region = "us-east-1",
                      .endpoint = fake.endpoint(),
                      .allow_http = true,
                      .credentials = SigV4Credentials{"AKIDTEST", "secret", std::nullopt},
                      .part_size = 8,
                      .attempts = 1};
  auto storage = S3ObjectStorage::create(settings);
  ASSERT_THAT(storage, IsOk());
  td::testing::TempDir dir("s3-");
  const auto file = [&](std::string name, std::string content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // put_file() opens the file.
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  };
  const auto requests_with = [&](std::string_view text) {
    std::size_t n = 0;
    // Adds 1 for each request whose target contains the text.
    for (const auto& request : fake.requests()) n += request.target.find(text) != std::string::npos;
    return n;
  };

  // Three parts (8, 8 and 4 bytes), put together in their order.
  ASSERT_THAT((*storage)->put_file(ObjectPath::parse("big"), file("big", "0123456789abcdefghij")),
              IsOk());
  EXPECT_EQ(fake.objects().at("big"), "0123456789abcdefghij");
  EXPECT_EQ(requests_with("partNumber="), 3u);
  // A finished upload must not stay open on the server.
  EXPECT_EQ(fake.open_uploads(), 0u);
  // One part's worth is one PUT.
  ASSERT_THAT((*storage)->put_file(ObjectPath::parse("small"), file("small", "12345678")), IsOk());
  EXPECT_EQ(fake.objects().at("small"), "12345678");
  // Still the one start request from the big file, so the small one began no multipart upload. The
  // later requests of an upload carry uploadId, which does not contain "uploads".
  EXPECT_EQ(requests_with("uploads"), 1u);

  // A part that fails ends the upload: aborted, nothing stored.
  fake.set_hook([](const td::testing::SeenRequest& request) -> std::optional<Answer> {
    // Only the second part is refused. The start, the first part and the aborting DELETE reach the
    // fake, so there is a real upload to clean up.
    if (request.target.find("partNumber=2") == std::string::npos) return std::nullopt;
    return Answer{403, "<Error><Code>AccessDenied</Code></Error>", {}};
  });
  auto failed = (*storage)->put_file(ObjectPath::parse("other"), file("other", "0123456789abcdefghij"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("S3 PUT other: 403"));
  EXPECT_FALSE(fake.objects().contains("other"));
  // The first part had already been accepted, so a count of 0 shows that the abort was sent and
  // took effect.
  EXPECT_EQ(fake.open_uploads(), 0u);
}

// Covers named, hexadecimal and decimal entities: &#x2F; is a slash, and &#233; becomes the two
// UTF-8 bytes C3 A9. An element that is never closed gives nothing.
TEST(S3Storage, ReadsListingElementsWithEntities) {
  EXPECT_THAT(xml_elements("<a><Key>x &amp; y&#x2F;&#233;</Key><Key>&lt;b&gt;</Key></a>", "Key"),
              ElementsAre("x & y/\xc3\xa9", "<b>"));
  EXPECT_THAT(xml_elements("<Key>unclosed", "Key"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace td::api::blob
