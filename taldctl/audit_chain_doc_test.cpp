// The check of the audit chain that docs/operations.md §7.1 teaches a
// collector: its worked example is what the server delivers and hashes,
// and events the server stores check out by the page's recipe alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "td-store/audit.hpp"
#include "testing/files.hpp"
#include "testing/markdown.hpp"
#include "testing/store_fixture.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;
using core::Bytes;

// The digest as the page describes it: the previous hash (decoded from
// hex; nothing for a first event) and the hashed form (decoded from
// base64), each after its length as an 8-byte big-endian number.
std::string page_digest(const boost::json::object& event) {
  Bytes prev;
  if (!event.at("prev_hash").is_null()) {
    auto decoded = core::hex_decode(event.at("prev_hash").as_string());
    EXPECT_TRUE(decoded);
    if (decoded) prev = *decoded;
  }
  auto form = core::base64_decode(event.at("hashed_form").as_string());
  EXPECT_TRUE(form);
  if (!form) return "";
  Bytes input;
  for (const Bytes* piece : {&prev, &*form}) {
    for (int shift = 56; shift >= 0; shift -= 8)
      input.push_back(static_cast<std::uint8_t>(piece->size() >> shift));
    input.insert(input.end(), piece->begin(), piece->end());
  }
  return core::sha256_hex(input);
}

// "00 00 … 20": bytes in hex, separated by blanks.
std::string spaced_hex(const Bytes& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

Bytes big_endian(std::uint64_t n) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  return out;
}

struct PageExample {
  std::string page;               // the whole page
  boost::json::object delivered;  // the event as a webhook delivers it
  std::string form;               // the decoded hashed form as the page shows it
  std::vector<std::string> bytes;  // the lines of the hex listing
};

PageExample read_example() {
  PageExample example;
  example.page = td::testing::slurp(fs::path(TD_SOURCE_DIR) / "docs" / "operations.md");
  const auto section = example.page.find("### 7.1 Checking the chain");
  EXPECT_NE(section, std::string::npos);
  const auto section_line =
      static_cast<std::size_t>(std::count(example.page.begin(),
                                          example.page.begin() + static_cast<std::ptrdiff_t>(section),
                                          '\n')) +
      1;
  std::vector<td::testing::FencedBlock> blocks;
  for (auto& block : td::testing::fenced_blocks(example.page))
    if (block.line > section_line) blocks.push_back(std::move(block));
  EXPECT_GE(blocks.size(), 3u);
  if (blocks.size() < 3) return example;
  EXPECT_EQ(blocks[0].info, "json");
  EXPECT_EQ(blocks[1].info, "json");
  EXPECT_EQ(blocks[2].info, "text");
  example.delivered = boost::json::parse(blocks[0].text).as_object();
  example.form = blocks[1].text;
  if (example.form.ends_with("\n")) example.form.pop_back();
  example.bytes = td::testing::markdown_lines(blocks[2].text);
  return example;
}

TEST(AuditChainPage, WorkedExampleIsWhatTheServerDeliversAndHashes) {
  const PageExample example = read_example();
  ASSERT_FALSE(example.delivered.empty());
  const auto& e = example.delivered;

  // The hashed form decodes to the bytes the page shows, of the length it
  // gives.
  auto form = core::base64_decode(e.at("hashed_form").as_string());
  ASSERT_TRUE(form);
  EXPECT_EQ(std::string(form->begin(), form->end()), example.form);
  EXPECT_NE(example.page.find(fmt::format("decodes to these {} bytes", form->size())),
            std::string::npos);

  // The recipe gives the event's hash, over as many bytes as the page says.
  EXPECT_EQ(page_digest(e), e.at("hash").as_string());
  EXPECT_NE(example.page.find(fmt::format("digest of those {} bytes", 8 + 32 + 8 + form->size())),
            std::string::npos);
  EXPECT_NE(example.page.find(fmt::format("`{}`", e.at("hash").as_string())), std::string::npos);

  // The hex listing starts each piece with its bytes.
  const Bytes prev = *core::hex_decode(e.at("prev_hash").as_string());
  ASSERT_EQ(example.bytes.size(), 4u);
  EXPECT_TRUE(example.bytes[0].starts_with(spaced_hex(big_endian(prev.size()))));
  EXPECT_TRUE(example.bytes[1].starts_with(spaced_hex(Bytes(prev.begin(), prev.begin() + 6))));
  EXPECT_NE(example.bytes[1].find(spaced_hex(Bytes(prev.end() - 4, prev.end()))),
            std::string::npos);
  EXPECT_TRUE(example.bytes[2].starts_with(spaced_hex(big_endian(form->size()))));
  EXPECT_TRUE(example.bytes[3].starts_with(spaced_hex(Bytes(form->begin(), form->begin() + 9))));

  // The form is what the server hashes for this event, and the delivered
  // event what it sends for the stored row.
  const auto hashed = boost::json::parse(example.form).as_object();
  auto ts = core::parse_rfc3339(hashed.at("ts").as_string());
  ASSERT_TRUE(ts);
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = hashed.at("actor_kind").as_string();
  event.actor_id = std::string(hashed.at("actor_id").as_string());
  event.action = hashed.at("action").as_string();
  event.object_kind = hashed.at("object_kind").as_string();
  event.object_id = hashed.at("object_id").as_string();
  event.request_id = std::string(hashed.at("request_id").as_string());
  event.source_ip = *store::InetAddress::parse(hashed.at("source_ip").as_string());
  event.details = hashed.at("details");
  const std::int64_t seq = hashed.at("seq").as_int64();
  EXPECT_EQ(store::build_audit_event_json(event, seq, *ts), example.form);

  store::AuditRow row;
  row.seq = seq;
  row.ts = *ts;
  row.actor_kind = event.actor_kind;
  row.actor_id = event.actor_id;
  row.action = event.action;
  row.object_kind = event.object_kind;
  row.object_id = event.object_id;
  row.request_id = event.request_id;
  row.source_ip = event.source_ip;
  row.details = event.details;
  row.hash = *core::hex_decode(e.at("hash").as_string());
  row.prev_hash = prev;
  row.hashed_form = *form;
  // Member order too: the page shows the members as they are sent.
  EXPECT_EQ(core::to_json_text(store::audit_row_to_json(row)), core::to_json_text(e));
}

class AuditChainPageStore : public td::testing::StoreTest {};

TEST_F(AuditChainPageStore, StoredEventsCheckByThePagesRecipeAlone) {
  open_store();
  const Uuid tenant_id = make_tenant("acme");
  auto first = store::default_audit_event();
  first.actor_kind = "system";
  first.action = "rollout.create";
  first.object_kind = "rollout";
  first.object_id = "42";
  auto second = store::default_audit_event();
  second.actor_kind = "user";
  second.actor_id = "alice";
  second.action = "pin.delete";
  second.object_kind = "pin";
  second.object_id = "7";
  second.request_id = "r-1";
  second.source_ip = *store::InetAddress::parse("2001:db8::7");
  second.details = boost::json::object{{"z", 1}, {"a", boost::json::array{1.5, "x\u00e9"}}};
  for (const auto* event : {&first, &second, &first}) {
    auto tx = tenant(tenant_id);
    ASSERT_TRUE(store::append_audit_event(tx, tenant_id, *event));
    ASSERT_TRUE(tx.commit());
  }

  auto tx = tenant(tenant_id);
  auto rows = store::read_audit_export_batch(tx, tenant_id, 0, 500);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_GE(rows->size(), 3u);
  std::optional<std::string> prev;
  for (const auto& row : *rows) {
    SCOPED_TRACE(row.seq);
    // What a sink sends for the row.
    std::string sent;
    store::write_audit_row_json(sent, row);
    const auto event = boost::json::parse(sent).as_object();
    if (prev) {
      ASSERT_TRUE(event.at("prev_hash").is_string());
      EXPECT_EQ(event.at("prev_hash").as_string(), *prev);
    } else {
      EXPECT_TRUE(event.at("prev_hash").is_null());
    }
    EXPECT_EQ(page_digest(event), event.at("hash").as_string());
    // The form holds the eleven members in the page's order, ts with six
    // fraction digits, the address without its prefix length.
    auto form = core::base64_decode(event.at("hashed_form").as_string());
    ASSERT_TRUE(form);
    const auto hashed = boost::json::parse(std::string(form->begin(), form->end())).as_object();
    std::vector<std::string> keys;
    for (const auto& m : hashed) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "actor_kind", "actor_id",
                                              "on_behalf_of", "action", "object_kind",
                                              "object_id", "request_id", "source_ip", "details"}));
    EXPECT_EQ(hashed.at("seq"), event.at("seq"));
    EXPECT_EQ(hashed.at("ts").as_string(), core::format_rfc3339_micros(row.ts));
    // The delivered details are the hashed ones, text for text.
    const std::string details = core::to_json_text(hashed.at("details"));
    EXPECT_NE(sent.find(",\"details\":" + details + ",\"hash\":"), std::string::npos) << sent;
    if (!event.at("source_ip").is_null()) {
      const std::string address(hashed.at("source_ip").as_string());
      const char* prefix = address.find(':') == std::string::npos ? "/32" : "/128";
      EXPECT_EQ(address + prefix, event.at("source_ip").as_string());
    }
    prev = std::string(event.at("hash").as_string());
  }
}

}  // namespace
}  // namespace td::taldctl
