/*
 * Turns the parsed value tree of a spec document into a typed SpecObject, or into a one-line
 * error. read_spec_object checks the top-level keys, apiVersion, kind and metadata in that order,
 * then hands the kind and the metadata name to read_typed_spec. That function either calls a
 * dedicated reader or uses the kind's number as an index into the TypedSpec variant. The first
 * failure ends the read, and the prefix "metadata: " or "spec: " is added only at the outermost
 * level.
 */
#include "td-spec/objects/envelope.hpp"

#include <utility>

#include <fmt/format.h>

#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

std::string record_error_line(const core::ReadError& error) { return error.detail(); }

// The returned pointer refers into `value`, so the caller must keep `value` alive while using it.
// Members are visited in document order, which decides the key that is reported.
Result<const boost::json::object*> check_allowed_keys(const boost::json::value& value,
                                                      std::span<const std::string_view> allowed) {
  const auto* table = value.if_object();
  if (table == nullptr) return fail("expected a table");
  for (const auto& member : *table) {
    std::string_view key(member.key().data(), member.key().size());
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) return fail(fmt::format("unknown field {}", key));
  }
  return table;
}

// Goes through read_spec_record, not read_record_with_path, so a bad label value is reported
// without the path to it.
Result<Metadata> read_metadata_table(const boost::json::value& table) {
  auto metadata = read_spec_record<Metadata>(table);
  if (!metadata) return fail(metadata.error().message);
  return std::move(*metadata);
}

Result<core::AgentKind> read_agent_kind_key(const boost::json::object& table) {
  const auto* value = table.if_contains("agentKind");
  if (value == nullptr || !value->is_string()) return fail("missing agentKind");
  const auto& text = value->get_string();
  auto kind = core::parse_agent_kind(std::string_view(text.data(), text.size()));
  if (!kind) return std::unexpected(kind.error());
  // This kind parses as a known name, so it needs its own refusal after the parse; unknown texts
  // have already returned the parser's error.
  if (*kind == core::AgentKind::taldrin_agent) {
    return fail("agentKind taldrin-agent is configured by Test, Monitor and Usage objects");
  }
  return *kind;
}

namespace {

// Reads alternative `index` of Variant as a record.
template <class Variant, std::size_t I = 0>
Result<Variant> read_alternative(std::size_t index, const boost::json::value& value) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return fail("no such alternative");
  } else {
    // Turns the runtime index into a compile-time one by stepping: index 2 passes I = 0 and 1,
    // then reads at I = 2.
    if (index != I) return read_alternative<Variant, I + 1>(index, value);
    using T = std::variant_alternative_t<I, Variant>;
    // The body is instantiated for every alternative, so types that are not records must be
    // excluded at compile time.
    if constexpr (core::Record<T>) {
      auto read = read_record_with_path<T>(value);
      if (!read) return std::unexpected(std::move(read.error()));
      return Variant(std::in_place_index<I>, std::move(*read));
    } else {
      // Read by a dedicated reader (read_typed_spec dispatches those).
      return fail("no record reader");
    }
  }
}

}  // namespace

Result<SettingsSpec> read_settings_spec(std::string_view name, const boost::json::value& spec) {
  // The position of the name is also the variant index: "vector" is at 2, which selects
  // VectorSettings. The static_assert in the header compares only the sizes, so names and
  // alternatives must be reordered together.
  for (std::size_t i = 0; i < kSettingsNames.size(); ++i) {
    if (kSettingsNames[i] == name) return read_alternative<SettingsSpec>(i, spec);
  }
  return fail(fmt::format("unknown Settings object {}; expected one of {}", name,
                          fmt::join(kSettingsNames, ", ")));
}

Result<TypedSpec> read_typed_spec(core::SpecKind kind, std::string_view name,
                                  const boost::json::value& spec) {
  auto wrap = [](auto read) -> Result<TypedSpec> {
    if (!read) return std::unexpected(std::move(read.error()));
    return TypedSpec(std::move(*read));
  };
  switch (kind) {
    case core::SpecKind::Layer: return wrap(read_layer_spec(spec));
    case core::SpecKind::Route: return wrap(read_route_spec(spec));
    case core::SpecKind::Template: return wrap(read_template_spec(spec));
    // Settings nests one variant in another: the name picks the section, and the section then
    // becomes the alternative at the Settings index.
    case core::SpecKind::Settings: {
      auto section = read_settings_spec(name, spec);
      if (!section) return std::unexpected(std::move(section.error()));
      return TypedSpec(std::in_place_index<static_cast<std::size_t>(core::SpecKind::Settings)>,
                       std::move(*section));
    }
    // Relies on SpecKind and the TypedSpec alternatives having the same order. A kind whose type
    // is not a record needs its own case above, or it ends in "no record reader".
    default: return read_alternative<TypedSpec>(static_cast<std::size_t>(kind), spec);
  }
}

Result<SpecObject> read_spec_object(const boost::json::value& document) {
  const auto* table = document.if_object();
  if (table == nullptr) return fail("document must be a table");
  for (const auto& member : *table) {
    std::string_view key(member.key().data(), member.key().size());
    if (key != "apiVersion" && key != "kind" && key != "metadata" && key != "spec") {
      return fail(fmt::format("unknown top-level key {}", key));
    }
  }

  const auto* api_version = table->if_contains("apiVersion");
  // A value of the wrong type gets the same text as an absent one; `kind` below follows the same
  // rule.
  if (api_version == nullptr || !api_version->is_string()) return fail("missing apiVersion");
  std::string_view version(api_version->get_string().data(), api_version->get_string().size());
  if (version != "v1") {
    return fail(fmt::format("unsupported apiVersion {}, expected {}", version, "v1"));
  }

  const auto* kind_value = table->if_contains("kind");
  if (kind_value == nullptr || !kind_value->is_string()) return fail("missing kind");
  auto kind = core::parse_spec_kind(
      std::string_view(kind_value->get_string().data(), kind_value->get_string().size()));
  if (!kind) return std::unexpected(std::move(kind.error()));

  const auto* metadata_value = table->if_contains("metadata");
  if (metadata_value == nullptr) return fail("missing [metadata]");
  // Metadata has to be read before the spec, because its name chooses the section of a Settings
  // object.
  auto metadata = read_metadata_table(*metadata_value);
  if (!metadata) return fail(fmt::format("metadata: {}", metadata.error().message));

  // An absent spec reads as an empty table. Kinds with required keys still refuse it, for example
  // a Route with "missing agentKind".
  static const boost::json::value kEmptyTable(boost::json::object{});
  const auto* spec_value = table->if_contains("spec");
  auto spec =
      read_typed_spec(*kind, metadata->name, spec_value != nullptr ? *spec_value : kEmptyTable);
  if (!spec) return fail(fmt::format("spec: {}", spec.error().message));

  return SpecObject{*kind, std::move(*metadata), std::move(*spec)};
}

}  // namespace td::spec
