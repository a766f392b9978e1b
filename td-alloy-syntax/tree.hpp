#pragma once
// The Alloy syntax tree: attributes and blocks, with literal values,
// arrays, objects and dotted references kept structured and every other
// expression kept as its exact source text plus the references inside it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace td::alloy {

// Segments of a dotted reference: prometheus, remote_write, default, receiver.
using AlloyReference = std::vector<std::string>;

struct AlloyValue {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Number {
    std::string text;  // the source text, a leading "-" per unary minus
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct String {
    std::string value;  // decoded
    friend bool operator==(const String&, const String&) = default;
  };
  struct Expression {
    std::string text;  // exact source text
    std::vector<AlloyReference> references;
    friend bool operator==(const Expression&, const Expression&) = default;
  };
  using Array = std::vector<AlloyValue>;
  // Source order; a key written twice stays twice.
  using Object = std::vector<std::pair<std::string, AlloyValue>>;

  std::variant<Null, bool, Number, String, Array, Object, AlloyReference, Expression> v;

  static AlloyValue null() { return {Null{}}; }
  static AlloyValue boolean(bool b) { return {b}; }
  static AlloyValue number(std::string text) { return {Number{std::move(text)}}; }
  static AlloyValue string(std::string value) { return {String{std::move(value)}}; }
  static AlloyValue array(Array elements) { return {std::move(elements)}; }
  static AlloyValue object(Object entries) { return {std::move(entries)}; }
  static AlloyValue expression(std::string text, std::vector<AlloyReference> refs = {}) {
    return {Expression{std::move(text), std::move(refs)}};
  }
  // The dotted text split at every ".".
  static AlloyValue reference(std::string_view dotted);

  bool is_expression() const { return std::holds_alternative<Expression>(v); }
  // Null, Bool, Number, String and Reference.
  bool is_simple() const;

  // Defined below the class: comparing the variant needs AlloyValue
  // complete (Object's pairs), which a defaulted comparison inside the
  // class does not have under every compiler.
  friend bool operator==(const AlloyValue&, const AlloyValue&);
};

inline bool operator==(const AlloyValue& a, const AlloyValue& b) { return a.v == b.v; }

struct AlloyStatement;

struct AlloyAttribute {
  std::string name;
  AlloyValue value;
  friend bool operator==(const AlloyAttribute&, const AlloyAttribute&) = default;
};

struct AlloyBlock {
  std::vector<std::string> name;  // dotted name split into segments
  std::optional<std::string> label;
  std::vector<AlloyStatement> body;
  std::vector<std::string> comments;  // line comments attached above the block

  // A block named by the dotted text split at every "." (empty pieces
  // kept), with the label as given; nothing is validated.
  static AlloyBlock make(std::string_view dotted_name, std::optional<std::string> label = {});
  AlloyBlock with_attribute(std::string attr_name, AlloyValue value) &&;
  AlloyBlock with_block(AlloyBlock child) &&;

  // The name segments joined by ".".
  std::string joined_name() const;
  // The component id: the name, then "." and the label when there is one.
  std::string full_name() const;
  // The value of the first direct attribute called `attr_name`.
  const AlloyValue* attribute(std::string_view attr_name) const;
  // Every reference in the body, nested blocks included, in document order.
  std::vector<AlloyReference> references() const;

  friend bool operator==(const AlloyBlock&, const AlloyBlock&) = default;
};

struct AlloyStatement {
  std::variant<AlloyAttribute, AlloyBlock> node;

  const AlloyAttribute* as_attribute() const { return std::get_if<AlloyAttribute>(&node); }
  const AlloyBlock* as_block() const { return std::get_if<AlloyBlock>(&node); }

  friend bool operator==(const AlloyStatement&, const AlloyStatement&) = default;
};

struct AlloyDocument {
  std::vector<std::string> header_comments;
  std::vector<AlloyStatement> body;
  friend bool operator==(const AlloyDocument&, const AlloyDocument&) = default;
};

// Appends the references found in `value` to `out`, in order.
void collect_references(const AlloyValue& value, std::vector<AlloyReference>& out);

// Non-empty; first character a letter (Alphabetic) or "_", the rest letters,
// numbers (Nd, Nl, No) or "_".
bool is_alloy_identifier(std::string_view text);

// Appends one character per input character: ASCII letters lower-cased,
// ASCII digits and "_" kept, everything else "_".
void sanitize_alloy_identifier(std::string_view text, std::string& out);

// Whether `first_segment` names one of the agent's own configuration blocks
// (http, logging, ...), which are never components.
bool is_alloy_config_block(std::string_view first_segment);

// A component: a name of two or more segments whose first segment is not a
// configuration block's.
bool is_alloy_component_block(const AlloyBlock& block);

struct AlloySignalSplit {
  std::vector<AlloyValue> receivers;
  std::vector<AlloyValue> others;
};
// Splits forward targets into the receivers of `signal` ("logs": loki.*,
// "metrics": prometheus.*, each ending in .receiver) and the rest.
AlloySignalSplit split_signal_receivers(const std::vector<AlloyValue>& targets,
                                        std::string_view signal);

}  // namespace td::alloy
