/*
 * Exercises the frame rules and the tap limits directly, without reading any TOML. Objects are
 * built in memory, run through check_object_frame into a fresh list, and compared by code, message
 * and key path. The first test breaks three rules at once to pin their order; the later frame
 * tests vary one part and keep the others valid, so an empty result speaks for that part alone.
 */
#include "td-spec/file/frame_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::spec {
namespace {

// Only Secret and ApprovalPolicy get a matching spec; for other kinds the variant keeps its
// default alternative, which need not fit the kind. That does no harm here because
// check_object_frame never reads spec, but check_single_object could throw from std::get on such
// an object.
SpecObject object(core::SpecKind kind, std::string name, std::string owner,
                  core::Labels labels = {}) {
  SpecObject o;
  o.kind = kind;
  o.metadata.name = std::move(name);
  o.metadata.owner = std::move(owner);
  o.metadata.labels = std::move(labels);
  if (kind == core::SpecKind::Secret) o.spec.emplace<Secret>();
  if (kind == core::SpecKind::ApprovalPolicy) o.spec.emplace<ApprovalPolicy>();
  return o;
}

std::vector<std::string> codes(const Diagnostics& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.code);
  return out;
}

Diagnostics frame(std::string_view file, const SpecObject& o) {
  Diagnostics out;
  check_object_frame(file, o, out);
  return out;
}

TEST(FrameRules, NameOwnerAndDirectoryInRuleOrder) {
  auto ds = frame("routes/x.toml", object(core::SpecKind::Layer, "Bad_Name", ""));
  // check_object_frame does not sort, so the codes come in the order the rules run. After the sort
  // in parse_spec_file the directory finding would lead, since its message begins with "a Layer".
  ASSERT_EQ(codes(ds), (std::vector<std::string>{"spec.invalid_name", "spec.invalid_owner",
                                                 "spec.wrong_directory"}));
  EXPECT_EQ(ds[0].message, "invalid Layer name \"Bad_Name\"");
  EXPECT_EQ(ds[0].path, "metadata.name");
  EXPECT_EQ(ds[1].message, "owner \"\" is not a team slug");
  EXPECT_EQ(ds[1].path, "metadata.owner");
  EXPECT_EQ(ds[2].message, "a Layer must live under layers/");
  EXPECT_FALSE(ds[2].path.has_value());
  for (const auto& d : ds) {
    EXPECT_EQ(d.file, "routes/x.toml");
    EXPECT_EQ(d.level, core::Level::syntax);
    EXPECT_EQ(d.severity, core::Severity::error);
  }
}

TEST(FrameRules, Names) {
  struct Case {
    core::SpecKind kind;
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {core::SpecKind::Secret, "DB_pass_2", true},
      {core::SpecKind::Secret, "db-pass", false},
      {core::SpecKind::Layer, "web_front", false},
      {core::SpecKind::Layer, std::string(253, 'a'), true},
      {core::SpecKind::Layer, std::string(254, 'a'), false},
      {core::SpecKind::Layer, "web-", false},
      {core::SpecKind::Layer, "web.", false},
      {core::SpecKind::Layer, "a.b-c9", true},
      {core::SpecKind::Layer, "", false},
      {core::SpecKind::Layer, "tab\there", false},
  };
  for (const auto& c : cases) {
    // The path is built from the kind's own directory and the owner is valid, so only the name can
    // produce a finding.
    auto ds =
        frame(std::string(spec_kind_directory(c.kind)) + "x.toml", object(c.kind, c.name, "ops"));
    EXPECT_EQ(ds.empty(), c.valid) << c.name;
  }
  // The tab must appear in the message as a backslash and a "t", which keeps the text on one line.
  auto ds = frame("layers/x.toml", object(core::SpecKind::Layer, "tab\there", "ops"));
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "invalid Layer name \"tab\\there\"");
}

TEST(FrameRules, Owners) {
  // The length limit lies between 63 and 64 bytes. A trailing hyphen is accepted in an owner
  // ("ops-") although the same ending is refused in a Layer name ("web-").
  for (auto [owner, valid] :
       std::vector<std::pair<std::string, bool>>{{std::string(63, 'a'), true},
                                                 {std::string(64, 'a'), false},
                                                 {"-ops", false},
                                                 {"ops-", true},
                                                 {"Ops", false},
                                                 {"", false}}) {
    EXPECT_EQ(frame("layers/x.toml", object(core::SpecKind::Layer, "x", owner)).empty(), valid)
        << owner;
  }
}

TEST(FrameRules, Directories) {
  EXPECT_TRUE(frame("layers/a/b/c.toml", object(core::SpecKind::Layer, "x", "ops")).empty());
  // Being under "policies/" is not enough, as the required prefix includes "rollout/".
  auto ds = frame("policies/x.toml", object(core::SpecKind::RolloutPolicy, "x", "ops"));
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].message, "a RolloutPolicy must live under policies/rollout/");
  EXPECT_TRUE(frame("policies/approval/x.toml", object(core::SpecKind::ApprovalPolicy, "x", "ops"))
                  .empty());
  // Byte for byte: "layersx/" is not "layers/".
  EXPECT_EQ(frame("layersx/a.toml", object(core::SpecKind::Layer, "x", "ops")).size(), 1u);
}

TEST(FrameRules, LabelsInKeyOrder) {
  // The entries are listed out of order on purpose: the findings must follow the map's key order,
  // where upper case sorts before lower case, giving "Bad", "long", "zone". A value of 256 bytes
  // passes and one of 257 does not; a line break in a value is refused, while UTF-8 letters are
  // accepted.
  core::Labels labels{{"zone", "a\nb"},
                      {"Bad", "x"},
                      {"ok", std::string(256, 'v')},
                      {"long", std::string(257, 'v')},
                      {"fine", "\xc3\xa9t\xc3\xa9"}};
  auto ds = frame("layers/x.toml", object(core::SpecKind::Layer, "x", "ops", labels));
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].message, "invalid label \"Bad\"");
  EXPECT_EQ(ds[1].message, "invalid label \"long\"");
  EXPECT_EQ(ds[2].message, "invalid label \"zone\"");
  EXPECT_EQ(ds[2].code, "spec.invalid_label");
  EXPECT_EQ(ds[2].path, "metadata.labels");
}

TEST(FrameRules, TapLimits) {
  auto run = [](std::optional<Tap> tap) {
    Diagnostics out;
    check_tap_limits("telegraf", tap, "settings/telegraf.toml", out);
    return out;
  };
  EXPECT_TRUE(run(std::nullopt).empty());
  EXPECT_TRUE(run(Tap{true, 1, 1, {"a"}}).empty());
  EXPECT_TRUE(run(Tap{false, 300, 500, {}}).empty());
  // These are the values just outside 1 to 300. max_events is left unset, so exactly one finding
  // can come back.
  for (std::uint32_t seconds : {0u, 301u}) {
    auto ds = run(Tap{true, seconds, std::nullopt, {}});
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].code, "telegraf.tap_seconds");
    EXPECT_EQ(ds[0].message, "tap.maxSeconds must be 1 to 300");
    EXPECT_EQ(ds[0].path, "spec.tap.maxSeconds");
  }
  // The unset seconds give nothing, 0 events is below the minimum, and the two empty keys share
  // one finding, so two codes are expected.
  auto ds = run(Tap{true, std::nullopt, 0, {"", "x", ""}});
  ASSERT_EQ(codes(ds), (std::vector<std::string>{"telegraf.tap_events", "telegraf.tap_redact"}));
  EXPECT_EQ(ds[0].message, "tap.maxEvents must be 1 to 500");
  EXPECT_EQ(ds[1].message, "tap.redact holds non-empty keys");
  EXPECT_EQ(ds[1].path, "spec.tap.redact");
}

}  // namespace
}  // namespace td::spec
