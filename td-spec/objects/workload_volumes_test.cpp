/*
 * Checks how one WorkloadVolume and the records nested in it are read, refused and written back.
 * Helpers take the volume out of a TOML document or a JSON text and pass it to the record reader,
 * and accepted volumes are compared as exact JSON, some also by a second read. The refusals pin
 * the path and the wording of each error. Volumes with no source or with two are accepted here,
 * because the reader judges form only.
 */
#include "td-spec/objects/workload_volumes.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"

namespace td::spec {
namespace {

// Reads the one volume of `volumes = [...]` in the text.
std::expected<WorkloadVolume, core::ReadError> read_volume(std::string_view text) {
  auto doc = core::toml_to_json(toml::parse(text));
  // Reading starts at the volume itself, so error paths are relative to it: a bad medium is
  // reported at `emptyDir.medium`, without a leading `volumes.0`.
  return core::from_json<WorkloadVolume>(doc.at("volumes").at(0));
}

std::expected<WorkloadVolume, core::ReadError> read_json_volume(std::string_view text) {
  auto value = core::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  // If the text does not parse, the expectation above records the failure and a null value is read
  // instead, so the helper still returns a result.
  return core::from_json<WorkloadVolume>(value ? *value : boost::json::value());
}

TEST(WorkloadVolumeRecord, WritesReadOnlyAlwaysAndSourcesWhenPresent) {
  // Each pair is a volume and the JSON it must write. An empty source is kept as distinct from an
  // absent one: `emptyDir = {}` comes back as {}, and a sources list holding one empty entry keeps
  // that entry. Keys follow the record's order, so sizeLimit precedes medium even when the text
  // gives them the other way round.
  const std::pair<std::string_view, std::string> cases[] = {
      {"volumes = [{ name = 'data', mountPath = '/data' }]",
       R"({"name":"data","mountPath":"/data","readOnly":true})"},
      {"volumes = [{ name = 'd', mountPath = '/d', readOnly = false, persistentVolumeClaim = 'claim' }]",
       R"({"name":"d","mountPath":"/d","readOnly":false,"persistentVolumeClaim":"claim"})"},
      // Two sources read; the Workload checks report them.
      {"volumes = [{ name = 'd', mountPath = '/d', configMap = 'c', secret = 's' }]",
       R"({"name":"d","mountPath":"/d","readOnly":true,"configMap":"c","secret":"s"})"},
      {"volumes = [{ name = 'd', mountPath = '/d', emptyDir = {} }]",
       R"({"name":"d","mountPath":"/d","readOnly":true,"emptyDir":{}})"},
      {"volumes = [{ name = 'd', mountPath = '/d', emptyDir = { medium = 'Disk', sizeLimit = '64Mi' } }]",
       R"({"name":"d","mountPath":"/d","readOnly":true,"emptyDir":{"sizeLimit":"64Mi","medium":"Disk"}})"},
      {"volumes = [{ name = 'p', mountPath = '/p', projected = { sources = [] } }]",
       R"({"name":"p","mountPath":"/p","readOnly":true,"projected":{"sources":[]}})"},
      {"volumes = [{ name = 'p', mountPath = '/p', projected = { sources = [{}] } }]",
       R"({"name":"p","mountPath":"/p","readOnly":true,"projected":{"sources":[{}]}})"},
  };
  for (const auto& [text, json] : cases) {
    auto v = read_volume(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().spec_detail();
    EXPECT_EQ(core::to_json(*v), json);
    // The written value is read again, so a key that was dropped on writing but is needed for
    // reading would fail here.
    auto back = core::from_json<WorkloadVolume>(core::to_json_value(*v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *v);
  }
  // These two lines pick cases by position: the first leaves readOnly out and gets true, the
  // second sets it to false. New cases belong after them.
  EXPECT_TRUE(read_volume(cases[0].first)->read_only);
  EXPECT_FALSE(read_volume(cases[1].first)->read_only);
}

TEST(WorkloadVolumeRecord, ProjectedSources) {
  auto v = read_volume(R"(volumes = [{ name = "p", mountPath = "/p", projected = { sources = [
  { configMap = { name = "c", items = [] } },
  { secret = { name = "s", optional = false, items = [{ key = "k", path = "k.txt" }] } },
  { configMap = { name = "c2", optional = true } },
  { downwardAPI = { items = [] } },
  { downwardAPI = { items = [{ path = "labels", fieldPath = "metadata.labels" }] } },
] } }])");
  ASSERT_TRUE(v.has_value()) << v.error().spec_detail();
  const auto& sources = v->projected->sources;
  ASSERT_EQ(sources.size(), 5u);
  // The `optional` key has three states, and the sources here cover them: left out, false and
  // true.
  EXPECT_FALSE(sources[0].config_map->optional.has_value());
  // An unset optional does not compare equal to false, so this holds only if the key was really
  // read.
  EXPECT_EQ(sources[1].secret->optional, false);
  // The empty items list of the config map vanishes, whereas the empty one of the downwardAPI
  // stays as []. The key is defaulted in the first record but required in the second, where
  // dropping it would make the output unreadable.
  EXPECT_EQ(core::to_json(*v->projected),
            R"({"sources":[{"configMap":{"name":"c"}},)"
            R"({"secret":{"name":"s","items":[{"key":"k","path":"k.txt"}],"optional":false}},)"
            R"({"configMap":{"name":"c2","optional":true}},{"downwardAPI":{"items":[]}},)"
            R"({"downwardAPI":{"items":[{"path":"labels","fieldPath":"metadata.labels"}]}}]})");
  auto back = core::from_json<WorkloadVolume>(core::to_json_value(*v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *v);
}

TEST(WorkloadVolumeRecord, Refusals) {
  // Each volume has a single fault, from the volume's own keys down to an entry inside a projected
  // source. Key spelling is exact: `downwardApi` is unknown where `downwardAPI` is accepted.
  const std::pair<std::string_view, std::string> cases[] = {
      {"volumes = [{ name = 'v', mountPath = '/v', hostPath = '/' }]",
       "unknown field `hostPath`, expected one of `name`, `mountPath`, `readOnly`, `configMap`, `secret`, "
       "`persistentVolumeClaim`, `emptyDir`, `projected`"},
      {"volumes = [{ name = 'v' }]", "missing field `mountPath`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = {} }]",
       "projected: missing field `sources`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = { sources = [{ downwardApi = {} }] } }]",
       "projected.sources.0: unknown field `downwardApi`, expected one of `configMap`, `secret`, `downwardAPI`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = { sources = [{ downwardAPI = {} }] } }]",
       "projected.sources.0.downwardAPI: missing field `items`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = { sources = [{ secret = { items = [] } }] } }]",
       "projected.sources.0.secret: missing field `name`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = { sources = [{ secret = { name = 's', items = [{ key = 'k' }] } }] } }]",
       "projected.sources.0.secret.items.0: missing field `path`"},
      {"volumes = [{ name = 'v', mountPath = '/v', projected = { sources = [{ downwardAPI = { items = [{ path = 'p' }] } }] } }]",
       "projected.sources.0.downwardAPI.items.0: missing field `fieldPath`"},
      {"volumes = [{ name = 'v', mountPath = '/v', emptyDir = { medium = 1 } }]",
       "emptyDir.medium: invalid type: integer `1`, expected a string"},
      {"volumes = [{ name = 'v', mountPath = '/v', emptyDir = 'Memory' }]",
       "emptyDir: invalid type: string \"Memory\", expected struct WorkloadEmptyDir"},
      {"volumes = [{ name = 'v', mountPath = '/v', readOnly = 'yes' }]",
       "readOnly: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, detail] : cases) {
    auto v = read_volume(text);
    // The loop must stop here if a volume was accepted, because error() may be called only on a
    // result without a value.
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().spec_detail(), detail) << text;
  }
}

TEST(WorkloadVolumeRecord, ArrayForms) {
  // The two required fields come first in the record, so a two-element array is enough and
  // readOnly falls back to true.
  auto v = read_json_volume(R"(["data", "/data"])");
  ASSERT_TRUE(v.has_value()) << v.error().spec_detail();
  EXPECT_EQ(v->name, "data");
  EXPECT_EQ(v->mount_path, "/data");
  EXPECT_TRUE(v->read_only);
  EXPECT_EQ(read_json_volume(R"(["data"])").error().message,
            "invalid length 1, expected struct WorkloadVolume with 8 elements");
  auto read_text = [](std::string_view text) {
    auto value = core::read_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return core::from_json<WorkloadVolume>(*value);
  };
  // Paths through array forms use positions, and 7 is `projected`, the eighth field of a volume.
  // In the second case the four nested brackets are the projected record, its sources list, the
  // first source and that source's configMap, which is empty though it needs a name: 7.0.0.0.
  // Position 2 of a source is downwardAPI, hence 7.0.0.2. The third case gives its config map as
  // an object, so the key `items` appears in the path.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"(["p", "/p", true, null, null, null, null, []])",
       "7: invalid length 0, expected struct WorkloadProjected with 1 element"},
      {R"(["p", "/p", true, null, null, null, null, [[[[]]]]])",
       "7.0.0.0: invalid length 0, expected struct WorkloadProjectedObject with 3 elements"},
      {R"(["p", "/p", true, null, null, null, null, [[[{"name": "c", "items": [["k"]]}]]]])",
       "7.0.0.0.items.0: invalid length 1, expected struct WorkloadKeyPath with 2 elements"},
      {R"(["p", "/p", true, null, null, null, null, [[[null, null, []]]]])",
       "7.0.0.2: invalid length 0, expected struct WorkloadDownwardApi with 1 element"},
      {R"(["p", "/p", true, null, null, null, null, [[[null, null, [[["x"]]]]]]])",
       "7.0.0.2.0.0: invalid length 1, expected struct WorkloadFieldPath with 2 elements"},
  };
  for (const auto& [text, detail] : cases) {
    auto r = read_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().spec_detail(), detail) << text;
  }
  // Records without required keys read from any shorter array, the empty
  // one included.
  auto quiet = read_text(R"(["e", "/e", false, null, null, null, [], [[[]]]])");
  ASSERT_TRUE(quiet.has_value()) << quiet.error().spec_detail();
  // An empty array in the emptyDir position gives a present record with nothing set, unlike null,
  // which leaves the field unset.
  EXPECT_EQ(quiet->empty_dir, WorkloadEmptyDir{});
  // The three brackets are the projected record, its sources list and one source without any kind.
  EXPECT_EQ(quiet->projected->sources.at(0), WorkloadProjection{});
}

}  // namespace
}  // namespace td::spec
