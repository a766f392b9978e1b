#pragma once
// Usage objects: which apps (counted per product of a catalogue) and which
// web domains the host agent observes on the hosts a selector picks.
//
// The reader checks shapes only; durations, port ranges, product names and
// the "unmapped" choice are left to validation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// One product of the catalogue: the patterns of the apps that count for it.
struct Product {
  std::string name;
  std::vector<std::string> match;

  friend bool operator==(const Product&, const Product&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Product>("Product", {.strict = true, .omit_absent = true},
                                 field("name", &Product::name), field("match", &Product::match));
  }
};

struct UsageApps {
  std::optional<std::string> unmapped;  // "drop" or "bucket" by validation

  friend bool operator==(const UsageApps&, const UsageApps&) = default;
  static constexpr auto describe() {
    return core::record<UsageApps>("UsageApps", {.strict = true, .omit_absent = true},
                                   core::field("unmapped", &UsageApps::unmapped).defaulted());
  }
};

struct UsageWeb {
  std::vector<std::string> domains;
  std::optional<std::string> idle_threshold;  // a duration text

  friend bool operator==(const UsageWeb&, const UsageWeb&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<UsageWeb>("UsageWeb", {.strict = true, .omit_absent = true},
                                  field("domains", &UsageWeb::domains),
                                  field("idleThreshold", &UsageWeb::idle_threshold).defaulted());
  }
};

struct Usage {
  core::Selector selector;  // the hosts observed
  std::string interval;     // a duration text
  std::uint16_t port = 0;
  std::vector<Product> products;
  UsageApps apps;  // always written, as {} without "unmapped"
  std::optional<UsageWeb> web;

  friend bool operator==(const Usage&, const Usage&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Usage>(
        "Usage", {.strict = true, .omit_absent = true}, field("selector", &Usage::selector),
        field("interval", &Usage::interval), field("port", &Usage::port),
        field("products", &Usage::products).defaulted().omit_empty(),
        field("apps", &Usage::apps).defaulted(), field("web", &Usage::web).defaulted());
  }
};

// Compiled once, in usage_read.cpp.
extern template Result<Usage> read_record_with_path<Usage>(const boost::json::value&);

}  // namespace td::spec
