// What a live-view post must be before a view takes it: the picture's
// limits, its base64 and its kind, and the capped numbers.

#include "td-api/agent/taldrin_agent/live_post.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "td-core/encoding.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

// Gives just enough to pass for a JPEG: FF D8 and then filler, at exactly the size asked for.
// Sizes 0 and 1 are handled so that the bytes written always exist.
std::string jpeg_of(std::size_t size) {
  std::string bytes(size, 'j');
  if (size > 0) bytes[0] = '\xff';
  if (size > 1) bytes[1] = '\xd8';
  return bytes;
}

TEST(LivePicture, ItsLimitsItsBase64AndItsKind) {
  struct Case {
    const char* name;
    std::string media_type;
    std::string data;
    int status;  // 0: taken
    std::string detail;
  };
  const std::string too_large = "a picture has at most 512 KiB";
  const std::string not_base64 = "the picture is not base64";
  const std::string not_jpeg = "a picture is a JPEG (image/jpeg)";
  // 100 bytes encode to 136 characters ending in two padding signs. Rows below reuse this text
  // with a line break put in or with another media type, so that only the changed part can cause
  // the refusal.
  const std::string jpeg = core::base64_encode(jpeg_of(100));
  // The picture one byte over encodes to 699,052 characters, which passes the text limit, so its
  // 413 comes from the decoded size. FF D8 is "/9g=" in standard base64: "_9g=" is the same in the
  // URL alphabet, and "/9j=" sets two leftover bits that must be zero. Four bytes encode to eight
  // characters, so keeping six cuts off the padding.
  const std::vector<Case> cases = {
      {"a JPEG", "image/jpeg", jpeg, 0, ""},
      {"the largest JPEG", "image/jpeg", core::base64_encode(jpeg_of(LIVE_PICTURE_LIMIT)), 0, ""},
      {"one byte over", "image/jpeg", core::base64_encode(jpeg_of(LIVE_PICTURE_LIMIT + 1)), 413,
       too_large},
      // Measured before decoding: not even base64, still too large.
      {"text over its limit", "image/jpeg", std::string(LIVE_PICTURE_TEXT_LIMIT + 1, '!'), 413,
       too_large},
      {"a line break", "image/jpeg", jpeg.substr(0, 8) + "\n" + jpeg.substr(8), 400, not_base64},
      {"no padding", "image/jpeg", core::base64_encode(jpeg_of(4)).substr(0, 6), 400, not_base64},
      {"the URL alphabet", "image/jpeg", "_9g=", 400, not_base64},
      {"non-zero trailing bits", "image/jpeg", "/9j=", 400, not_base64},
      {"empty", "image/jpeg", "", 400, not_jpeg},
      {"one byte", "image/jpeg", core::base64_encode(std::string("\xff")), 400, not_jpeg},
      {"a PNG posted as JPEG", "image/jpeg", core::base64_encode(std::string("\x89PNG\r\n")),
       400, not_jpeg},
      {"a PNG", "image/png", jpeg, 400, not_jpeg},
      {"other letter case", "image/JPEG", jpeg, 400, not_jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaldrinAgentLiveFrame frame{c.media_type, 640, 480, c.data};
    auto picture = read_live_picture(frame);
    if (c.status == 0) {
      ASSERT_TRUE(picture) << picture.error().detail.value_or("");
      // Encoding the stored bytes again must give the text that was posted, which shows that
      // decoding lost nothing.
      EXPECT_EQ(core::base64_encode(picture->bytes), c.data);
      EXPECT_EQ(picture->media_type, "image/jpeg");
      EXPECT_EQ(picture->width, 640);
      continue;
    }
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().status, c.status);
    // The code follows from the status: each 413 is a size refusal, and each 400 here concerns the
    // picture itself.
    EXPECT_EQ(picture.error().code, c.status == 413 ? "live.too_large" : "live.frame");
    EXPECT_EQ(picture.error().detail, c.detail);
  }
}

TEST(LivePostBody, ReadsAsOnePostWhosePictureMayExceedTheStringLimitOfOtherBodies) {
  // Tests reading alone, which neither decodes the picture nor looks at its size. All 699,056
  // characters would decode to 524,292 bytes, which read_live_picture would refuse as too large.
  const std::string largest(LIVE_PICTURE_TEXT_LIMIT, 'A');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> refusal;  // a part of the detail; none: it reads
  };
  // The text before the members ends in a comma, so a caller must pass at least one member for the
  // body to be valid JSON.
  const auto with_state = [](std::string_view members) {
    return std::string(R"({"seq":3,"state":{"run_id":"01920000-0000-7000-8000-000000000001",)"
                       R"("test":"login","started_at":"2025-01-02T03:04:05Z",)") +
           std::string(members) + "}}";
  };
  // The one-key objects are refused because an enumeration must come as a text. An array is
  // accepted as the record's values in field order, so [1] reads as a post with seq 1. Unknown
  // members are ignored, but a repeated one is an error.
  const std::vector<Case> cases = {
      {"enumerations as their texts",
       with_state(R"("kind":"trial","engine":"browser","steps":[{"name":"a","result":"passed"}],)"
                  R"("ended":{"result":"failed"})"),
       std::nullopt},
      {"a step's result as a one-key object",
       with_state(R"("kind":"trial","engine":"browser","steps":[{"name":"a","result":{"passed":null}}])"),
       "expected a string"},
      {"the end's result as a one-key object",
       with_state(R"("kind":"trial","engine":"browser","ended":{"result":{"failed":null}})"),
       "expected a string"},
      {"the state's kind as a one-key object",
       with_state(R"("kind":{"trial":null},"engine":"browser")"), "expected a string"},
      {"a picture text at its limit",
       R"({"seq":1,"frame":{"media_type":"image/jpeg","width":1,"height":1,"data":")" + largest +
           R"("}})",
       std::nullopt},
      {"nulls as absent members", R"({"seq":2,"state":null,"frame":null})", std::nullopt},
      {"unknown members", R"({"seq":2,"extra":[1,2]})", std::nullopt},
      {"no seq", R"({"state":null})", "seq"},
      {"seq repeated", R"({"seq":1,"seq":2})", "duplicate field"},
      {"trailing text", R"({"seq":1} x)", ""},
      {"a negative seq", R"({"seq":-1})", ""},
      {"the values in field order", R"([1])", std::nullopt},
      {"a text", R"("post")", ""},
      {"nested too deep", R"({"seq":1,"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no headers there is no content encoding, so the body is read as it stands.
    auto post = parse_live_post_body({}, c.body);
    if (!c.refusal) {
      EXPECT_TRUE(post) << post.error().detail.value_or("");
      continue;
    }
    // A post that reads where a refusal was expected is reported with its content, then skipped,
    // since there is no error to look at below.
    if (post) {
      ADD_FAILURE() << "read: " << core::to_json(*post);
      continue;
    }
    EXPECT_EQ(post.error().status, 400);
    EXPECT_EQ(post.error().code, "invalid_body");
    // Looks for a part of the detail, so the reader's message may say more around it.
    EXPECT_NE(post.error().detail.value_or("").find(*c.refusal), std::string::npos)
        << post.error().detail.value_or("");
  }
}

// The seq is one above the column's largest value and the width is well above its own, so both are
// lowered. The height is exactly the largest value and must come through unchanged. The two-byte
// picture is the smallest one accepted.
TEST(LivePicture, NumbersAreCappedToTheColumns) {
  LivePost post;
  post.seq = std::uint64_t{1} << 63;
  post.frame = TaldrinAgentLiveFrame{"image/jpeg", 4'000'000'000u, 2'147'483'647u,
                                     core::base64_encode(jpeg_of(2))};
  auto read = read_live_post(post);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seq, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read->picture->width, 2'147'483'647);
  EXPECT_EQ(read->picture->height, 2'147'483'647);
  EXPECT_FALSE(read->state);

  // A post without a picture: the state becomes JSON, and its end sets the ended flag.
  LivePost state_only;
  state_only.seq = 3;
  state_only.state.emplace();
  state_only.state->test = "web";
  state_only.state->ended = LiveEnd{TestResult::failed, "title differs"};
  read = read_live_post(state_only);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seq, 3);
  EXPECT_TRUE(read->ended);
  EXPECT_FALSE(read->picture);
  // Both conditions guard the next line, which needs a state that is present and an object.
  ASSERT_TRUE(read->state && read->state->is_object());
  EXPECT_EQ(read->state->as_object().at("test"), "web");
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
