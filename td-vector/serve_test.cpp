/*
 * Checks the filled artifact as exact text and, where escaping matters, by parsing it again and
 * comparing the decoded values. The first tests cover the two delivery paths, their errors and the
 * preview, mostly with one shared artifact and resolver. The later tests cover queries that read
 * an artifact: whether a transform sets the tags of a given input, and which component instances
 * it holds. Each query is also given text that does not parse.
 */
#include "td-vector/serve.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/toml_read.hpp"
#include "td-vector/instances.hpp"

namespace td::vector {
namespace {

// Echoes the reference behind "v-", so the expected text shows exactly what was asked for, version
// suffix included. The name "bad" stands for a refused secret.
const core::SecretPlaceholderResolver kResolver =
    [](std::string_view ref) -> td::Result<std::string, std::string> {
  if (ref == "bad") return std::unexpected("secret bad may not go to this agent");
  return "v-" + std::string(ref);
};

// Two sinks repeat the token and header lines, so replacing just the first hit would fail. The
// last line has no spaces around its equals sign; it is not the header line and has to stay empty.
constexpr std::string_view kArtifact =
    "[sinks.a]\nauth.token = \"@{taldrin/token}\"\nrequest.headers.X-Taldrin-Artifact = \"\"\n"
    "password = \"@{taldrin:db@v2}\"\n"
    "[sinks.b]\nauth.token = \"@{taldrin/token}\"\nrequest.headers.X-Taldrin-Artifact = \"\"\n"
    "other.X-Taldrin-Artifact=\"\"\n";

TEST(VectorServe, FillsHeaderTokenAndSecrets) {
  // The token holds a quote and a backslash, which would break the string around it if they went
  // in raw.
  auto filled = fill_vector_artifact_placeholders(kArtifact, "h1", "to\"k\\en", kResolver);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(*filled,
            "[sinks.a]\nauth.token = \"to\\\"k\\\\en\"\nrequest.headers.X-Taldrin-Artifact = "
            "\"h1\"\npassword = \"v-db@v2\"\n"
            "[sinks.b]\nauth.token = \"to\\\"k\\\\en\"\nrequest.headers.X-Taldrin-Artifact = "
            "\"h1\"\nother.X-Taldrin-Artifact=\"\"\n");
  // Parsing the result gives back the raw token, so the escaping adds nothing to the value the
  // agent reads.
  auto doc = core::read_toml(*filled);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at_path("sinks.a.auth.token").value<std::string>(), "to\"k\\en");

  // The connector path fills the header and the secrets but leaves the token placeholder as it
  // was.
  auto connector = fill_vector_artifact_for_connector(kArtifact, "h1", kResolver);
  ASSERT_TRUE(connector.has_value());
  EXPECT_NE(connector->find("auth.token = \"@{taldrin/token}\""), std::string::npos);
  EXPECT_NE(connector->find("X-Taldrin-Artifact = \"h1\""), std::string::npos);
  EXPECT_NE(connector->find("\"v-db@v2\""), std::string::npos);

  // Text without a placeholder or header line comes back unchanged from all three functions.
  const std::string plain = "[sources.a]\ntype = \"stdin\"\n";
  EXPECT_EQ(fill_vector_artifact_placeholders(plain, "h", "t", kResolver), plain);
  EXPECT_EQ(fill_vector_artifact_for_connector(plain, "h", kResolver), plain);
  EXPECT_EQ(preview_vector_artifact(plain, "h", {}), plain);
}

// A secret value is the body of the TOML string around its placeholder,
// whatever it holds: it can neither end the string nor add keys.
TEST(VectorServe, SecretValuesAreEscapedForTheirString) {
  // Put in raw, this value would close the string after "pa". Its later lines are shaped to close
  // a string, add the key `admin` and comment out the quote that is left over.
  const std::string hostile = "pa\"ss\\word\nline2\"\nadmin = true\n#";
  const core::SecretPlaceholderResolver resolver =
      [&](std::string_view) -> td::Result<std::string, std::string> { return hostile; };
  const std::string artifact = "[sinks.a]\npassword = \"@{taldrin:db@v2}\"\n";
  // Both delivery paths have to escape secrets alike; the trace tells which one failed.
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed);
    auto filled = relayed ? fill_vector_artifact_for_connector(artifact, "h", resolver)
                          : fill_vector_artifact_placeholders(artifact, "h", "t", resolver);
    ASSERT_TRUE(filled.has_value());
    auto doc = core::read_toml(*filled);
    ASSERT_TRUE(doc.has_value()) << *filled;
    EXPECT_EQ(doc->at_path("sinks.a.password").value<std::string>(), hostile);
    // The size check catches an added key, which comparing the password alone would miss.
    EXPECT_EQ(doc->at_path("sinks.a").as_table()->size(), 1u) << *filled;
  }
}

TEST(VectorServe, FailuresComeFromTheSecretsOnly) {
  // The resolver's own message comes back unchanged as the error of the whole fill.
  auto refused = fill_vector_artifact_placeholders("x = \"@{taldrin:bad}\"", "h", "t", kResolver);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "secret bad may not go to this agent");
  // The resolver would accept this name; the fill fails because the placeholder has no closing
  // brace.
  auto open = fill_vector_artifact_for_connector("x = \"@{taldrin:open", "h", kResolver);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), "unterminated placeholder");
}

TEST(VectorServe, PreviewShowsPlaceholdersReadably) {
  // "odd@vx" and "plain" carry no readable version and are skipped without an error. `other` has
  // no recorded reference, so its label shows the bare name.
  EXPECT_EQ(preview_vector_artifact(
                "a = \"@{taldrin:db}\"\nb = \"@{taldrin:other}\"\nt = \"@{taldrin/token}\"\n"
                "request.headers.X-Taldrin-Artifact = \"\"\n",
                "hash", {"db@v3", "odd@vx", "plain"}),
            "a = \"<secret:db@v3>\"\nb = \"<secret:other>\"\nt = \"<agent token>\"\n"
            "request.headers.X-Taldrin-Artifact = \"hash\"\n");
  // Versions read as signed 32-bit numbers; any other text names no version.
  EXPECT_EQ(preview_vector_artifact("a = \"@{taldrin:a}\"\nb = \"@{taldrin:b}\"\n"
                                    "c = \"@{taldrin:c}\"\nd = \"@{taldrin:d}\"\n",
                                    "h", {"a@v-1", "b@v+7", "c@v2147483648", "d@v+-1"}),
            "a = \"<secret:a@v-1>\"\nb = \"<secret:b@v7>\"\nc = \"<secret:c>\"\n"
            "d = \"<secret:d>\"\n");
  // The unclosed placeholder makes the fill fail, and the preview falls back to the stored text.
  // The stray byte still turns into U+FFFD, since the fallback also makes the text valid UTF-8.
  EXPECT_EQ(preview_vector_artifact("a = \"@{taldrin:db\n\xff", "h", {"db@v1"}),
            "a = \"@{taldrin:db\n\xef\xbf\xbd");
}

TEST(VectorArtifactQueries, InputTagsAreFoundOnlyInTransformSources) {
  const std::string artifact =
      "[transforms.rw]\ntype = \"remap\"\nsource = \"x = 1\\n.tags.td_pipeline = "
      "\\\"metrics\\\"\\n.tags.td_input = \\\"prom\\\"\\n\"\n"
      "[sinks.s]\nsource = \".tags.td_pipeline = \\\"other\\\"\\n.tags.td_input = "
      "\\\"in\\\"\\n\"\n";
  EXPECT_TRUE(artifact_has_input_tags(artifact, "metrics", "prom"));
  EXPECT_FALSE(artifact_has_input_tags(artifact, "metrics", "other"));
  // These two tag lines do stand in the artifact, but in a sink, and a sink's source does not
  // count.
  EXPECT_FALSE(artifact_has_input_tags(artifact, "other", "in"));
  // An invalid byte or broken TOML gives false, as there is no error result to return.
  EXPECT_FALSE(artifact_has_input_tags(artifact + "\xff", "metrics", "prom"));
  EXPECT_FALSE(artifact_has_input_tags("[transforms", "metrics", "prom"));
  // The tag lines of a source that ends right after the input name count too.
  EXPECT_TRUE(artifact_has_input_tags(
      "[transforms.t]\nsource = \".tags.td_pipeline = \\\"p\\\"\\n.tags.td_input = \\\"i\\\"\"\n",
      "p", "i"));

  auto table = [](std::string_view source) { return toml::table{{"source", std::string(source)}}; };
  EXPECT_TRUE(source_sets_input_tags(table(".tags.td_pipeline = \"p\"\n.tags.td_input = \"i\""),
                                     "\"p\"", "\"i\""));
  // Both lines are present but in the wrong order, which is no match.
  EXPECT_FALSE(source_sets_input_tags(table(".tags.td_input = \"i\"\n.tags.td_pipeline = \"p\"\n"),
                                      "\"p\"", "\"i\""));
  // A line between the two tag lines also breaks the match.
  EXPECT_FALSE(source_sets_input_tags(
      table(".tags.td_pipeline = \"p\"\nx = 1\n.tags.td_input = \"i\"\n"), "\"p\"", "\"i\""));
}

TEST(VectorArtifactQueries, RenderInstancesListUserComponentsThenGlobals) {
  const std::string artifact =
      "data_dir = \"/d\"\n[api]\nenabled = true\n"
      "[sources.taldrin_src_app]\ntype = \"file\"\n"
      "[sources.taldrin_metrics]\ntype = \"internal_metrics\"\n"
      "[transforms.app]\ntype = \"remap\"\ninputs = [\"taldrin_src_app\"]\n"
      "[sinks.notype]\ninputs = [\"app\"]\n";
  auto instances = vector_render_instances(artifact, "0.41.1");
  ASSERT_TRUE(instances.has_value());
  // The two sources with `taldrin_` names are left out, so the transform, the sink and the entry
  // for global options remain.
  ASSERT_EQ(instances->size(), 3u);
  const auto& remap = (*instances)[0];
  EXPECT_EQ(remap.section, "transforms");
  EXPECT_EQ(remap.plugin_type, "remap");
  EXPECT_EQ(remap.address, "transforms.app");
  EXPECT_EQ(remap.label, "transforms.app (remap)");
  const auto& notype = (*instances)[1];
  // A component without a type is still listed. Its empty type leaves nothing after the dot in
  // "sinks." in the message below.
  EXPECT_EQ(notype.plugin_type, "");
  EXPECT_EQ(notype.unknown_message, "unknown component type sinks. in Vector 0.41.1");
  const auto& global = (*instances)[2];
  EXPECT_EQ(global.section, "global");
  EXPECT_EQ(global.plugin_type, "options");
  EXPECT_EQ(global.unknown_message, std::nullopt);
  // The global entry gathers the top-level settings, `data_dir` and the `api` table, without the
  // component tables.
  EXPECT_EQ(*global.options, *core::read_json(R"({"api": {"enabled": true}, "data_dir": "/d"})"));

  // Even an empty artifact yields the global entry, with an empty object as its options.
  auto none = vector_render_instances("", "1");
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(*none->front().options, boost::json::object());
  auto bad = vector_render_instances("[a", "1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("rendered TOML does not parse: ")) << bad.error();
}

}  // namespace
}  // namespace td::vector
