/*
 * Checks the zstd codec on its own first, then the artifact queries against a test database. The
 * codec tests cover empty, multi-step, concatenated, broken and very large input. The database
 * tests each work in a transaction from tx(), and commit only where a later transaction has to see
 * the result. Ages are produced by moving last_used_at back in SQL, so no test has to wait.
 */
#include "td-store/artifacts.hpp"

#include <zstd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "td-store/spec.hpp"
#include "testing/store_spec.hpp"

namespace td::store {
namespace {

using td::testing::ok;

// Turns text into the byte type that the codec returns, so that results can be compared directly.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes hash_of(std::string_view text) { return digest_bytes(core::sha256(text)); }

// A frame written by the streaming compressor without a pledged size, so
// its header declares no content size.
Bytes frame_without_size(std::string_view text) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // The 64 extra bytes leave slack beyond the worst-case bound, so the output buffer does not fill
  // up before the frame is finished.
  Bytes out(ZSTD_compressBound(text.size()) + 64);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t left;
  do {
    // ZSTD_e_end asks for the frame to be finished, and the return value is what remains to be
    // flushed. Zero ends the loop, and an error code has to end it too, since it is also non-zero.
    left = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(ctx);
  // The output position is the number of bytes written, and the unused tail would otherwise follow
  // the frame as stray input.
  out.resize(o.pos);
  return out;
}

TEST(ZstdContent, RoundTripsAndConcatenatesFrames) {
  // The 300000 bytes exceed one 128 KiB output step, so this case takes the decoder through
  // several passes. The empty text checks that a frame without content decodes to nothing.
  for (std::string text : {std::string(), std::string("hello"), std::string(300000, 'x')}) {
    auto frame = compress_zstd_content(text);
    ASSERT_TRUE(frame) << frame.error();
    // The declared size is part of what compress_zstd_content promises, and the decoder uses it
    // for its reservation.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), text.size());
    auto back = decompress_zstd_content(*frame);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes(text));
  }
  auto a = *compress_zstd_content("first,");
  auto b = frame_without_size("second");
  // Appending the second frame directly behind the first makes the decoder continue after a frame
  // end with input left.
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(decompress_zstd_content(a), bytes("first,second"));
  // No bytes at all is not a frame, yet it decodes to empty output through the early return.
  EXPECT_EQ(decompress_zstd_content(Bytes()), Bytes());
}

TEST(ZstdContent, RefusesBrokenInput) {
  auto frame = *compress_zstd_content(std::string(5000, 'y') + "tail");
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  // Dropping three bytes leaves a valid start, so the decoder reports no error itself. It consumes
  // all the input, still expects more, and has room left in its step, which is the case the loop
  // turns into its own message.
  Bytes truncated(frame.begin(), frame.end() - 3);
  std::vector<Case> cases = {
      {"not zstd", bytes("plain text, not a frame"), "Unknown frame descriptor"},
      {"truncated", truncated, "incomplete zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress_zstd_content(c.input);
    ASSERT_FALSE(r);
    // The exact text is compared because callers pass it on in their own error messages.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ZstdContent, LargeContentIsProducedInFull) {
  // Only the reservation from a declared size is bounded, never the output:
  // a frame declaring 100 MiB, and frames without a declared size beyond
  // the reservation bound, decode to their whole content.
  const std::string big(100u << 20, '\0');
  auto big_frame = compress_zstd_content(big);
  ASSERT_TRUE(big_frame) << big_frame.error();
  EXPECT_EQ(ZSTD_getFrameContentSize(big_frame->data(), big_frame->size()), big.size());
  auto back = decompress_zstd_content(*big_frame);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), big.size());
  // Checks each byte in place instead of building a second 100 MiB buffer to compare with.
  EXPECT_TRUE(std::all_of(back->begin(), back->end(), [](std::uint8_t b) { return b == 0; }));

  // One byte more than the limit, 33554433 in all, so the last byte lies beyond what may be
  // reserved up front. The different final character shows that the end was not lost.
  const std::string over = std::string(zstd_reserve_limit, 'z') + "!";
  auto undeclared = decompress_zstd_content(frame_without_size(over));
  ASSERT_TRUE(undeclared) << undeclared.error();
  EXPECT_EQ(*undeclared, bytes(over));
}

class Artifacts : public td::testing::StoreTenantTest {
 protected:
  // Counts without a tenant condition, so it covers all the artifact rows this transaction can
  // see.
  std::int64_t rows(Tx& t) {
    return ok(t.query_value<std::int64_t>("SELECT count(*) FROM artifact"));
  }
  Timestamp last_used(Tx& t, const core::Sha256Digest& h) {
    return ok(t.query_value<Timestamp>("SELECT last_used_at FROM artifact WHERE hash = $1",
                                       digest_bytes(h)));
  }
};

TEST_F(Artifacts, StoredOncePerTextWithItsFirstValues) {
  auto t = tx();
  const std::string text = "# rendered\n[agent]\n";
  // The duplicate and the unsorted order are deliberate: the row must keep the list as given,
  // while load_artifact_secret_refs returns it sorted and without duplicates.
  auto h = ok(insert_artifact(t, tenant_, core::AgentKind::telegraf, text, {"b", "a", "b"}));
  EXPECT_EQ(digest_bytes(h), hash_of(text));
  // Only tenant and hash decide the conflict, so another kind and other references still meet the
  // stored row and must not change it.
  auto again = ok(insert_artifact(t, tenant_, core::AgentKind::vector, text, {"c"}));
  EXPECT_EQ(again, h);
  EXPECT_EQ(rows(t), 1);

  auto rec = ok(fetch_artifact(t, tenant_, digest_bytes(h)));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->hash, digest_bytes(h));
  EXPECT_EQ(rec->agent_kind, core::AgentKind::telegraf);
  EXPECT_EQ(rec->content, bytes(text));
  EXPECT_EQ(rec->secret_refs, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(ok(load_artifact_secret_refs(t, tenant_, digest_bytes(h))),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(ok(t.query_value<std::int32_t>("SELECT size FROM artifact")),
            static_cast<std::int32_t>(text.size()));
  // The column holds a zstd frame, not the text.
  auto stored = ok(t.query_value<Bytes>("SELECT content FROM artifact"));
  // Decoding the raw column checks the stored format without going through fetch_artifact.
  EXPECT_EQ(decompress_zstd_content(stored), bytes(text));
  EXPECT_NE(stored, bytes(text));

  auto unknown = hash_of("never");
  EXPECT_FALSE(ok(fetch_artifact(t, tenant_, unknown)));
  EXPECT_FALSE(ok(artifact_exists(t, tenant_, unknown)));
  EXPECT_TRUE(ok(artifact_exists(t, tenant_, digest_bytes(h))));
  EXPECT_TRUE(ok(load_artifact_secret_refs(t, tenant_, unknown)).empty());
}

TEST_F(Artifacts, EmptyTextIsAnArtifact) {
  auto t = tx();
  // Empty text has a hash and a zstd frame like any other, so it must not be mistaken for a
  // missing artifact.
  auto h = ok(insert_artifact(t, tenant_, core::AgentKind::alloy, "", {}));
  EXPECT_EQ(digest_bytes(h), hash_of(""));
  EXPECT_EQ(ok(t.query_value<std::int32_t>("SELECT size FROM artifact")), 0);
  auto rec = ok(fetch_artifact(t, tenant_, digest_bytes(h)));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->content.empty());
  EXPECT_TRUE(rec->secret_refs.empty());
}

TEST_F(Artifacts, LastUseMovesAtMostHourly) {
  core::Sha256Digest h;
  Timestamp first;
  {
    // Each step has its own transaction because now() in PostgreSQL stays fixed within one. In a
    // single transaction a refreshed time would equal the old one and the test could not tell them
    // apart.
    auto t = tx();
    h = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "cfg", {}));
    first = last_used(t, h);
    ok(t.commit());
  }
  {
    auto t = tx();
    ok(insert_artifact(t, tenant_, core::AgentKind::vector, "cfg", {}));
    // Equality shows that the repeated insert, made less than an hour after the first, did not
    // write.
    EXPECT_EQ(last_used(t, h), first);
    // 61 minutes is just past the one-hour limit, so the next insert has to move the time forward.
    ok(t.execute("UPDATE artifact SET last_used_at = now() - interval '61 minutes'"));
    ok(t.commit());
  }
  auto t = tx();
  auto before = last_used(t, h);
  ok(insert_artifact(t, tenant_, core::AgentKind::vector, "cfg", {}));
  EXPECT_GT(last_used(t, h), before);
  // The new time is the start of the third transaction, which is not before that of the first.
  EXPECT_GE(last_used(t, h), first);
}

TEST_F(Artifacts, UndecodableContentIsAnInternalError) {
  auto t = tx();
  auto h = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "cfg", {}));
  // Replaces the frame with bytes that do not begin like a zstd frame. The query itself still
  // succeeds, so the error must come from the decompression in fetch_artifact.
  ok(t.execute("UPDATE artifact SET content = '\\x0102030405'::bytea"));
  auto r = fetch_artifact(t, tenant_, digest_bytes(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Internal);
  EXPECT_EQ(r.error().message, "artifact: Unknown frame descriptor");
}

TEST_F(Artifacts, TextBeyondTheReservationBoundIsStoredAndReadBack) {
  auto t = tx();
  // Carries the case beyond the reservation limit through the database as well, including the size
  // column, which holds the length of the text and not of the frame.
  const std::string text = std::string(zstd_reserve_limit, 'a') + "b";
  auto h = ok(insert_artifact(t, tenant_, core::AgentKind::vector, text, {}));
  EXPECT_EQ(ok(t.query_value<std::int32_t>("SELECT size FROM artifact")),
            static_cast<std::int32_t>(text.size()));
  auto found = ok(fetch_artifact(t, tenant_, digest_bytes(h)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, bytes(text));
}

TEST_F(Artifacts, RetentionKeepsReferencedAndRecentArtifacts) {
  auto t = tx();
  auto served = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "served", {}));
  auto impact = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "impact before", {}));
  auto action = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "action", {}));
  auto orphan = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "orphan", {}));
  auto recent = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "recent", {}));
  auto validated = ok(insert_artifact(t, tenant_, core::AgentKind::vector, "validated", {}));
  // Ages all the artifacts but one by 10 days, so that age alone protects "recent" and references
  // alone protect the others.
  ok(t.execute("UPDATE artifact SET last_used_at = now() - interval '10 days' WHERE hash <> $1",
               digest_bytes(recent)));

  auto agent = create_agent(t, tenant_);
  // Only served_artifact is set. The agent's desired and applied columns stay out of it, so this
  // one reference has to be enough.
  ok(t.execute("UPDATE agent_instance SET served_artifact = $2 WHERE id = $1", agent,
               digest_bytes(served)));
  ok(
      t.execute("INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, artifact) "
                "VALUES ($1, $2, $3, 'POLICY_CHANGE', $4)",
                Uuid::v7(), tenant_, agent, digest_bytes(action)));
  // A validation result is no reason to keep an artifact, so this row must not save "validated"
  // from deletion.
  ok(t.execute(
      "INSERT INTO artifact_validation (tenant_id, artifact_hash, agent_version, level, ok, "
      "validator) VALUES ($1, $2, '1.0', 'schema', true, 'v')",
      tenant_, digest_bytes(validated)));
  auto author = create_user("a");
  auto cs = Uuid::v7();
  ok(t.execute(
      "INSERT INTO change_set (id, tenant_id, number, title, author_id, base_revision_id, digest) "
      "VALUES ($1, $2, 1, 't', $3, 1, '\\x00'::bytea)",
      cs, tenant_, author));
  // Only before_artifact is filled, which tests that one side of a change set's impact is enough
  // to keep an artifact.
  ok(
      t.execute("INSERT INTO change_set_impact (tenant_id, change_set_id, agent_instance_id, "
                "before_artifact) VALUES ($1, $2, $3, $4)",
                tenant_, cs, agent, digest_bytes(impact)));

  // Only "orphan" and "validated" are old and unreferenced; a younger age
  // limit than their last use keeps them.
  EXPECT_EQ(ok(delete_unreferenced_artifacts(t, tenant_, 30)), 0);
  EXPECT_EQ(ok(delete_unreferenced_artifacts(t, tenant_, 7)), 2);
  for (auto h : {served, impact, action, recent})
    EXPECT_TRUE(ok(artifact_exists(t, tenant_, digest_bytes(h))));
  for (auto h : {orphan, validated}) EXPECT_FALSE(ok(artifact_exists(t, tenant_, digest_bytes(h))));
  // Validation results go with their artifact.
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM artifact_validation")), 0);
}

}  // namespace
}  // namespace td::store
