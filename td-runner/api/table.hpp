#pragma once
// What the system knows of the test API object `app`: its methods, which of
// them take selectors or belong to one target, and the script notation of an
// element selector that generated scripts use.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace td::runner {

// The methods of `app`, in the API's order.
inline constexpr std::array<std::string_view, 37> TEST_API_METHODS = {
    "step",         "find",         "waitFor",      "click",       "fill",
    "clear",        "press",        "typeText",     "drag",        "clickAt",
    "assert",       "softAssert",   "expectText",   "expectVisible", "expectHidden",
    "expectValue",  "expectUrl",    "expectTable",  "expectImage", "snapshot",
    "screenshot",   "readText",     "readTable",    "wait",        "navigate",
    "request",      "secret",       "cleanup",      "cookies",     "closePage",
    "answerDialogs", "upload",      "dismissWindows", "hover",     "select",
    "check",        "scroll"};

// Those whose first argument (and for drag also the second) is a selector.
inline constexpr std::array<std::string_view, 19> SELECTOR_METHODS = {
    "find",     "fill",     "drag",       "click",      "clear",       "hover",       "check",
    "select",   "scroll",   "upload",     "waitFor",    "readText",    "readTable",   "expectText",
    "expectValue", "expectTable", "expectImage", "expectHidden", "expectVisible"};

inline constexpr std::array<std::string_view, 6> BROWSER_ONLY_METHODS = {
    "upload", "cookies", "navigate", "closePage", "expectUrl", "answerDialogs"};
inline constexpr std::array<std::string_view, 1> DESKTOP_ONLY_METHODS = {"dismissWindows"};

// Selector fields that only one target takes (window also as the lone key
// of a browser test's waitFor outside an array).
inline constexpr std::array<std::string_view, 4> BROWSER_SELECTOR_FIELDS = {"pierce", "xpath",
                                                                            "frame", "css"};
inline constexpr std::array<std::string_view, 4> DESKTOP_SELECTOR_FIELDS = {
    "ocr", "window", "className", "automationId"};
// Keys of a waitFor object that only browser tests take.
inline constexpr std::array<std::string_view, 5> BROWSER_WAIT_KEYS = {"url", "page", "dialog",
                                                                      "response", "download"};

// At most this many selectors in a selector array.
inline constexpr std::size_t SELECTOR_ARRAY_MAX = 8;

bool is_test_api_method(std::string_view name);
bool is_selector_method(std::string_view name);

// A value that owns its one element and copies it with itself.
template <class T>
class Owned {
 public:
  Owned(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Owned(const Owned& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  friend bool operator==(const Owned& a, const Owned& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

struct SelectorFields {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::string> automationId;
  std::optional<std::string> className;
  std::optional<std::string> ocr;
  std::optional<std::string> window;
  std::optional<Owned<SelectorFields>> within;
  bool exact = false;
  friend bool operator==(const SelectorFields&, const SelectorFields&) = default;
};

struct ElementSelector;

namespace selector {
struct Role {
  std::optional<std::string> role;
  std::optional<std::string> name;
  friend bool operator==(const Role&, const Role&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Css {
  std::string css;
  friend bool operator==(const Css&, const Css&) = default;
};
struct Xpath {
  std::string xpath;
  friend bool operator==(const Xpath&, const Xpath&) = default;
};
struct Pierce {
  std::string pierce;
  friend bool operator==(const Pierce&, const Pierce&) = default;
};
struct Fields {
  SelectorFields fields;
  friend bool operator==(const Fields&, const Fields&) = default;
};
struct Frame {
  std::optional<Owned<ElementSelector>> inner;
  std::optional<std::string> frame;
  std::optional<Owned<ElementSelector>> within;
  bool exact = false;
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Image {
  std::string image;
  double threshold = 0.9;
  friend bool operator==(const Image&, const Image&) = default;
};
}  // namespace selector

struct ElementSelector {
  std::variant<selector::Role, selector::Text, selector::Css, selector::Xpath, selector::Pierce,
               selector::Fields, selector::Frame, selector::Image>
      value;
  friend bool operator==(const ElementSelector&, const ElementSelector&) = default;
};

// The selector's entries in script notation: "key: value" each.
std::vector<std::string> selector_fields(const ElementSelector& selector);

// "{ " + the entries joined by ", " + " }" ("{  }" without entries).
std::string format_selector(const ElementSelector& selector);

}  // namespace td::runner
