/*
 * Checks that the cache separates tenants and that reaching either bound empties it before the
 * newest artifact goes in. The helpers build artifacts of a chosen size and hashes that differ by
 * a number.
 */
#include "td-api/agent/artifact_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace td::api::agent {
namespace {

std::shared_ptr<const CachedArtifact> artifact(std::size_t bytes) {
  return std::make_shared<const CachedArtifact>(CachedArtifact{std::string(bytes, 'x'), {}});
}

// The number fills the two lowest bytes, so hashes differ up to 65535: 4105 gives 9 and 16.
core::Bytes hash_of(unsigned n) {
  core::Bytes hash(32, 0);
  hash[0] = static_cast<std::uint8_t>(n);
  hash[1] = static_cast<std::uint8_t>(n >> 8);
  return hash;
}

TEST(ArtifactCache, AnArtifactIsFoundOnlyWithinItsTenant) {
  ArtifactCache cache;
  const auto tenant = core::Uuid::v7();
  const auto other = core::Uuid::v7();
  cache.insert(tenant, hash_of(1), artifact(10));
  ASSERT_NE(cache.find(tenant, hash_of(1)), nullptr);
  EXPECT_EQ(cache.find(tenant, hash_of(1))->content.size(), 10u);
  EXPECT_EQ(cache.find(other, hash_of(1)), nullptr);
  EXPECT_EQ(cache.find(tenant, hash_of(2)), nullptr);
}

TEST(ArtifactCache, StaysWithinItsEntryAndByteBounds) {
  ArtifactCache cache;
  const auto tenant = core::Uuid::v7();
  // The 4097th insertion finds 4096 entries and empties the map, so 10 of the 4106 remain.
  for (unsigned i = 0; i < ArtifactCache::max_entries + 10; ++i)
    cache.insert(tenant, hash_of(i), artifact(1));
  EXPECT_LE(cache.size(), ArtifactCache::max_entries);
  // The newest is always kept.
  EXPECT_NE(cache.find(tenant, hash_of(ArtifactCache::max_entries + 9)), nullptr);

  cache.clear();
  // Two such artifacts exceed max_bytes by two bytes, so the second insertion drops the first.
  const std::size_t half = ArtifactCache::max_bytes / 2 + 1;
  cache.insert(tenant, hash_of(1), artifact(half));
  cache.insert(tenant, hash_of(2), artifact(half));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(tenant, hash_of(1)), nullptr);
  EXPECT_NE(cache.find(tenant, hash_of(2)), nullptr);
}

}  // namespace
}  // namespace td::api::agent
