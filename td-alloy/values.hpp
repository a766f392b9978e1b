#pragma once
// Lowering a component instance's options (a spec table) into the body of
// its Alloy block: which entries become attributes and which blocks, and
// the marker tables by which spec authors write references, literal
// objects, attachment points and secrets. Nothing here stops a rendering:
// every problem is a diagnostic and the offending entry is left out.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-alloy-syntax/tree.hpp"
#include "td-core/diagnostic.hpp"

namespace td::alloy {

// The context of one component instance.
struct AlloyLowering {
  std::vector<core::Diagnostic> diagnostics;
  std::string instance;  // begins every message
  std::function<bool(std::string_view)> component_exists;
  // What `{ attachment = true }` stands for, e.g. "prometheus.remote_write.x.receiver".
  std::optional<std::string> attachment_target;
};

enum class AlloyTableKind { Plain, Reference, Literal, Attachment };

// Only an object of exactly one entry can be other than Plain.
AlloyTableKind classify_alloy_value_table(const boost::json::value& value);

// The statements of a body: attributes first, then blocks. `path` is the
// key path of `table` inside the options, empty at the top (where the
// entry `blocks` lists further blocks).
std::vector<AlloyStatement> lower_alloy_body(AlloyLowering& ctx, std::string_view path,
                                             const boost::json::object& table);

std::optional<AlloyBlock> lower_alloy_block(AlloyLowering& ctx, std::string_view path,
                                            std::string_view key, const boost::json::object& table);

std::optional<AlloyValue> lower_alloy_value(AlloyLowering& ctx, std::string_view path,
                                            const boost::json::value& value);

struct AlloyBlockKey {
  std::vector<std::string> name;
  std::optional<std::string> label;
  friend bool operator==(const AlloyBlockKey&, const AlloyBlockKey&) = default;
};
// `a.b` or `a.b "label"`; nothing when the key has another shape.
std::optional<AlloyBlockKey> parse_alloy_block_key(std::string_view key);

// The key itself; a diagnostic when it cannot name an attribute.
std::string check_alloy_attribute_name(AlloyLowering& ctx, std::string_view path,
                                       std::string_view key);

// Every entry as text (strings as they are, other values as compact JSON);
// a key already in `target` keeps its place and takes the new value.
using AlloyLabelMap = std::vector<std::pair<std::string, std::string>>;
void stringify_label_values(const boost::json::object& labels, AlloyLabelMap& target);

void push_alloy_diagnostic(AlloyLowering& ctx, core::Level level, std::string code,
                           std::string_view text);

// The placeholder prefix no user text may contain.
inline constexpr std::string_view kAlloyReservedNeedle = "@{taldrin";

}  // namespace td::alloy
