/*
 * Converts evidence modes, test secrets and test files between their spec form and their C++ form.
 * Secrets and files are tables with exactly one member, and any other shape gets one fixed message
 * that shows the valid forms. The write_value and to_value functions all go through the same
 * writers, so JSON text and JSON values agree, and what is written can be read back.
 */
#include "td-spec/objects/test.hpp"

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"
#include "td-core/text.hpp"

namespace td::spec {

Result<EvidenceMode> parse_evidence_mode(std::string_view text) {
  if (auto mode = core::enum_from_text<EvidenceMode>(text)) return *mode;
  return fail(fmt::format("evidence {} is not \"off\", \"failure\", \"trace\" or \"always\"",
                          core::debug_quote(text)));
}

namespace {

// The single member of a one-member table, or null.
const boost::json::key_value_pair* single_member(const boost::json::value& value) {
  // The size test makes the forms exclusive: a table with both secretRef and required has two
  // members and gives null, as an empty table does. The returned pointer is valid only as long as
  // `value` is.
  const auto* table = value.if_object();
  if (table == nullptr || table->size() != 1) return nullptr;
  return &*table->begin();
}

}  // namespace

Result<TestSecret> read_test_secret(const boost::json::value& value) {
  if (const auto* member = single_member(value)) {
    if (member->key() == "secretRef" && member->value().is_string()) {
      return TestSecret{std::string(member->value().get_string())};
    }
    // Only true is accepted; { required = false } falls through to the message.
    if (member->key() == "required" && member->value().is_bool() && member->value().get_bool()) {
      // An empty TestSecret is the required form.
      return TestSecret{};
    }
  }
  return fail(std::string(kTestSecretMessage));
}

boost::json::value write_test_secret(const TestSecret& secret) {
  boost::json::object out;
  if (secret.secret_ref) {
    out.emplace("secretRef", *secret.secret_ref);
  } else {
    out.emplace("required", true);
  }
  return out;
}

void write_value(std::string& out, const TestSecret& secret) {
  core::append_json(out, write_test_secret(secret));
}
boost::json::value to_value(const TestSecret& secret) { return write_test_secret(secret); }

Result<TestFile> read_test_file(const boost::json::value& value) {
  // Both forms hold a string, so the type is checked once, before the key.
  if (const auto* member = single_member(value); member != nullptr && member->value().is_string()) {
    std::string content(member->value().get_string());
    if (member->key() == "text") return TestFile{TestFile::Encoding::text, std::move(content)};
    if (member->key() == "base64") return TestFile{TestFile::Encoding::base64, std::move(content)};
  }
  return fail(std::string(kTestFileMessage));
}

boost::json::value write_test_file(const TestFile& file) {
  boost::json::object out;
  out.emplace(file.encoding == TestFile::Encoding::text ? "text" : "base64", file.content);
  return out;
}

void write_value(std::string& out, const TestFile& file) {
  core::append_json(out, write_test_file(file));
}
boost::json::value to_value(const TestFile& file) { return write_test_file(file); }

}  // namespace td::spec
