/*
 * Tests the audit chains and sinks at two levels: the JSON form and link hash as pure functions,
 * and the appends, listings and cursors against a real PostgreSQL schema. The AuditStore fixture
 * seeds two tenants with their counters; its helpers read a chain back through the export form and
 * recompute the links, so tests of both chains share one check. Tests usually write in one
 * transaction, end it, and look at the result from a fresh one. Those on locking keep a
 * transaction open on purpose while a second session runs, so the place of commit, rollback and
 * scope ends matters.
 */
#include "td-store/audit.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "td-store/spec.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;

// The two tenants that SetUp creates. Tests write mostly to a; b is the other session that must
// not see a's rows.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// For literals only: the parse result is dereferenced unchecked, so the text must be valid. The
// same holds for ip below.
Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

InetAddress ip(std::string_view text) { return *InetAddress::parse(text); }

std::string hex(const core::Sha256Digest& d) { return core::hex_encode(d); }

// Leaves each optional field unset, so the form shows them as null and details as an empty object.
// Its null actor_id also tells it apart from the second event, which has "alice".
NewAuditEvent first_vector_event() {
  auto e = default_audit_event();
  e.actor_kind = "system";
  e.action = "rollout.create";
  e.object_kind = "rollout";
  e.object_id = "42";
  return e;
}

// The counterpart with actor, request id, address and details filled in; only on_behalf_of stays
// null.
NewAuditEvent second_vector_event() {
  auto e = default_audit_event();
  e.actor_kind = "user";
  e.actor_id = "alice";
  e.action = "pin.delete";
  e.object_kind = "pin";
  e.object_id = "7";
  e.request_id = "r-1";
  e.source_ip = ip("192.0.2.7");
  e.details = boost::json::object{{"reason", "done"}};
  return e;
}

// The expected texts, sizes and digests are literals on purpose. Taking them anew from
// build_audit_event_json after a change would compare the code with itself and hide that the
// hashed bytes have moved.
TEST(AuditChainForm, ReproducesBothTestVectors) {
  // Half a second is written .5 here and must come out as .500000, since the hashed form has a
  // fixed six-digit fraction.
  auto first = build_audit_event_json(first_vector_event(), 1, at("2025-01-02T03:04:05.5Z"));
  EXPECT_EQ(
      first,
      R"({"seq":1,"ts":"2025-01-02T03:04:05.500000Z","actor_kind":"system","actor_id":null,)"
      R"("on_behalf_of":null,"action":"rollout.create","object_kind":"rollout","object_id":"42",)"
      R"("request_id":null,"source_ip":null,"details":{}})");
  EXPECT_EQ(first.size(), 217u);
  // A first link has no predecessor, so the previous hash is an empty span; it still adds its
  // eight length bytes to the hashed message.
  auto first_hash = audit_link_hash({}, first);
  EXPECT_EQ(hex(first_hash), "01f3e2f135b7dc5e7df8162323218b038039e3464d7f14b5a7d347d17b556ed7");

  auto second = build_audit_event_json(second_vector_event(), 2, at("2025-01-02T03:04:06Z"));
  EXPECT_EQ(second,
            R"({"seq":2,"ts":"2025-01-02T03:04:06.000000Z","actor_kind":"user","actor_id":"alice",)"
            R"("on_behalf_of":null,"action":"pin.delete","object_kind":"pin","object_id":"7",)"
            R"("request_id":"r-1","source_ip":"192.0.2.7","details":{"reason":"done"}})");
  EXPECT_EQ(second.size(), 232u);
  // Chains onto the digest computed above, so this value depends on the bytes of both events.
  EXPECT_EQ(hex(audit_link_hash(first_hash, second)),
            "c7554f74946e1cfdbceff605c082d63d7175870821be33bdf1c1172ac636b381");
}

// Rebuilds the hashed message by hand: 8 bytes for length 0, 8 bytes for length 3, then "abc", 19
// bytes in all. The length in front of each piece keeps the border between hash and text
// unambiguous.
TEST(AuditChainForm, DigestPrefixesEveryPieceWithItsLength) {
  // First link: eight zero bytes, then the length and the text.
  std::string message(8, '\0');
  // The explicit size 8 is needed because a string built from the bare literal would end at its
  // first zero byte.
  message += std::string("\0\0\0\0\0\0\0\3", 8) + "abc";
  EXPECT_EQ(audit_link_hash({}, "abc"), core::sha256(message));
  // With no pieces there are no prefixes either, so the digest is that of the empty message,
  // unlike a single empty piece, which would add eight zero bytes.
  std::array<std::string_view, 0> none{};
  EXPECT_EQ(digest_length_prefixed(none), core::sha256(std::string_view()));
}

// Covers the spots where two JSON writers could differ: letter case of uuids, escapes, number
// texts, the address prefix and fraction digits.
TEST(AuditChainForm, FieldsAndDetailsOrderShapeTheBytes) {
  auto e = default_audit_event();
  e.actor_kind = "mcp";
  // Given in upper case and expected in lower case, because the form is built from the parsed id
  // and not from the text it came as.
  e.on_behalf_of = *Uuid::parse("0190C0DE-0000-7000-8000-0000000000FF");
  e.source_ip = ip("2001:db8::7/64");  // the prefix is not part of the address
  e.object_id = "a\"b\\c\x01\t/é";
  // 1 and 1.0 must keep their different texts, and b must stay ahead of a: nothing is sorted.
  e.details = boost::json::object{{"b", 1}, {"a", 1.0}, {"n", nullptr}};
  // Nine fraction digits are cut to six, not rounded: .123456789 gives .123456, where rounding
  // would give .123457.
  auto json = build_audit_event_json(e, 9, at("2025-01-02T03:04:05.123456789Z"));
  EXPECT_EQ(json,
            R"({"seq":9,"ts":"2025-01-02T03:04:05.123456Z","actor_kind":"mcp","actor_id":null,)"
            R"("on_behalf_of":"0190c0de-0000-7000-8000-0000000000ff","action":"","object_kind":"",)"
            R"("object_id":"a\"b\\c\u0001\t/é","request_id":null,"source_ip":"2001:db8::7",)"
            R"("details":{"b":1,"a":1.0,"n":null}})");
  auto swapped = e;
  swapped.details = boost::json::object{{"a", 1.0}, {"b", 1}, {"n", nullptr}};
  Timestamp ts = at("2025-01-02T03:04:05Z");
  // Number and time are the same on both sides, so only the order of a and b can make the digests
  // differ.
  EXPECT_NE(audit_link_hash({}, build_audit_event_json(e, 1, ts)),
            audit_link_hash({}, build_audit_event_json(swapped, 1, ts)));
}

TEST(AuditChainForm, AddressesInTheirUsualTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::c000:201", "::c000:201"},  // IPv4-compatible: no dotted quad
      {"fe80:0:0:1:0:0:0:0", "fe80:0:0:1::"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_ip_address(ip(in)), out) << in;
}

// ---------------------------------------------------------------------------

class AuditStore : public testing::StoreTest {
 protected:
  // Commits the tenants and counters before a test begins, since the tests work in other
  // transactions and sessions that could not see uncommitted rows.
  void SetUp() override {
    open_store();
    auto tx = begin_platform_tx(*pool_);
    ASSERT_TRUE(tx) << tx.error().message;
    for (const auto& [id, slug] : {std::pair{tenant_a, "a"}, std::pair{tenant_b, "b"}}) {
      ASSERT_TRUE(
          tx->execute("INSERT INTO tenant (id, slug, display_name, shard) "
                      "VALUES ($1, $2, $2, 0)",
                      id, slug));
      // One row per counter name. The audit counter has to exist before an append, which fails
      // without it; starting at 0 makes the first event number 1.
      ASSERT_TRUE(
          tx->execute("INSERT INTO tenant_counter (tenant_id, name, value) "
                      "SELECT $1, n, 0 FROM unnest(ARRAY['revision', 'change_set', "
                      "'rollout', 'audit']) AS n",
                      id));
    }
    ASSERT_TRUE(tx->commit());
  }

  // Appends the second test-vector event to tenant a in a session of its
  // own, once that session waits for a lock (or got through anyway).
  std::future<StoreResult<void>> append_second_when_blocked() {
    // Needs launch::async: a deferred task would start only in get(), so no second session would
    // be waiting for the lock. The task commits its own transaction, and the future carries the
    // first error of append or commit.
    auto done = std::async(std::launch::async, [this] {
      auto tx = tenant(tenant_a);
      auto r = append_audit_event(tx, tenant_a, second_vector_event());
      if (!r) return r;
      return tx.commit();
    });
    // Returns to the caller while the other session is still blocked, so the caller can then
    // commit or roll back its own transaction. The zero wait only polls whether the task has
    // already ended, for the case that it never had to wait.
    wait_for_lock_waiter([&] { return done.wait_for(0s) == std::future_status::ready; });
    return done;
  }

  // Starts after 0, so from the first event, in ascending order. The limit of 500 must stay above
  // what a test commits to one chain. A failed read is recorded and gives an empty list.
  std::vector<AuditRow> all_events(const Uuid& tenant_id) {
    auto tx = tenant(tenant_id);
    auto rows = read_audit_export_batch(tx, tenant_id, 0, 500);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<AuditRow>{};
  }

  // What an outside reader does with the export: recompute every link.
  static void expect_chain_verifies(const std::vector<AuditRow>& rows) {
    // Empty before the first row, as for a first link, so the rows must begin at the start of
    // their chain. The ASSERTs below leave only this helper, not the calling test.
    Bytes prev;
    for (const auto& row : rows) {
      auto json = audit_row_to_json(row);
      const auto& o = json.as_object();
      ASSERT_TRUE(o.at("hashed_form").is_string()) << row.seq;
      // The decoded bytes are hashed as they are. Parsing and writing the JSON again could change
      // bytes and with them the digest.
      auto form = core::base64_decode(o.at("hashed_form").as_string());
      ASSERT_TRUE(form);
      std::string_view text(reinterpret_cast<const char*>(form->data()), form->size());
      // A null prev_hash is allowed on the first row and nowhere else.
      EXPECT_EQ(o.at("prev_hash").is_null(), prev.empty());
      // Uses the hash carried over from the row before, not the row's own prev_hash, so a missing
      // or swapped row shows up here.
      EXPECT_EQ(hex(audit_link_hash(prev, text)), o.at("hash").as_string()) << row.seq;
      auto parsed = core::read_json(text);
      ASSERT_TRUE(parsed);
      // Ties the number inside the hashed text to the stored column, which the link hash alone
      // does not cover.
      EXPECT_EQ(parsed->as_object().at("seq").to_number<std::int64_t>(), row.seq);
      prev = row.hash;
    }
  }
};

// Three appends in one transaction show that each append sees the uncommitted event before it. The
// inner block ends that transaction before the chain is read back in another.
TEST_F(AuditStore, AppendsChainAndExportsWhatAReaderNeedsToVerify) {
  {
    auto tx = tenant(tenant_a);
    auto head = read_audit_head_seq(tx, tenant_a);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, 0);
    ASSERT_TRUE(append_audit_event(tx, tenant_a, first_vector_event()));
    ASSERT_TRUE(append_audit_event(tx, tenant_a, second_vector_event()));
    auto e = first_vector_event();
    // An IPv6 address without a prefix, and details with a nested array and unsorted names, for
    // the checks of the export form below.
    e.source_ip = ip("2001:db8::1");
    e.details = boost::json::object{{"z", 1}, {"a", boost::json::array{1.5, "x"}}};
    ASSERT_TRUE(append_audit_event(tx, tenant_a, e));
    ASSERT_TRUE(tx.commit());
  }
  auto rows = all_events(tenant_a);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_FALSE(rows[0].prev_hash.has_value());
  EXPECT_EQ(rows[1].prev_hash, rows[0].hash);
  EXPECT_EQ(rows[2].prev_hash, rows[1].hash);
  expect_chain_verifies(rows);

  // The stored form is the hashed form built from the stored instant.
  auto hashed = std::string(rows[1].hashed_form->begin(), rows[1].hashed_form->end());
  // Building the form again from the stored ts gives the same bytes only if the instant that was
  // hashed is exactly the one the row returns.
  EXPECT_EQ(hashed, build_audit_event_json(second_vector_event(), 2, rows[1].ts));

  // The export form: the twelve members, then what verification needs.
  auto json = audit_row_to_json(rows[1]);
  std::string text;
  write_audit_row_json(text, rows[1]);
  // The value builder and the direct text writer are separate functions and must agree to the
  // byte.
  EXPECT_EQ(text, core::to_json_text(json));
  std::vector<std::string> keys;
  for (const auto& m : json.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"seq", "ts", "actor_kind", "actor_id", "on_behalf_of",
                                      "action", "object_kind", "object_id", "request_id",
                                      "source_ip", "details", "hash", "prev_hash", "hashed_form"}));
  // The export shows the address with its prefix, whereas the hashed form of the same event holds
  // the bare 192.0.2.7.
  EXPECT_EQ(json.at("source_ip"), "192.0.2.7/32");
  EXPECT_EQ(rows[2].source_ip->prefix, 128);
  EXPECT_EQ(audit_row_to_json(rows[2]).at("source_ip"), "2001:db8::1/128");
  EXPECT_EQ(json.at("details"), (boost::json::object{{"reason", "done"}}));

  auto tx = tenant(tenant_a);
  EXPECT_EQ(*read_audit_head_seq(tx, tenant_a), 3);
}

// The export drops a zero fraction and shortens others, so its ts differs from the six-digit one
// in the hashed form: 03:04:06Z against 03:04:06.000000Z. A reader must hash hashed_form, not text
// put together from the exported members.
TEST(AuditRowJson, WritesTimesWithoutZeroFraction) {
  AuditRow row;
  row.seq = 4;
  row.ts = at("2025-01-02T03:04:06Z");
  row.actor_kind = "system";
  row.details = boost::json::object();
  // 32 bytes of 0xab must come out as 64 hex digits, "ab" 32 times.
  row.hash = Bytes(32, 0xab);
  EXPECT_EQ(audit_row_to_json(row).at("ts"), "2025-01-02T03:04:06Z");
  row.ts = at("2025-01-02T03:04:05.5Z");
  EXPECT_EQ(audit_row_to_json(row).at("ts"), "2025-01-02T03:04:05.5Z");
  std::string expected_hash;
  for (int i = 0; i < 32; ++i) expected_hash += "ab";
  EXPECT_EQ(audit_row_to_json(row).at("hash"), boost::json::value(expected_hash));
  EXPECT_TRUE(audit_row_to_json(row).at("hashed_form").is_null());
}

// The number is taken from the counter before the insert is refused. The transaction ends
// uncommitted with the block, which undoes that step, so a fresh one reads 0 and the chain gets no
// gap.
TEST_F(AuditStore, EmptyActorKindIsRefusedAndRollsBackTheNumber) {
  {
    auto tx = tenant(tenant_a);
    auto r = append_audit_event(tx, tenant_a, default_audit_event());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "audit_event_actor_kind_check");
  }
  auto tx = tenant(tenant_a);
  EXPECT_EQ(*read_audit_head_seq(tx, tenant_a), 0);
}

// An append does not create the counter row it needs; it reports an error. The deletion is
// committed first so that the tenant's session sees it.
TEST_F(AuditStore, MissingCounterFailsWithNothingStored) {
  {
    auto tx = platform();
    ASSERT_TRUE(
        tx.execute("DELETE FROM tenant_counter WHERE tenant_id = $1 AND name = 'audit'", tenant_b));
    ASSERT_TRUE(tx.commit());
  }
  auto tx = tenant(tenant_b);
  EXPECT_FALSE(append_audit_event(tx, tenant_b, first_vector_event()));
}

// The first transaction holds the counter's row lock, so the second append has to wait for it.
// After the commit the second must see number 1 as taken and take 2, with the first event's hash
// as its previous one.
TEST_F(AuditStore, ConcurrentAppendWaitsAndChainsOntoTheCommittedEvent) {
  auto first = tenant(tenant_a);
  ASSERT_TRUE(append_audit_event(first, tenant_a, first_vector_event()));

  // Has to come before the commit; otherwise the lock would be free and nothing would be tested
  // about waiting.
  auto second_done = append_second_when_blocked();
  ASSERT_TRUE(first.commit());
  ASSERT_TRUE(second_done.get());
  auto rows = all_events(tenant_a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].seq, 2);
  EXPECT_EQ(rows[1].prev_hash, rows[0].hash);
  expect_chain_verifies(rows);
}

// The same start with the other ending: the rollback gives number 1 back, and the waiting append
// must neither skip to 2 nor chain onto the event that vanished.
TEST_F(AuditStore, RolledBackFirstAppendLeavesTheNumberToTheNext) {
  auto first = tenant(tenant_a);
  ASSERT_TRUE(append_audit_event(first, tenant_a, first_vector_event()));
  auto second_done = append_second_when_blocked();
  first.rollback();
  ASSERT_TRUE(second_done.get());
  auto rows = all_events(tenant_a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].seq, 1);
  // Only the second event has an actor id, so this shows which of the two was kept.
  EXPECT_EQ(rows[0].actor_id, "alice");
  EXPECT_FALSE(rows[0].prev_hash);
  expect_chain_verifies(rows);
}

TEST_F(AuditStore, TheListingNamesTheUserBehindEachEventInItsOwnStatement) {
  const Uuid alice = Uuid::v7();
  auto tx = tenant(tenant_a);
  ASSERT_TRUE(
      tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                 "VALUES ($1, 'local', 'alice', 'Alice A.')",
                 alice));
  // One appended event and the actor_name the listing should give for it.
  struct Case {
    std::string actor_kind;
    std::optional<std::string> actor_id;
    std::optional<Uuid> on_behalf_of;
    std::optional<std::string> name;
  };
  // The last two entries must give no name and also must not make the whole listing fail, though
  // one actor id matches no user and the other is not even a uuid.
  const std::vector<Case> cases = {
      {"user", alice.to_string(), std::nullopt, "Alice A."},
      {"assistant", "chat-1", alice, "Alice A."},
      {"system", std::nullopt, std::nullopt, std::nullopt},
      {"user", Uuid::v7().to_string(), std::nullopt, std::nullopt},  // no such user
      {"user", "not-a-uuid", alice, std::nullopt},  // a user actor is named by its id
  };
  for (const auto& c : cases) {
    auto e = first_vector_event();
    e.actor_kind = c.actor_kind;
    e.actor_id = c.actor_id;
    e.on_behalf_of = c.on_behalf_of;
    ASSERT_TRUE(append_audit_event(tx, tenant_a, e));
  }
  // Reads in the appending transaction, which sees its own uncommitted rows.
  auto rows = list_audit_events(tx, tenant_a, {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Turns the newest-first order round: with five cases, case 0 is at index 4 and case 4 at
    // index 0.
    const auto& row = (*rows)[cases.size() - 1 - i];  // newest first
    EXPECT_EQ(row.actor_name, cases[i].name) << cases[i].actor_kind << " " << i;
  }
  // The export batch, which does not select the name, still reads.
  auto batch = read_audit_export_batch(tx, tenant_a, 0, 10);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_FALSE(batch->front().actor_name);
}

TEST_F(AuditStore, ListingFiltersAndPagesNewestFirst) {
  {
    auto tx = tenant(tenant_a);
    // Gives numbers 1 to 4 the object ids 0, 1, 0, 1, and makes number 4 an assistant's event; the
    // second vector event then becomes number 5.
    for (int i = 0; i < 4; ++i) {
      auto e = first_vector_event();
      e.object_id = std::to_string(i % 2);
      if (i == 3) {
        e.actor_kind = "assistant";
        e.on_behalf_of = tenant_b;  // any uuid
      }
      ASSERT_TRUE(append_audit_event(tx, tenant_a, e));
    }
    ASSERT_TRUE(append_audit_event(tx, tenant_a, second_vector_event()));
    ASSERT_TRUE(tx.commit());
  }
  auto tx = tenant(tenant_a);
  auto seqs = [&](const AuditEventFilter& f) {
    std::vector<std::int64_t> out;
    auto rows = list_audit_events(tx, tenant_a, f);
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.seq);
    return out;
  };
  using S = std::vector<std::int64_t>;
  EXPECT_EQ(seqs({}), (S{5, 4, 3, 2, 1}));
  AuditEventFilter f;
  f.object_kind = "rollout";
  f.object_id = "1";
  // Both filters must hold: numbers 2 and 4 have object id 1, and the pin event is of another
  // kind.
  EXPECT_EQ(seqs(f), (S{4, 2}));
  f = {};
  f.actor = "alice";
  EXPECT_EQ(seqs(f), (S{5}));
  f.actor = tenant_b.to_string();
  // Number 4 has no such actor_id; it is found through on_behalf_of.
  EXPECT_EQ(seqs(f), (S{4}));
  f = {};
  f.action = "rollout.create";
  f.before_seq = 4;
  f.limit = 2;
  // Before 4 leaves 3, 2 and 1 of this action, since the cursor itself is excluded; the limit of 2
  // then cuts off 1.
  EXPECT_EQ(seqs(f), (S{3, 2}));
  f = {};
  f.since = core::now() + std::chrono::hours(1);
  EXPECT_EQ(seqs(f), S{});
  // A filter value is a bound value, never SQL.
  f = {};
  f.action = "x' OR '1'='1";
  EXPECT_EQ(seqs(f), S{});
  // Another tenant's chain stays out of sight.
  auto other = tenant(tenant_b);
  // The session belongs to tenant b while the argument names tenant a, whose five events are
  // committed. The answer is an empty list and not an error.
  auto rows = read_audit_export_batch(other, tenant_a, 0, 10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// --- platform chain ---------------------------------------------------------------

std::vector<AuditRow> platform_events(Tx& tx) {
  // Reads platform rows into the tenant chain's row type, so expect_chain_verifies serves both
  // chains: id takes the place of seq, and on_behalf_of, which this table does not store, is given
  // as null. Ordering by id gives the order of the links.
  auto rows = tx.query(
      "SELECT id AS seq, ts, actor_kind, actor_id, NULL::uuid AS on_behalf_of, action, "
      "object_kind, object_id, request_id, source_ip, details, hash, prev_hash, hashed_form "
      "FROM platform_audit_event ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<AuditRow> out;
  for (const auto& r : *rows) out.push_back(*decode_row<AuditRow>(r));
  return out;
}

// Ids are drawn as 1, 2 and 3, and the transaction that drew 2 is dropped. Unlike the tenant's
// counter, the id is not given back, so the chain runs 1, 3 and the hashed seq must show that same
// gap.
TEST_F(AuditStore, PlatformChainHashesTheIdItStores) {
  auto e = first_vector_event();
  e.actor_kind = "idp";
  {
    auto tx = platform();
    auto id = append_platform_audit_event(tx, e, tenant_a);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, 1);
    ASSERT_TRUE(tx.commit());
  }
  {
    auto tx = platform();  // rolled back after drawing an id
    ASSERT_TRUE(append_platform_audit_event(tx, e, std::nullopt));
  }
  std::int64_t third = 0;
  {
    auto tx = platform();
    auto id = append_platform_audit_event(tx, second_vector_event(), std::nullopt);
    ASSERT_TRUE(id);
    third = *id;
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(third, 3);
  auto tx = platform();
  auto rows = platform_events(tx);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[1].seq, 3);
  // The link skips the id that was rolled back: 3 chains onto 1.
  EXPECT_EQ(rows[1].prev_hash, rows[0].hash);
  expect_chain_verifies(rows);
  std::string first_form(rows[0].hashed_form->begin(), rows[0].hashed_form->end());
  // The tenant is kept in a column of its own but is not part of the hashed text.
  EXPECT_EQ(first_form.find(tenant_a.to_string()), std::string::npos);
  auto tenant = tx.query_value<std::optional<Uuid>>(
      "SELECT tenant_id FROM platform_audit_event WHERE id = 1");
  ASSERT_TRUE(tenant);
  EXPECT_EQ(*tenant, tenant_a);
}

// Details are kept as the text they were written as, the text their hashed
// form holds: every reader of either chain gives back the same members in
// the same order with the same number texts.
TEST_F(AuditStore, DetailsComeBackAsWrittenFromEveryReaderOfBothChains) {
  // Texts that a jsonb column would change: it would put alpha before zeta and aa after b, and
  // write 1e16 out in full digits.
  const std::vector<std::string> written = {
      R"({"zeta":1,"alpha":2.5,"list":[1.0]})",
      "{\"b\":{\"y\":null,\"x\":[true,\"\u00e9\",-0.5]},\"a\":1e16,\"aa\":\"x\"}",
      R"({})",
      R"({"authz":{"package":"p"},"reason":"done"})",
  };
  {
    auto tx = tenant(tenant_a);
    for (const auto& text : written) {
      auto e = second_vector_event();
      e.details = boost::json::parse(text);
      // Makes sure the sample is already in the writer's own spelling, so that a later mismatch
      // comes from storing or reading and not from the sample.
      ASSERT_EQ(core::to_json_text(e.details), text);  // the writer's own text
      ASSERT_TRUE(append_audit_event(tx, tenant_a, e));
    }
    ASSERT_TRUE(tx.commit());
  }
  {
    auto tx = platform();
    for (const auto& text : written) {
      auto e = second_vector_event();
      e.details = boost::json::parse(text);
      ASSERT_TRUE(append_platform_audit_event(tx, e, tenant_a));
    }
    ASSERT_TRUE(tx.commit());
  }
  // Compares texts, because equality of Boost.JSON objects ignores member order. It takes the rows
  // of either chain and turns newest-first lists round to match the order of writing.
  const auto texts = [](const auto& rows, bool newest_first) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(core::to_json_text(r.details));
    if (newest_first) std::reverse(out.begin(), out.end());
    return out;
  };

  const auto exported = all_events(tenant_a);
  EXPECT_EQ(texts(exported, false), written);
  expect_chain_verifies(exported);
  for (std::size_t i = 0; i < exported.size(); ++i) {
    const std::string form(exported[i].hashed_form->begin(), exported[i].hashed_form->end());
    // details is the last member of the hashed form, so the text must end with it and the closing
    // brace.
    EXPECT_TRUE(form.ends_with(",\"details\":" + written[i] + "}")) << form;
    std::string sent;
    write_audit_row_json(sent, exported[i]);
    // In the export form details is followed by hash, which marks where its text ends.
    EXPECT_NE(sent.find(",\"details\":" + written[i] + ",\"hash\":"), std::string::npos) << sent;
  }
  {
    auto tx = tenant(tenant_a);
    auto listed = list_audit_events(tx, tenant_a, {});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(texts(*listed, true), written);
    // The column holds the text itself.
    auto stored = tx.query("SELECT details::text AS t FROM audit_event ORDER BY seq");
    ASSERT_TRUE(stored) << stored.error().message;
    std::vector<std::string> column;
    for (const auto& r : *stored) column.push_back(*r.get<std::string>("t"));
    EXPECT_EQ(column, written);
  }
  auto tx = platform();
  auto listed = list_platform_audit_events(tx, {});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(texts(*listed, true), written);
  const auto platform_rows = platform_events(tx);
  EXPECT_EQ(texts(platform_rows, false), written);
  expect_chain_verifies(platform_rows);
}

// Many writers at once, every third append rolled back: both chains stay one
// unbroken line of committed events, each chained onto the one before it.
TEST_F(AuditStore, ManyConcurrentWritersKeepBothChainsUnbroken) {
  constexpr int writers = 6;
  constexpr int appends = 12;
  // Runs on several threads at once and returns the first error as text, empty on success, so the
  // main thread can report it. Each append has a transaction of its own, so the lock is released
  // between appends and the writers mix.
  auto write = [&](int w, bool platform_chain) -> std::string {
    for (int i = 0; i < appends; ++i) {
      auto e = second_vector_event();
      e.object_id = std::to_string(w) + "/" + std::to_string(i);
      auto tx = platform_chain ? platform() : tenant(tenant_a);
      if (platform_chain) {
        if (auto r = append_platform_audit_event(tx, e, tenant_a); !r) return r.error().message;
      } else if (auto r = append_audit_event(tx, tenant_a, e); !r) {
        return r.error().message;
      }
      if ((w + i) % 3 == 0) {
        tx.rollback();
        continue;
      }
      if (auto r = tx.commit(); !r) return r.error().message;
    }
    return {};
  };
  // The chains are tested one after the other, with six writers each. All futures are collected
  // before the next round, which also keeps the captured locals alive while threads use them.
  for (bool platform_chain : {false, true}) {
    std::vector<std::future<std::string>> done;
    for (int w = 0; w < writers; ++w)
      done.push_back(std::async(std::launch::async, write, w, platform_chain));
    for (auto& d : done) EXPECT_EQ(d.get(), "");
  }

  // Committed: the pairs (w, i) with (w + i) % 3 != 0.
  std::size_t committed = 0;
  // Each writer has 12 rounds, of which 4 are rolled back, so 6 times 8 = 48 events remain out of
  // 72 appends.
  for (int w = 0; w < writers; ++w)
    for (int i = 0; i < appends; ++i) committed += (w + i) % 3 != 0;

  auto rows = all_events(tenant_a);
  ASSERT_EQ(rows.size(), committed);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rolled-back appends give their counter number back, so the 48 events are numbered 1 to 48.
    EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));  // no gaps, no repeats
    if (i > 0) {
      EXPECT_EQ(rows[i].prev_hash, rows[i - 1].hash) << rows[i].seq;
    }
  }
  expect_chain_verifies(rows);

  auto tx = platform();
  auto platform_rows = platform_events(tx);
  ASSERT_EQ(platform_rows.size(), committed);
  for (std::size_t i = 1; i < platform_rows.size(); ++i) {
    // Platform ids used by rolled-back appends are lost, so here the numbers only have to rise,
    // and gaps are expected.
    EXPECT_GT(platform_rows[i].seq, platform_rows[i - 1].seq);
    EXPECT_EQ(platform_rows[i].prev_hash, platform_rows[i - 1].hash) << platform_rows[i].seq;
  }
  expect_chain_verifies(platform_rows);
}

// --- sinks --------------------------------------------------------------------------

TEST_F(AuditStore, SinkCursorNeverMovesBackAndRecordsEveryAttempt) {
  auto tx = tenant(tenant_a);
  ASSERT_TRUE(append_audit_event(tx, tenant_a, first_vector_event()));
  ASSERT_TRUE(append_audit_event(tx, tenant_a, first_vector_event()));
  auto sink_id = Uuid::v7();
  NewAuditSink spec{"webhook", boost::json::object{{"url", "https://x.example/h"}}, std::nullopt,
                    std::nullopt};
  auto sink = create_audit_sink(tx, tenant_a, sink_id, spec);
  ASSERT_TRUE(sink) << sink.error().message;
  EXPECT_EQ(sink->cursor_seq, 2);  // starts at the current end
  // Zero is a given start and not the same as none: export then begins with event 1 instead of
  // after the current end.
  spec.start_after_seq = 0;
  auto from_start = create_audit_sink(tx, tenant_a, Uuid::v7(), spec);
  ASSERT_TRUE(from_start);
  EXPECT_EQ(from_start->cursor_seq, 0);

  // Reports 1 while the cursor is at 2: the greater one stays, but the attempt time and the error
  // are still recorded.
  ASSERT_TRUE(advance_audit_sink_cursor(tx, tenant_a, sink_id, 1, "connection refused"));
  auto found = find_audit_sink_by_id(tx, tenant_a, sink_id);
  // Two layers: the outer result says whether the statement worked, the inner optional whether the
  // sink exists. Both are checked before the row is used.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->cursor_seq, 2);
  EXPECT_EQ((*found)->last_error, "connection refused");
  EXPECT_TRUE((*found)->last_attempt_at);

  // 5 is beyond the chain's last number, 2, and is accepted: the cursor is compared only with its
  // own old value. The absent error clears the earlier one.
  ASSERT_TRUE(advance_audit_sink_cursor(tx, tenant_a, sink_id, 5, std::nullopt));
  found = find_audit_sink_by_id(tx, tenant_a, sink_id);
  EXPECT_EQ((*found)->cursor_seq, 5);
  EXPECT_FALSE((*found)->last_error);
  EXPECT_TRUE(advance_audit_sink_cursor(tx, tenant_a, Uuid::v7(), 5, std::nullopt));

  auto listed = list_audit_sinks(tx, tenant_a);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  AuditSinkChange change;
  // Sets only config; change_credential stays false, so the credential is left as it is.
  change.config = boost::json::object{{"url", "https://y.example/h"}};
  auto changed = update_audit_sink(tx, tenant_a, sink_id, change);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->config.at("url"), "https://y.example/h");
  auto deleted = delete_audit_sink(tx, tenant_a, sink_id);
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_FALSE((*deleted)->credential_id);
  // Deleting again is a success that carries nothing, so a caller can tell an unknown sink from a
  // failed statement.
  deleted = delete_audit_sink(tx, tenant_a, sink_id);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  ASSERT_TRUE(tx.commit());

  auto other = tenant(tenant_b);
  // This sink was not deleted and is committed, so only the session's tenant can keep it from
  // being found.
  auto hidden = find_audit_sink_by_id(other, tenant_a, from_start->id);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
}

TEST_F(AuditStore, SyslogSinkCarriesNoCredentialAndClaimSkipsALockedSink) {
  auto tx = tenant(tenant_a);
  // The sealed value names key 1 of the tenant, so the key row is inserted first. With a stored
  // value as its credential, the sink can be refused for the rule on its kind.
  ASSERT_TRUE(
      tx.execute("INSERT INTO tenant_key (tenant_id, id, provider, nonce, wrapped_key) "
                 "VALUES ($1, 1, 'vault-transit', '\\x00', '\\x00')",
                 tenant_a));
  auto value_id = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, "
                 "ciphertext) VALUES ($1, $2, 'x', 1, '\\x00', '\\x00')",
                 value_id, tenant_a));
  auto refused = create_audit_sink(
      tx, tenant_a, Uuid::v7(),
      {"syslog", boost::json::object{{"address", "h:514"}}, value_id, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "audit_sink_check");
  // PostgreSQL accepts no more statements in a transaction after one has failed, so the rest of
  // the test uses new ones.
  tx.rollback();

  auto setup = tenant(tenant_a);
  auto sink = create_audit_sink(
      setup, tenant_a, Uuid::v7(),
      {"syslog", boost::json::object{{"address", "h:514"}}, std::nullopt, std::nullopt});
  ASSERT_TRUE(sink);
  // Committed so that both of the following sessions can see the sink.
  ASSERT_TRUE(setup.commit());

  // Stays open to the end of the test, since the claim lasts only as long as its transaction.
  auto one = tenant(tenant_a);
  auto claimed = claim_audit_sink(one, tenant_a, sink->id);
  ASSERT_TRUE(claimed && *claimed);
  auto two = tenant(tenant_a);
  // Must return at once with success and no sink. A claim that waited would hang here, because the
  // first transaction does not end before this one asks.
  auto skipped = claim_audit_sink(two, tenant_a, sink->id);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
}

}  // namespace
}  // namespace td::store
