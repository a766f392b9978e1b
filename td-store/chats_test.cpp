/*
 * Checks the provider kind's text form and, against a real database, the provider and chat
 * functions of the store. The fixture makes two tenants and two users, and its helpers run each
 * store call in a transaction of its own, throwing on a store error so that the tests see only
 * results. The chat tests follow a chat's life: opening and taking over, alone and in races, then
 * commits and their byte accounting, failed commits, paging, renaming, deletion and listing.
 * Expected byte counts are written as sums of the payload lengths.
 */
#include "td-store/chats.hpp"

#include <algorithm>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/record.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// -------------------------------------------------------------- provider kind

// A body field of this kind, read the way request bodies are.
struct KindBody {
  ProviderKind kind = ProviderKind::openai_compatible;
  static constexpr auto describe() {
    // Describes the single field to the record reader, which puts its name in front of the error
    // text checked below.
    return core::record<KindBody>("KindBody", {}, core::field("kind", &KindBody::kind));
  }
};

TEST(ProviderKindText, OnlyTheExactNamesRead) {
  for (auto [text, kind] : {std::pair{"openai-compatible", ProviderKind::openai_compatible},
                            std::pair{"anthropic", ProviderKind::anthropic}}) {
    auto body = core::from_json<KindBody>(boost::json::value{{"kind", text}});
    ASSERT_TRUE(body) << text;
    EXPECT_EQ(body->kind, kind);
    // The name must also survive the way back, from enum value to text.
    EXPECT_EQ(core::enum_text(kind), text);
  }
  // Near misses: wrong case, a cut-off name, an underscore for the hyphen, a leading space and the
  // empty string. Each has to fail instead of leaving the field at its default kind.
  for (const char* text :
       {"Anthropic", "OPENAI-COMPATIBLE", "openai", "openai_compatible", " anthropic", ""}) {
    auto body = core::from_json<KindBody>(boost::json::value{{"kind", text}});
    ASSERT_FALSE(body) << text;
    EXPECT_EQ(body.error().detail(),
              fmt::format("kind: unknown variant `{}`, expected `openai-compatible` or `anthropic`",
                          text));
  }
}

// ------------------------------------------------------------------ the store

class Chats : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store(10);
    tenant_ = make_tenant("acme");
    other_tenant_ = make_tenant("other");
    user_ = make_user("u1");
    user2_ = make_user("u2");
  }

  // A sealed value of the tenant, as the secrets layer stores it.
  Uuid sealed(const std::string& owner) {
    // Both key rows have the fixed id 1, so they are inserted only on the first call in a test;
    // later sealed values share them.
    if (!keyed_) {
      sql("INSERT INTO secret_key (id, fingerprint) VALUES (1, '\\x01')");
      sql("INSERT INTO tenant_key (tenant_id, id, kek_id, nonce, wrapped_key) "
          "VALUES ($1, 1, 1, '\\x00', '\\x00')",
          tenant_);
      keyed_ = true;
    }
    const Uuid id = Uuid::v7();
    sql("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
        "VALUES ($1, $2, $3, 1, '\\x00', '\\x00')",
        id, tenant_, owner);
    return id;
  }

  // An empty result means the opening was refused; a store error throws instead, so the two cannot
  // be confused in a test.
  std::optional<Chat> open(const Uuid& chat, const Uuid& user) {
    auto r = as_tenant([&](Tx& tx) { return open_chat(tx, tenant_, chat, user); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Reads without a lock and finds deleted chats too, which lets tests inspect the tombstone.
  Chat head(const Uuid& chat) {
    auto r = as_tenant([&](Tx& tx) { return select_chat(tx, tenant_, chat, false); });
    if (!r || !*r) throw std::runtime_error("chat not found");
    return **r;
  }

  // One commit as the assistant API writes it: lock the head, then append.
  void commit(const Uuid& chat, std::int64_t seq, std::string digest,
              std::vector<NewChatRow> rows) {
    // Lock and append share one transaction; in two, the lock would be gone before the rows are
    // written.
    auto r = as_tenant([&](Tx& tx) -> StoreResult<void> {
      auto h = select_chat(tx, tenant_, chat, true);
      if (!h) return store_fail(h.error());
      return append_chat_rows(tx, tenant_, chat, seq, digest, rows);
    });
    if (!r) throw std::runtime_error(r.error().message);
  }

  std::vector<ChatRow> rows_after(const Uuid& chat, std::int64_t seq, std::int32_t pos,
                                  std::int64_t limit = 100) {
    auto r =
        as_tenant([&](Tx& tx) { return select_chat_rows(tx, tenant_, chat, seq, pos, limit); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  Uuid other_tenant_, user_, user2_;
  bool keyed_ = false;
};

TEST_F(Chats, ProvidersAreReplacedAsAWholeAndGiveBackTheirKeys) {
  const Uuid key_a = sealed("llm/a"), key_b = sealed("llm/b");
  LlmProvider a{Uuid::v7(),
                "openai",
                ProviderKind::openai_compatible,
                "https://api.a.test/v1",
                key_a,
                boost::json::parse(R"(["m1","m2"])"),
                true};
  LlmProvider b{Uuid::v7(),
                "claude",
                ProviderKind::anthropic,
                "https://api.b.test",
                key_b,
                boost::json::parse(R"([{"id":"m3"}])"),
                false};
  LlmProvider c{Uuid::v7(),
                "local",
                ProviderKind::openai_compatible,
                "http://127.0.0.1:8000",
                std::nullopt,
                boost::json::parse("[]"),
                true};
  // Inserted in the order openai, claude, local, so the order checked below must come from the
  // query's sort by name.
  for (const auto* p : {&a, &b, &c}) {
    ASSERT_TRUE(as_tenant([&](Tx& tx) { return upsert_llm_provider(tx, tenant_, *p); }));
  }
  auto all = as_tenant([&](Tx& tx) { return select_llm_provider(tx, tenant_); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "claude");
  EXPECT_EQ((*all)[0].kind, ProviderKind::anthropic);
  EXPECT_EQ((*all)[0].api_key_id, key_b);
  EXPECT_FALSE((*all)[0].enabled);
  EXPECT_EQ((*all)[1].name, "local");
  EXPECT_FALSE((*all)[1].api_key_id);
  EXPECT_EQ((*all)[2].name, "openai");
  EXPECT_EQ((*all)[2].models, boost::json::parse(R"(["m1","m2"])"));

  // An upsert by id changes every column.
  a.name = "gpt";
  a.kind = ProviderKind::anthropic;
  a.base_url = "https://other.test";
  a.api_key_id.reset();
  a.models = boost::json::parse(R"(["m9"])");
  a.enabled = false;
  // The id is unchanged, so this takes the update branch of the upsert.
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return upsert_llm_provider(tx, tenant_, a); }));
  auto by_name = as_tenant([&](Tx& tx) { return select_llm_provider_by_name(tx, tenant_, "gpt"); });
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ((*by_name)->id, a.id);
  EXPECT_EQ((*by_name)->kind, ProviderKind::anthropic);
  EXPECT_EQ((*by_name)->base_url, "https://other.test");
  EXPECT_FALSE((*by_name)->api_key_id);
  EXPECT_EQ((*by_name)->models, boost::json::parse(R"(["m9"])"));
  EXPECT_FALSE((*by_name)->enabled);
  // The old name now finds nothing, which is a success holding an empty optional and not an error.
  auto old_name =
      as_tenant([&](Tx& tx) { return select_llm_provider_by_name(tx, tenant_, "openai"); });
  ASSERT_TRUE(old_name);
  EXPECT_FALSE(*old_name);

  // Names are unique within the tenant.
  LlmProvider dup{Uuid::v7(), "claude",     ProviderKind::anthropic,
                  "x",        std::nullopt, boost::json::parse("[]"),
                  true};
  // The id is new, so the upsert's conflict clause on id does not apply and the name clash
  // surfaces as a constraint error.
  auto refused = as_tenant([&](Tx& tx) { return upsert_llm_provider(tx, tenant_, dup); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "llm_provider_tenant_id_name_key");

  // Replacing the list with only C deletes A and B and hands back B's key
  // (A no longer has one).
  auto keys = as_tenant([&](Tx& tx) { return delete_other_llm_providers(tx, tenant_, {c.id}); });
  ASSERT_TRUE(keys);
  // Three providers minus the kept one leaves two deleted, but only one key id: null keys are
  // filtered out.
  EXPECT_EQ(*keys, std::vector<Uuid>{key_b});
  all = as_tenant([&](Tx& tx) { return select_llm_provider(tx, tenant_); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, c.id);
  // Other tenants' providers are out of reach.
  auto theirs = transact(*pool_, TxScope::tenant(other_tenant_),
                         [&](Tx& tx) { return select_llm_provider(tx, other_tenant_); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
}

TEST_F(Chats, OpeningRaisesTheWriterEpochOfTheOwnersLiveChat) {
  const Uuid id = Uuid::v7();
  auto first = open(id, user_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->writer_epoch, 1);
  EXPECT_EQ(first->owner_id, user_);
  EXPECT_EQ(first->title, "");
  EXPECT_EQ(first->last_seq, 0);
  EXPECT_EQ(first->stored_bytes, 0);
  // The insert now hits the existing row, so the take-over raises the epoch from 1 to 2.
  auto second = open(id, user_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->writer_epoch, 2);
  // now() is the transaction's start time, so equal times are allowed here.
  EXPECT_GE(second->updated_at, first->updated_at);

  // Another user's chat id gives nothing and changes nothing.
  EXPECT_FALSE(open(id, user2_));
  // The head is read again because an empty result alone would not show that the epoch stayed put.
  EXPECT_EQ(head(id).writer_epoch, 2);
  EXPECT_EQ(head(id).owner_id, user_);
  // So does another tenant's (the id is not theirs to see).
  auto foreign = transact(*pool_, TxScope::tenant(other_tenant_),
                          [&](Tx& tx) { return open_chat(tx, other_tenant_, id, user_); });
  // The id clashes with a row of the first tenant, yet this must be a success without a value and
  // not a unique violation.
  ASSERT_TRUE(foreign) << foreign.error().message;
  EXPECT_FALSE(*foreign);
  EXPECT_EQ(head(id).writer_epoch, 2);

  // A deleted chat cannot be opened again, and its id is not reused.
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return delete_chat(tx, tenant_, id); }));
  // The tombstone still occupies the id, so the insert does nothing, and the take-over skips
  // deleted chats.
  EXPECT_FALSE(open(id, user_));
  EXPECT_EQ(head(id).writer_epoch, 2);
}

TEST_F(Chats, ConcurrentOpeningsGetDistinctEpochs) {
  // Views released together, several times over: the first openings of a
  // new chat race each other for its creation.
  for (int round = 0; round < 5; ++round) {
    const Uuid id = Uuid::v7();
    std::vector<std::int64_t> epochs(8);
    // Counts all eight threads, so none starts its opening before the last one has arrived.
    std::latch start(static_cast<std::ptrdiff_t>(epochs.size()));
    std::vector<std::thread> views;
    for (std::size_t i = 0; i < epochs.size(); ++i) {
      views.emplace_back([&, i] {
        start.arrive_and_wait();
        auto c = as_tenant([&](Tx& tx) { return open_chat(tx, tenant_, id, user_); });
        if (!c) ADD_FAILURE() << c.error().message;
        // Each thread writes only its own element and the vector is read after the joins, so no
        // lock is needed. A failed or refused opening leaves -1, which sorts first and breaks the
        // sequence check.
        epochs[i] = c && *c ? (*c)->writer_epoch : -1;
      });
    }
    for (auto& v : views) v.join();
    std::sort(epochs.begin(), epochs.end());
    // One opening creates the chat with epoch 1 and the other seven take it over one at a time, so
    // the sorted epochs must be 1 to 8 without gaps or repeats.
    for (std::size_t i = 0; i < epochs.size(); ++i)
      EXPECT_EQ(epochs[i], static_cast<std::int64_t>(i + 1)) << "round " << round;
  }
}

TEST_F(Chats, ACommitThatLocksAfterANewOpeningSeesTheNewEpoch) {
  const Uuid id = Uuid::v7();
  ASSERT_TRUE(open(id, user_));
  // The opening of a second view holds the head until it commits.
  auto opening = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(opening);
  // The take-over's update keeps the row locked while this transaction stays open.
  auto second = open_chat(*opening, tenant_, id, user_);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->writer_epoch, 2);

  // Set by the writer thread and read only after its join. It stays empty if the read fails, which
  // fails the last check too.
  std::optional<std::int64_t> seen;
  std::thread writer([&] {
    auto r = as_tenant([&](Tx& tx) { return select_chat(tx, tenant_, id, true); });
    if (r && *r) seen = (*r)->writer_epoch;
  });
  // Committing before the writer is blocked on the row would let it read the new epoch without
  // ever waiting, and the test would prove nothing.
  wait_for_lock_waiter();
  ASSERT_TRUE(opening->commit());
  writer.join();
  // Having waited for the lock, the select returns the row as committed, with epoch 2 and not the
  // 1 that was current when it began.
  EXPECT_EQ(seen, 2);
}

TEST_F(Chats, CommitsKeepStoredBytesEqualToThePayloadsHeld) {
  const Uuid id = Uuid::v7();
  ASSERT_TRUE(open(id, user_));
  commit(id, 1, "d1",
         {{std::nullopt, false, R"({"m":"hi"})"}, {"status", false, R"({"s":"thinking"})"}});
  // The payloads are 10 and 16 bytes long.
  EXPECT_EQ(head(id).stored_bytes, 10 + 16);
  EXPECT_EQ(head(id).last_seq, 1);
  EXPECT_EQ(head(id).last_digest, "d1");

  // A replacing row for "status" frees the earlier status row's bytes.
  commit(id, 2, "d2",
         {{"status", true, R"({"s":"done"})"}, {std::nullopt, false, R"({"m":"ok"})"}});
  // From 26 bytes the replacing row frees 16 and adds 12, and the second row adds 10, giving 32.
  EXPECT_EQ(head(id).stored_bytes, 10 + 12 + 10);
  auto rows = rows_after(id, 0, 0);
  // The status row of commit 1 is gone, while the unkeyed row beside it stays. Positions restart
  // at 0 in each commit.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ChatRow{1, 0, std::nullopt, false, R"({"m":"hi"})"}));
  EXPECT_EQ(rows[1], (ChatRow{2, 0, "status", true, R"({"s":"done"})"}));
  EXPECT_EQ(rows[2], (ChatRow{2, 1, std::nullopt, false, R"({"m":"ok"})"}));

  // Multi-byte payloads count bytes, added and freed alike.
  const std::string wide = "{\"m\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}";  // é € 😀
  commit(id, 3, "d3", {{"w", false, wide}});
  // The frame takes 8 bytes and the three characters 2, 3 and 4, so 17 in all; counting characters
  // would give 11.
  EXPECT_EQ(head(id).stored_bytes, 32 + 17);
  commit(id, 4, "d4", {{"w", true, "{}"}});
  // Frees the same 17 bytes and adds 2. Freeing by characters would leave the total too high.
  EXPECT_EQ(head(id).stored_bytes, 32 + 2);

  // A commit without rows moves the sequence and digest only.
  commit(id, 5, "d5", {});
  EXPECT_EQ(head(id).stored_bytes, 34);
  EXPECT_EQ(head(id).last_seq, 5);
  EXPECT_EQ(head(id).last_digest, "d5");

  // Two replacing rows of one key in one commit keep the later one.
  commit(id, 6, "d6", {{"k", true, "aaaa"}, {"k", true, "bb"}});
  // The first row adds 4 bytes; the second frees those 4 and adds 2, so 34 becomes 36.
  EXPECT_EQ(head(id).stored_bytes, 36);
  auto sum = as_tenant([&](Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT coalesce(sum(octet_length(payload)), 0)::int8 FROM chat_row WHERE chat_id = $1",
        id);
  });
  ASSERT_TRUE(sum);
  // Compares the running total with the payloads really held, so drift in any of the six commits
  // would show.
  EXPECT_EQ(*sum, head(id).stored_bytes);

  // The tenant's total adds its chats.
  const Uuid other = Uuid::v7();
  ASSERT_TRUE(open(other, user2_));
  commit(other, 1, "x", {{std::nullopt, false, "12345"}});
  auto total = as_tenant([&](Tx& tx) { return sum_chat_bytes(tx, tenant_); });
  ASSERT_TRUE(total);
  // The chats belong to different users, as the total is per tenant and not per owner.
  EXPECT_EQ(*total, 36 + 5);
  auto none = transact(*pool_, TxScope::tenant(other_tenant_),
                       [&](Tx& tx) { return sum_chat_bytes(tx, other_tenant_); });
  ASSERT_TRUE(none);
  // No chats at all gives 0, not a null that fails to decode.
  EXPECT_EQ(*none, 0);
}

TEST_F(Chats, AFailingRowLeavesTheWholeCommitUnwritten) {
  const Uuid id = Uuid::v7();
  ASSERT_TRUE(open(id, user_));
  commit(id, 1, "d1", {{"k", false, "abc"}});
  // The first row has already deleted the old "k" row and inserted its own when the second fails
  // on its 513-character key. Only the rollback brings the old row back.
  auto r = as_tenant([&](Tx& tx) {
    return append_chat_rows(tx, tenant_, id, 2, "d2",
                            {{"k", true, "new"}, {std::string(513, 'x'), false, "long key"}});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().constraint, "chat_row_key_check");
  // A replacing row needs a key; without one the table's check refuses the insert.
  r = as_tenant([&](Tx& tx) {
    return append_chat_rows(tx, tenant_, id, 2, "d2", {{std::nullopt, true, "x"}});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().constraint, "chat_row_check");
  // Sequence, byte total and row count are those of commit 1, whose payload "abc" has 3 bytes.
  EXPECT_EQ(head(id).last_seq, 1);
  EXPECT_EQ(head(id).stored_bytes, 3);
  EXPECT_EQ(rows_after(id, 0, 0).size(), 1u);
  // 512 characters is still a key (multi-byte ones included).
  std::string longest;
  // Each character takes 2 bytes, so the key is 1024 bytes long but 512 characters, which shows
  // that the limit counts characters.
  for (int i = 0; i < 512; ++i) longest += "\xc3\xa9";
  // Number 2 is still free, since both failed commits left nothing behind.
  commit(id, 2, "d2", {{longest, false, "x"}});
  EXPECT_EQ(head(id).last_seq, 2);
}

TEST_F(Chats, TheLogIsPagedBySeqAndPos) {
  const Uuid id = Uuid::v7();
  ASSERT_TRUE(open(id, user_));
  // Each payload spells its own seq and pos, so the checks below read as positions in the log.
  commit(id, 1, "a", {{std::nullopt, false, "1.0"}});
  commit(id, 2, "b", {{std::nullopt, false, "2.0"}, {std::nullopt, false, "2.1"}});
  commit(
      id, 3, "c",
      {{std::nullopt, false, "3.0"}, {std::nullopt, false, "3.1"}, {std::nullopt, false, "3.2"}});
  commit(id, 4, "d", {{std::nullopt, false, "4.0"}});
  // Starts in the middle of commit 3: the page holds its last row and runs on into commit 4.
  auto page = rows_after(id, 3, 1, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].payload, "3.2");
  EXPECT_EQ(page[1].payload, "4.0");
  // The first commit is number 1, so (0, 0) lies before every row.
  page = rows_after(id, 0, 0, 3);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].payload, "1.0");
  EXPECT_EQ(page[2].payload, "2.1");
  // The last row of a page serves as the cursor of the next: after (2, 1) comes (3, 0), with
  // nothing repeated or skipped.
  page = rows_after(id, page.back().seq, page.back().pos, 3);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].payload, "3.0");
  // (4, 0) is the last row itself, and the comparison excludes it.
  EXPECT_TRUE(rows_after(id, 4, 0).empty());
}

TEST_F(Chats, RenamingDeletingAndListing) {
  std::vector<Uuid> ids;
  // Each opening has its own transaction, so the chats are updated in the order of the list.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Uuid::v7());
    ASSERT_TRUE(open(ids.back(), user_));
  }
  const Uuid theirs = Uuid::v7();
  ASSERT_TRUE(open(theirs, user2_));
  // Recency: renaming ids[1] makes it the newest.
  auto renamed = as_tenant([&](Tx& tx) { return update_chat_title(tx, tenant_, ids[1], "Plans"); });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, 1);
  EXPECT_EQ(head(ids[1]).title, "Plans");

  // Gives the chat a row and 3 bytes, so that the deletion has something to clear.
  commit(ids[3], 1, "d", {{std::nullopt, false, "abc"}});
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return delete_chat(tx, tenant_, ids[3]); }));
  auto deleted = head(ids[3]);
  ASSERT_TRUE(deleted.deleted_at);
  EXPECT_EQ(deleted.stored_bytes, 0);
  EXPECT_TRUE(rows_after(ids[3], 0, 0).empty());
  // Deleting again keeps the first time; renaming a deleted chat changes nothing.
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return delete_chat(tx, tenant_, ids[3]); }));
  // An equal time shows that the second deletion did not stamp the head again.
  EXPECT_EQ(head(ids[3]).deleted_at, deleted.deleted_at);
  renamed = as_tenant([&](Tx& tx) { return update_chat_title(tx, tenant_, ids[3], "x"); });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, 0);
  renamed = as_tenant([&](Tx& tx) { return update_chat_title(tx, tenant_, Uuid::v7(), "x"); });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, 0);

  // The user's live chats, newest first, two per page.
  std::vector<Uuid> listed;
  std::optional<ChatCursor> cursor;
  // Four live chats at two per page give two full pages and then an empty one, which ends the
  // loop. The cursor is taken only from a full page, so back() has a row to return.
  for (;;) {
    auto page = as_tenant([&](Tx& tx) { return list_chats(tx, tenant_, user_, cursor, 2); });
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& c : *page) listed.push_back(c.id);
    if (page->size() < 2) break;
    cursor = ChatCursor{page->back().updated_at, page->back().id};
  }
  // ids[1] leads because of its rename, ids[3] is deleted, and the rest follow from the latest
  // opening to the first. The other user's chat does not appear.
  EXPECT_EQ(listed, (std::vector<Uuid>{ids[1], ids[4], ids[2], ids[0]}));

  // Asking for the lock on an unknown id gives an empty result, not an error.
  auto unknown = as_tenant([&](Tx& tx) { return select_chat(tx, tenant_, Uuid::v7(), true); });
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace td::store
