/*
 * Turns Alloy text into a layer of instances. Parsing comes first, then the choice of components,
 * then a map from source ids to instance keys, and only then the bodies, because a reference may
 * name a component further down. Values that options can hold become JSON, expressions at a
 * component's top level stay Alloy text in raw, and renames and dropped parts are gathered as
 * notes that end up as the layer's warnings. The entry points at the end feed this converter from
 * a text, a single file or a directory.
 */
#include "td-alloy/import.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"
#include "td-alloy/render.hpp"
#include "td-core/file_read.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

// The name under which a block's table is stored in the options. The label is part of it, so two
// blocks of the same name with different labels do not collide.
std::string display_name(const AlloyBlock& b) {
  if (!b.label) return b.joined_name();
  return fmt::format("{} \"{}\"", b.joined_name(), *b.label);
}

// The first n segments joined by dots; n must not exceed the number of segments.
std::string join(const AlloyReference& segments, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  return out;
}

// Calls and other computed expressions, and null, which a spec file
// cannot hold; references are values.
bool holds_expression(const AlloyValue& value) {
  if (value.is_expression() || std::holds_alternative<AlloyValue::Null>(value.v)) return true;
  if (const auto* a = std::get_if<AlloyValue::Array>(&value.v))
    return std::any_of(a->begin(), a->end(), holds_expression);
  if (const auto* o = std::get_if<AlloyValue::Object>(&value.v))
    return std::any_of(o->begin(), o->end(),
                       [](const auto& e) { return holds_expression(e.second); });
  return false;
}

// Looks through nested blocks to any depth, since one expression far down is enough to keep the
// outer block from becoming options.
bool block_holds_expression(const std::vector<AlloyStatement>& body) {
  return std::any_of(body.begin(), body.end(), [](const AlloyStatement& s) {
    if (const auto* a = s.as_attribute()) return holds_expression(a->value);
    return block_holds_expression(s.as_block()->body);
  });
}

// Tells which attribute values need the literal wrapper. In the options a plain table stands for a
// block, so an object, or an array with an object among its elements, has to be marked as a value.
bool is_table_like(const AlloyValue& value) {
  if (std::holds_alternative<AlloyValue::Object>(value.v)) return true;
  if (const auto* a = std::get_if<AlloyValue::Array>(&value.v)) {
    return std::any_of(a->begin(), a->end(), [](const AlloyValue& e) {
      return std::holds_alternative<AlloyValue::Object>(e.v);
    });
  }
  return false;
}

json::value number_value(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only plain digits after an optional sign are tried as an integer; text with a point or an
  // exponent goes straight to the floating-point path.
  const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) {
    std::int64_t i = 0;
    // from_chars accepts a leading minus but no plus, so the plus is stepped over.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), i);
    // A number outside the 64-bit range fails here and falls through to double:
    // 9223372036854775808 is one too large and comes out as about 9.22e18.
    if (ec == std::errc() && end == text.data() + text.size()) return i;
  }
  double d = 0;
  std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), text.data() + text.size(), d);
  return d;
}

// A missing or empty label becomes "_", and a leading digit gets "_" in front, so the result can
// start an identifier. A label with the system's own prefix gets "c_", as in taldrin_logs to
// c_taldrin_logs, to keep it apart from the components the rendering adds.
std::string sanitized_label(const std::optional<std::string>& label) {
  std::string out;
  sanitize_alloy_identifier(label.value_or(""), out);
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(0, "_");
  if (out.starts_with(kAlloyOwnPrefix)) out.insert(0, "c_");
  return out;
}

}  // namespace

// Goes down through arrays and objects. Callers sort out null and expressions with
// holds_expression first, because they have no form here and would come back as null.
json::value convert_alloy_value(const AlloyValue& value, const AlloyKeyMap& keys) {
  return std::visit(
      [&](const auto& v) -> json::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, AlloyValue::Number>) {
          return number_value(v.text);
        } else if constexpr (std::is_same_v<T, AlloyValue::String>) {
          return json::string(v.value);
        } else if constexpr (std::is_same_v<T, AlloyValue::Array>) {
          json::array out;
          for (const auto& e : v) out.push_back(convert_alloy_value(e, keys));
          return out;
        } else if constexpr (std::is_same_v<T, AlloyValue::Object>) {
          json::object out;
          for (const auto& [k, e] : v) out[k] = convert_alloy_value(e, keys);
          return out;
        } else if constexpr (std::is_same_v<T, AlloyReference>) {
          std::string text = join(v, v.size());
          // Tries the longest leading part first and always leaves at least one segment for the
          // export. For discovery.docker.Main.targets it starts with three segments, finds
          // discovery.docker.Main and gives discovery.docker.main.targets. Paths of fewer than
          // three segments skip the loop and keep their text, as do references to components
          // outside the map.
          for (std::size_t n = v.size() >= 3 ? v.size() - 1 : 0; n >= 2; --n) {
            auto it = keys.find(join(v, n));
            if (it == keys.end()) continue;
            text = it->second;
            for (std::size_t i = n; i < v.size(); ++i) text += "." + v[i];
            break;
          }
          json::object out;
          out["ref"] = std::move(text);
          return out;
        } else {
          return nullptr;  // null and expressions go to raw before this
        }
      },
      value.v);
}

// Works through one body in document order. With raw_allowed, at a component's top level, whatever
// holds an expression is moved to raw; nested bodies are converted without it, where an attribute
// with an expression is dropped with a note.
AlloyBodyConversion convert_alloy_body_to_options(std::string_view key,
                                                  const std::vector<AlloyStatement>& body,
                                                  bool raw_allowed, const AlloyKeyMap& keys,
                                                  std::vector<std::string>& notes) {
  std::vector<std::string> names;
  for (const auto& s : body) {
    if (const auto* b = s.as_block()) names.push_back(display_name(*b));
  }
  // Block names must be strictly ascending and free of dots for the blocks to be stored as plain
  // keys. Sorting the keys then leaves their order unchanged. Three rule blocks fail this because
  // neighbours are equal.
  bool orderly = std::is_sorted(names.begin(), names.end()) &&
                 std::adjacent_find(names.begin(), names.end()) == names.end() &&
                 std::none_of(names.begin(), names.end(), [](const std::string& n) {
                   return n.find('.') != std::string::npos;
                 });

  AlloyBodyConversion out;
  json::array listed;
  for (const auto& s : body) {
    if (const auto* a = s.as_attribute()) {
      if (holds_expression(a->value)) {
        if (raw_allowed) {
          out.raw.push_back(s);
        } else {
          notes.push_back(fmt::format("{}: {} holds an expression; set it in raw", key, a->name));
        }
        continue;
      }
      json::value converted = convert_alloy_value(a->value, keys);
      // Without the wrapper, external_labels = { a = "b" } would read as a block named
      // external_labels.
      if (is_table_like(a->value)) converted = json::object{{"literal", std::move(converted)}};
      out.options[a->name] = std::move(converted);
      continue;
    }
    const AlloyBlock& b = *s.as_block();
    // The block moves whole, plain attributes included, so that its settings are not split between
    // options and raw.
    if (raw_allowed && block_holds_expression(b.body)) {
      out.raw.push_back(s);
      continue;
    }
    const std::string name = display_name(b);
    json::object table = convert_alloy_body_to_options(key, b.body, false, keys, notes).options;
    // One block out of order sends every converted block of this body to the list, where each
    // entry is a table with a single key and the document order survives.
    if (raw_allowed && !orderly) {
      listed.push_back(json::object{{name, std::move(table)}});
      continue;
    }
    // Nested bodies have no such list, so the blocks are still stored by name and the user is
    // told. The note is given once for each block, not once for the body.
    if (!raw_allowed && !orderly) {
      notes.push_back(
          fmt::format("{}: the blocks inside {} change order when sorted; check the imported order",
                      key, name));
    }
    // A second block of the same name turns the stored table into an array and later ones are
    // appended: sub { b = 1 } and sub { a = 2 } become [{"b":1},{"a":2}].
    auto* slot = out.options.if_contains(name);
    if (slot == nullptr) {
      out.options[name] = std::move(table);
    } else if (slot->is_array()) {
      slot->get_array().push_back(std::move(table));
    } else {
      *slot = json::array{std::move(*slot), std::move(table)};
    }
  }
  if (!listed.empty()) out.options["blocks"] = std::move(listed);
  return out;
}

std::optional<std::uint32_t> alloy_parse_error_line(std::string_view text) {
  auto doc = parse_alloy_document(text);
  if (doc) return std::nullopt;
  return static_cast<std::uint32_t>(doc.error().line);
}

Result<spec::ImportedLayer> AlloyImportConverter::convert(
    std::string_view file_name, std::string_view text, const spec::ImportOptions& options) const {
  auto doc = parse_alloy_document(text);
  if (!doc) return fail("import.parse", fmt::format("{}: {}", file_name, doc.error().display()));

  // These point into the parsed document, which has to stay alive and unchanged until the bodies
  // are converted.
  std::vector<const AlloyBlock*> kept;
  for (const AlloyBlock* b : alloy_user_body(*doc)) {
    if (is_alloy_component_block(*b)) kept.push_back(b);
  }

  std::vector<std::string> notes;
  // Walks the document's own top level, not the chosen components, to report what is left out. In
  // a rendered configuration the declare block is noted here although the components inside it are
  // imported.
  for (const auto& s : doc->body) {
    if (const auto* a = s.as_attribute()) {
      notes.push_back(fmt::format("top-level attribute {}: not imported", a->name));
      continue;
    }
    const AlloyBlock& b = *s.as_block();
    if (!b.label) {
      // An unlabelled component of a plain file is imported (under the
      // label "_", with its own note); only the rest is local config.
      if (std::find(kept.begin(), kept.end(), &b) == kept.end())
        notes.push_back(fmt::format("{} block: local config, not imported", b.joined_name()));
    } else if (is_alloy_config_block(b.name.front())) {
      notes.push_back(fmt::format("{}: modules and local config are not imported", b.full_name()));
    }
  }

  if (kept.empty())
    return fail("import.empty", fmt::format("{}: no components to import", file_name));

  // Has to be complete before the first body is converted, or references to later components would
  // keep their old ids.
  AlloyKeyMap keys;
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> instance_keys;
  for (const AlloyBlock* b : kept) {
    const std::string base = fmt::format("{}.{}", b->joined_name(), sanitized_label(b->label));
    std::string key = base;
    // Different source labels can end in the same key. "Default" and then "default" give default
    // and default_2, so the earlier component in the document keeps the plain key.
    for (int n = 2; taken.contains(key); ++n) key = fmt::format("{}_{}", base, n);
    taken.insert(key);
    const std::string source = b->full_name();
    if (key != source) {
      notes.push_back(fmt::format(
          "{}: renamed to {} (labels of instance keys are [a-z_][a-z0-9_]*, taldrin* is "
          "reserved)",
          source, key));
    }
    // Stored even when nothing changed, so finding an id in the map does not by itself mean it was
    // renamed.
    keys.insert_or_assign(source, key);
    instance_keys.push_back(std::move(key));
  }

  spec::ImportedLayer layer;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& key = instance_keys[i];
    auto converted = convert_alloy_body_to_options(key, kept[i]->body, true, keys, notes);
    json::object instance;
    if (!converted.options.empty()) instance["options"] = std::move(converted.options);
    if (!converted.raw.empty()) {
      std::string raw = render_alloy_body(converted.raw, 0);
      std::string spaced;
      for (char c : raw) {
        if (c == '\t') {
          spaced += "  ";
        } else {
          spaced += c;
        }
      }
      instance["raw"] = std::move(spaced);

      // References in options are rewritten through the map, but raw text keeps the ids of the
      // source. One note for each instance is enough, so the search stops at the first renamed
      // component.
      bool renamed = false;
      for (const auto& s : converted.raw) {
        std::vector<AlloyReference> refs;
        if (const auto* a = s.as_attribute()) {
          collect_references(a->value, refs);
        } else {
          refs = s.as_block()->references();
        }
        for (const auto& ref : refs) {
          // Leading parts of two segments up to one short of the whole path.
          for (std::size_t n = 2; n < ref.size() && !renamed; ++n) {
            auto it = keys.find(join(ref, n));
            // Entries that map an id to itself are no reason for a note.
            renamed = it != keys.end() && it->first != it->second;
          }
        }
      }
      if (renamed)
        notes.push_back(
            fmt::format("{}: raw refers to a renamed component; update the reference", key));
    }
    layer.instances[key] = std::move(instance);
  }

  layer.name = spec::imported_object_name(file_name, "alloy");
  auto path = spec::imported_spec_file_path(options, layer.name);
  if (!path) return std::unexpected(std::move(path.error()));
  layer.path = std::move(*path);
  layer.source = std::string(file_name);
  layer.agent_kind = "alloy";
  layer.warnings = std::move(notes);
  return layer;
}

Result<spec::ImportResult> import_alloy_config(std::string_view file_name, std::string_view text,
                                               const spec::ImportOptions& options) {
  return spec::import_configuration(AlloyImportConverter{}, file_name, text, options);
}

Result<spec::ImportResult> import_alloy_path(std::string_view path,
                                             const spec::ImportOptions& options) {
  namespace fs = std::filesystem;
  const fs::path root{std::string(path)};
  std::error_code ec;
  // An error here, such as a missing path, counts as "not a directory" and leaves it to the file
  // read below to report the reason.
  if (fs::is_directory(root, ec)) {
    std::vector<fs::path> files;
    // Does not descend into subdirectories. A failed open or step ends the loop through ec, which
    // is why it is tested again afterwards; otherwise a partial listing would be imported as if
    // complete.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".alloy") files.push_back(it->path());
    }
    if (ec) return fail("import.read", fmt::format("reading {}: {}", path, ec.message()));
    // The order of directory entries is unspecified. Sorting makes the joined text repeatable, and
    // with it the numbers added to colliding keys.
    std::sort(files.begin(), files.end());
    if (files.empty()) return fail("import.empty", fmt::format("{}: no .alloy files", path));
    // An entry that cannot be read is passed over; with none read, the
    // empty text imports nothing and says so.
    std::string joined;
    for (const auto& f : files) {
      auto text = core::read_whole_file(f);
      if (!text) continue;
      joined += *text;
      // Keeps the last line of one file apart from the first line of the next when a file has no
      // final newline.
      joined += '\n';
    }
    // The filename of "edge/" is empty, so trailing slashes are cut before the name is taken; a
    // lone "/" is left as it is.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string name = fs::path(std::string(trimmed)).filename().string();
    // Paths such as "." or "/" give no usable layer name, so a fixed one stands in.
    const bool unnamed = name.empty() || name == "." || name == ".." || name == "/";
    const std::string source = unnamed ? "config.alloy" : name + ".alloy";
    return import_alloy_config(source, joined, options);
  }
  auto text = core::read_whole_file(root);
  if (!text) return fail("import.read", fmt::format("reading {}: {}", path, text.error().message()));
  return import_alloy_config(path, *text, options);
}

}  // namespace td::alloy
