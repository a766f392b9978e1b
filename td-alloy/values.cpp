/*
 * Lowers a table of options to Alloy statements by recursion: a body sorts its entries into blocks
 * and attributes, a block parses its key and lowers its own body, and a value lowers its elements
 * and members. The shape of the JSON value decides which path an entry takes, and the marker
 * tables are recognised before a table counts as ordinary. Each step gets the same context, to
 * which problems are appended, together with a key path that tells the reader of a message where
 * the entry stands. An empty optional means that the caller leaves the entry out.
 */
#include "td-alloy/values.hpp"

#include <fmt/format.h>

#include "td-core/json_write.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

// At the top there is no parent and so no leading dot: c stays c, while d under c[0] becomes
// c[0].d.
std::string entry_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string element_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// A secret table: any object whose `secretRef` is a string.
const json::string* secret_ref(const json::object& object) {
  // Null stands both for a missing entry and for one that is no string; otherwise the pointer
  // leads into the object and is valid only as long as that is.
  const auto* ref = object.if_contains("secretRef");
  return ref != nullptr ? ref->if_string() : nullptr;
}

// An object that lowers to a block: Plain and without a `secretRef` entry.
// One whose `secretRef` is no text is then an attribute whose value is an
// ordinary object, not a block.
const json::object* block_table(const json::value& value) {
  const auto* object = value.if_object();
  // The secretRef test cannot be left to the classification, which calls a secret table Plain.
  if (object == nullptr || object->contains("secretRef") ||
      classify_alloy_value_table(value) != AlloyTableKind::Plain) {
    return nullptr;
  }
  return object;
}

// Keeps empty segments, so that the identifier checks of the callers can refuse them: a..b gives
// a, an empty text and b, and an empty text gives one empty segment.
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// The first n segments with dots between them; n must not exceed the number of segments.
std::string join_prefix(const std::vector<std::string>& segments, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  return out;
}

// The value must be a number. Integers are written from their own kind, because a double cannot
// hold each 64-bit value exactly: 18446744073709551615 fits only the unsigned case.
std::string number_text(const json::value& value) {
  if (const auto* i = value.if_int64()) return fmt::format("{}", *i);
  if (const auto* u = value.if_uint64()) return fmt::format("{}", *u);
  std::string out;
  core::append_json_double(out, value.get_double());
  return out;
}

// A malformed reference gives a diagnostic and no value. An unknown one gives a diagnostic too,
// but is still returned and written.
std::optional<AlloyValue> lower_reference(AlloyLowering& ctx, std::string_view path,
                                          std::string_view ref) {
  auto segments = split_dots(ref);
  bool valid = segments.size() >= 2;
  for (const auto& s : segments) valid = valid && is_alloy_identifier(s);
  if (!valid) {
    push_alloy_diagnostic(
        ctx, core::Level::spec, "alloy.reference",
        fmt::format("{}: {} is no reference (<component id>.<export>)", path, ref));
    return std::nullopt;
  }
  // Component ids have at least three segments (type of two or more, label).
  bool known = false;
  // Leaves at least one segment for the export and tries the longest id first: for
  // discovery.kubernetes.pods.targets n starts at 3 and asks for discovery.kubernetes.pods. With
  // a.b.c n starts at 2, so the loop never runs and the reference counts as unknown.
  for (std::size_t n = segments.size() - 1; n >= 3 && !known; --n) {
    // Calling an empty std::function throws, so without a predicate the reference is just unknown.
    known = ctx.component_exists && ctx.component_exists(join_prefix(segments, n));
  }
  if (!known) {
    push_alloy_diagnostic(ctx, core::Level::spec, "alloy.unknown_reference",
                          fmt::format("{}: {} names no component of this agent", path, ref));
  }
  return AlloyValue{AlloyReference(std::move(segments))};
}

// Placeholders are filled in the served text wherever they stand, so no
// spec text may hold one of its own.
void check_reserved_text(AlloyLowering& ctx, std::string_view path, std::string_view text) {
  // Only reports; the caller writes the text unchanged.
  if (text.find(kAlloyReservedNeedle) == std::string_view::npos) return;
  push_alloy_diagnostic(ctx, core::Level::schema, "alloy.reserved_text",
                        fmt::format("{}: {}… is reserved for Taldrin's own placeholders", path,
                                    kAlloyReservedNeedle));
}

// Puts the placeholder in place of the first {} of the format: "Bearer {} {}" with the ref db
// becomes "Bearer @{taldrin:db} {}". A format without {} is returned as it stands, with no
// placeholder, and one that is no string is ignored.
std::string lower_secret(const json::object& object, const json::string& ref) {
  // Doubled braces are fmt's way to write a single literal one.
  std::string placeholder = fmt::format("@{{taldrin:{}}}", std::string_view(ref));
  const auto* format = object.if_contains("format");
  if (format == nullptr || !format->is_string()) return placeholder;
  std::string text(format->get_string());
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, placeholder);
  return text;
}

// Appends to the blocks already gathered by lower_alloy_body. A faulty element is reported and
// skipped, and the ones after it are still lowered.
void lower_top_level_blocks(AlloyLowering& ctx, const json::value& value,
                            std::vector<AlloyStatement>& blocks) {
  const auto* array = value.if_array();
  if (array == nullptr) {
    push_alloy_diagnostic(ctx, core::Level::spec, "alloy.blocks",
                          "blocks is a list of tables of one block each");
    return;
  }
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string path = element_path("blocks", i);
    const auto* element = block_table((*array)[i]);
    // The size test also makes the begin() below valid, since an empty table has no first entry.
    if (element == nullptr || element->size() != 1) {
      push_alloy_diagnostic(
          ctx, core::Level::spec, "alloy.blocks",
          fmt::format("{}: each element of blocks is a table of one block", path));
      continue;
    }
    const auto& entry = *element->begin();
    const auto* inner = block_table(entry.value());
    if (inner == nullptr) {
      push_alloy_diagnostic(
          ctx, core::Level::spec, "alloy.blocks",
          fmt::format("{}.{}: a block is a table", path, std::string_view(entry.key())));
      continue;
    }
    // The path stays blocks[i] without the block's key, so an entry a inside the block is reported
    // as blocks[0].a. As that path is not empty, an entry named blocks in there is an ordinary
    // one.
    if (auto block = lower_alloy_block(ctx, path, entry.key(), *inner))
      blocks.push_back(AlloyStatement{std::move(*block)});
  }
}

}  // namespace

// The severity is error whatever the level, and the message begins with the instance, so
// ctx.instance must be set before lowering starts.
void push_alloy_diagnostic(AlloyLowering& ctx, core::Level level, std::string code,
                           std::string_view text) {
  core::Diagnostic d;
  d.level = level;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = fmt::format("{}: {}", ctx.instance, text);
  ctx.diagnostics.push_back(std::move(d));
}

// A second entry turns a marker into a plain table, and so does a value of the wrong kind: {"ref":
// 1} and {"attachment": false} are Plain. A literal is accepted with any value, null included.
AlloyTableKind classify_alloy_value_table(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr || object->size() != 1) return AlloyTableKind::Plain;
  const auto& entry = *object->begin();
  if (entry.key() == "ref" && entry.value().is_string()) return AlloyTableKind::Reference;
  if (entry.key() == "literal") return AlloyTableKind::Literal;
  if (entry.key() == "attachment" && entry.value().is_bool() && entry.value().get_bool())
    return AlloyTableKind::Attachment;
  return AlloyTableKind::Plain;
}

std::vector<AlloyStatement> lower_alloy_body(AlloyLowering& ctx, std::string_view path,
                                             const json::object& table) {
  std::vector<AlloyStatement> attributes;
  std::vector<AlloyStatement> blocks;
  // Held back until the loop is done, so that listed blocks follow the other blocks wherever the
  // entry blocks stands in the table.
  const json::value* listed_blocks = nullptr;
  for (const auto& entry : table) {
    const std::string_view key = entry.key();
    const json::value& value = entry.value();
    if (path.empty() && key == "blocks") {
      listed_blocks = &value;
      continue;
    }
    // Drops only a direct null. To write one as an attribute, {"literal": null} gets past this
    // test and lowers to null, and null elements of a list are kept as well.
    if (value.is_null()) continue;
    const std::string here = entry_path(path, key);

    // An empty array must not get in here: with no element to object, all_blocks would stay true
    // and the entry would vanish instead of becoming an empty list.
    if (const auto* array = value.if_array(); array != nullptr && !array->empty()) {
      bool all_blocks = true;
      // One element that is no block table makes the whole array a single attribute, in which the
      // tables are written as objects.
      for (const auto& e : *array) all_blocks = all_blocks && block_table(e) != nullptr;
      if (all_blocks) {
        for (std::size_t i = 0; i < array->size(); ++i) {
          if (auto block =
                  lower_alloy_block(ctx, element_path(here, i), key, (*array)[i].get_object()))
            blocks.push_back(AlloyStatement{std::move(*block)});
        }
        continue;
      }
    }
    // Must come before lower_alloy_value, which would accept the marker here and write the target
    // as the attribute's value.
    if (classify_alloy_value_table(value) == AlloyTableKind::Attachment) {
      push_alloy_diagnostic(
          ctx, core::Level::spec, "alloy.attachment",
          fmt::format("{}: {{ attachment = true }} is an element of a list", here));
      continue;
    }
    if (const auto* table_value = block_table(value)) {
      if (auto block = lower_alloy_block(ctx, here, key, *table_value))
        blocks.push_back(AlloyStatement{std::move(*block)});
      continue;
    }
    auto lowered = lower_alloy_value(ctx, here, value);
    // No value means no attribute, and the name is then not checked either.
    if (!lowered) continue;
    // A bad name is reported, but the attribute is still written under it.
    auto name = check_alloy_attribute_name(ctx, here, key);
    attributes.push_back(AlloyStatement{AlloyAttribute{std::move(name), std::move(*lowered)}});
  }
  if (listed_blocks != nullptr) lower_top_level_blocks(ctx, *listed_blocks, blocks);
  attributes.insert(attributes.end(), std::make_move_iterator(blocks.begin()),
                    std::make_move_iterator(blocks.end()));
  return attributes;
}

// A key that does not parse discards the whole block before its body is lowered, so problems
// inside it are not reported.
std::optional<AlloyBlock> lower_alloy_block(AlloyLowering& ctx, std::string_view path,
                                            std::string_view key, const json::object& table) {
  auto parsed = parse_alloy_block_key(key);
  if (!parsed) {
    push_alloy_diagnostic(
        ctx, core::Level::spec, "alloy.name",
        fmt::format("{}: {} is no block name (a.b, or a.b \"label\")", path, key));
    return std::nullopt;
  }
  AlloyBlock block;
  block.name = std::move(parsed->name);
  block.label = std::move(parsed->label);
  block.body = lower_alloy_body(ctx, path, table);
  return block;
}

std::optional<AlloyBlockKey> parse_alloy_block_key(std::string_view key) {
  AlloyBlockKey out;
  std::string_view name = key;
  // Splits at the first space only; whatever follows must be one quoted identifier, so an unquoted
  // label or a second space is refused.
  if (const auto space = key.find(' '); space != std::string_view::npos) {
    const std::string_view label = key.substr(space + 1);
    name = key.substr(0, space);
    // The size test comes first because front() needs a character, and because a lone quote would
    // otherwise pass as both the opening and the closing one.
    if (label.size() < 2 || label.front() != '"' || label.back() != '"') return std::nullopt;
    out.label = std::string(label.substr(1, label.size() - 2));
    if (!is_alloy_identifier(*out.label)) return std::nullopt;
  }
  out.name = split_dots(name);
  for (const auto& segment : out.name) {
    if (!is_alloy_identifier(segment)) return std::nullopt;
  }
  return out;
}

std::string check_alloy_attribute_name(AlloyLowering& ctx, std::string_view path,
                                       std::string_view key) {
  // The three keywords are named here so that they are reported even if they have the shape of an
  // identifier.
  if (!is_alloy_identifier(key) || key == "null" || key == "true" || key == "false") {
    push_alloy_diagnostic(
        ctx, core::Level::spec, "alloy.name",
        fmt::format("{}: {} is no attribute name of the Alloy syntax", path, key));
  }
  return std::string(key);
}

// Gives nothing for a malformed reference, for an attachment without a target, and for a literal
// that wraps either of them.
std::optional<AlloyValue> lower_alloy_value(AlloyLowering& ctx, std::string_view path,
                                            const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return AlloyValue::null();
    case json::kind::bool_: return AlloyValue::boolean(value.get_bool());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return AlloyValue::number(number_text(value));
    case json::kind::string: {
      const std::string_view text = value.get_string();
      check_reserved_text(ctx, path, text);
      return AlloyValue::string(std::string(text));
    }
    case json::kind::array: {
      AlloyValue::Array out;
      const auto& array = value.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        // An element without a value shortens the list, while the paths keep counting by the index
        // in the spec: a bad first reference is reported as t[0] and the list comes out without
        // it.
        if (auto element = lower_alloy_value(ctx, element_path(path, i), array[i]))
          out.push_back(std::move(*element));
      }
      return AlloyValue::array(std::move(out));
    }
    case json::kind::object: break;
  }
  const auto& object = value.get_object();
  // Must precede the classification, which would let a secret table through as Plain and write it
  // as an ordinary object.
  if (const auto* ref = secret_ref(object)) {
    // A format text could otherwise name a second secret that composition
    // never checked for delivery.
    if (const auto* format = object.if_contains("format"); format && format->is_string())
      check_reserved_text(ctx, fmt::format("{}.format", path), format->get_string());
    return AlloyValue::string(lower_secret(object, *ref));
  }
  switch (classify_alloy_value_table(value)) {
    case AlloyTableKind::Reference:
      return lower_reference(ctx, path, object.begin()->value().get_string());
    // Only the wrapper goes away: markers inside the literal still apply, and the path does not
    // mention it, so a member a of x is reported as x.a.
    case AlloyTableKind::Literal: return lower_alloy_value(ctx, path, object.begin()->value());
    case AlloyTableKind::Attachment:
      // A missing target is not reported; the element just disappears from its list.
      if (!ctx.attachment_target) return std::nullopt;
      return AlloyValue::reference(*ctx.attachment_target);
    case AlloyTableKind::Plain: break;
  }
  // Within a value a plain table is an object, never a block, and null members are kept.
  AlloyValue::Object out;
  for (const auto& entry : object) {
    // Keys are written as quoted strings when they are no identifiers.
    check_reserved_text(ctx, entry_path(path, entry.key()), entry.key());
    if (auto lowered = lower_alloy_value(ctx, entry_path(path, entry.key()), entry.value()))
      out.emplace_back(std::string(entry.key()), std::move(*lowered));
  }
  return AlloyValue::object(std::move(out));
}

void stringify_label_values(const json::object& labels, AlloyLabelMap& target) {
  for (const auto& entry : labels) {
    // Strings bypass the JSON writer, which would put quotes around them.
    std::string text = entry.value().is_string() ? std::string(entry.value().get_string())
                                                 : core::to_json_text(entry.value());
    bool replaced = false;
    // A linear search over a vector keeps the order of the labels, which a sorted map would lose.
    for (auto& [k, v] : target) {
      if (k == entry.key()) {
        v = text;
        replaced = true;
        break;
      }
    }
    if (!replaced) target.emplace_back(std::string(entry.key()), std::move(text));
  }
}

}  // namespace td::alloy
