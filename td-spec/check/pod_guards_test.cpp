/*
 * Tables and single expectations for the pod guards, pairing accepted strings with near misses
 * that differ by one character or segment. The functions are pure, so the tests share nothing and
 * their order does not matter.
 */
#include "td-spec/check/pod_guards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace td::spec {
namespace {

TEST(PodGuards, ReservedAnnotations) {
  for (auto [key, reserved] : {
           // The first entry spells out std::pair so that the element type of the list can be
           // deduced; the braced entries after it convert to that type.
           std::pair{"taldrin.io/abc", true},
           {"taldrin.io/abcdefgh", true},
           {"taldrin.io/", true},
           {"taldrin.io/workload-hash", true},
           {"taldrin.iox/abc", false},
           {"taldrin.io", false},
           {"Taldrin.io/abc", false},
           {"seccomp.security.alpha.kubernetes.io/pod", true},
           {"seccomp.security.alpha.kubernetes.io/", true},
           {"seccomp.security.alpha.kubernetes.io", false},
           {"Seccomp.security.alpha.kubernetes.io/pod", false},
           {"container.seccomp.security.alpha.kubernetes.io/vector", true},
           {"container.apparmor.security.beta.kubernetes.io/vector", true},
           {"openshift.io/required-scc", true},
           {"openshift.io/required-scc2", false},
           {"openshift.io/other", false},
           {"ops.io/team", false},
           {"", false},
       }) {
    EXPECT_EQ(is_reserved_pod_annotation(key), reserved) << key;
  }
}

TEST(PodGuards, RelativeItemPaths) {
  // Only a whole ".." segment is refused, so "..." and "a..b..c" pass. A backslash is an ordinary
  // character here, which makes "a\\..\\b" a single segment.
  for (auto [path, safe] : {
           std::pair{"conf/app.toml", true},
           {"app.toml", true},
           {"./app.toml", true},
           {"conf/./app.toml", true},
           {"...", true},
           {"..a", true},
           {"a..b..c", true},
           {"a\\..\\b", true},
           {"", false},
           {"/etc/passwd", false},
           {"../x", false},
           {"a/../b", false},
           {"a/..", false},
           {"..", false},
           {"a//b", false},
           {"a/", false},
       }) {
    EXPECT_EQ(is_relative_item_path(path), safe) << path;
  }
}

TEST(PodGuards, PodFields) {
  EXPECT_TRUE(is_env_field_path("metadata.labels['app']"));
  EXPECT_TRUE(is_env_field_path("status.hostIPs"));
  // The bracket form needs a key that is not empty, has no quote inside and is closed by "']"; the
  // refusals here each break one of these.
  EXPECT_FALSE(is_env_field_path("metadata.labels['']"));
  EXPECT_FALSE(is_env_field_path("metadata.labels['a'b']"));
  EXPECT_FALSE(is_env_field_path("metadata.labels"));
  EXPECT_FALSE(is_env_field_path("metadata.labels['app"));
  EXPECT_TRUE(is_volume_field_path("metadata.labels"));
  EXPECT_TRUE(is_volume_field_path("metadata.annotations['a']"));
  EXPECT_TRUE(is_volume_field_path("metadata.uid"));
  // Accepted for environment variables, but a volume file takes metadata fields only.
  EXPECT_FALSE(is_volume_field_path("spec.nodeName"));
  EXPECT_FALSE(is_volume_field_path("status.podIP"));
  EXPECT_TRUE(is_resource_field_name("requests.ephemeral-storage"));
  EXPECT_FALSE(is_resource_field_name("limits.gpu"));
}

}  // namespace
}  // namespace td::spec
