#pragma once
// Three error kinds whose debug form (the form written to logs and into
// wrapped error chains) is built mechanically from variant and field names,
// so log lines keep the same words:
//   bare variant        OutOfFuel
//   one inner value     Rejected("unknown time zone")
//   named fields        Content { path: "a/b.toml", reason: "too large" }
// What users are shown is the raising component's own message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace td::api {

// An inner value of an error variant, held in its debug form.
struct DebugValue {
  std::string form;

  // A text: quoted.
  static DebugValue text(std::string_view text);
  // Another error: its own debug form, as that error writes it.
  static DebugValue error(std::string form) { return DebugValue{std::move(form)}; }

  friend bool operator==(const DebugValue&, const DebugValue&) = default;
};

// The start-up check that the deployment keys match the key fingerprints
// stored in the database.
class KeyringCheckError {
 public:
  enum class Variant { WrongKey, Decrypt, Other, Db };

  static KeyringCheckError wrong_key() { return {Variant::WrongKey, {}}; }
  static KeyringCheckError decrypt() { return {Variant::Decrypt, {}}; }
  static KeyringCheckError other(std::string_view message) {
    return {Variant::Other, DebugValue::text(message)};
  }
  static KeyringCheckError db(DebugValue error) { return {Variant::Db, std::move(error)}; }

  Variant variant() const { return variant_; }
  std::string debug() const;

 private:
  KeyringCheckError(Variant v, std::optional<DebugValue> inner)
      : variant_(v), inner_(std::move(inner)) {}
  Variant variant_;
  std::optional<DebugValue> inner_;
};

// Reading and verifying a catalog bundle.
class BundleError {
 public:
  enum class Variant { Io, Archive, Manifest, Signature, Content, Limit, Key };

  static BundleError io(std::string_view path, DebugValue source);
  // Archive, Manifest, Signature, Limit or Key with its inner error.
  static BundleError wrapping(Variant v, DebugValue inner);
  static BundleError content(std::string_view path, std::string_view reason);

  Variant variant() const { return variant_; }
  std::string debug() const;
  // The I/O error of Io; no other variant has a cause.
  const DebugValue* cause() const;

 private:
  explicit BundleError(Variant v) : variant_(v) {}
  Variant variant_;
  std::optional<DebugValue> inner_;  // inner value, or `source` of Io
  std::string path_;
  std::string reason_;
};

// Running a WebAssembly tool module (parser and VRL trials).
class WasmToolError {
 public:
  enum class Variant {
    Compile,
    NotLoaded,
    Instantiate,
    Timeout,
    OutOfFuel,
    Exit,
    Trap,
    InvalidRequest,
    Rejected,
    Response,
    Cache,
  };

  // Compile, NotLoaded, Instantiate, Timeout, InvalidRequest, Rejected or
  // Response with its inner value.
  static WasmToolError wrapping(Variant v, DebugValue inner);
  static WasmToolError out_of_fuel() { return WasmToolError(Variant::OutOfFuel); }
  static WasmToolError exit(std::int32_t code, std::string_view stderr_text);
  static WasmToolError trap(std::string_view message, std::string_view stderr_text);
  static WasmToolError cache(std::string_view path, DebugValue source);

  Variant variant() const { return variant_; }
  std::string debug() const;
  // The error of Cache; no other variant has a cause.
  const DebugValue* cause() const;

 private:
  explicit WasmToolError(Variant v) : variant_(v) {}
  Variant variant_;
  std::optional<DebugValue> inner_;  // inner value, or `source` of Cache
  std::int32_t code_ = 0;
  std::string path_;     // Cache
  std::string message_;  // Trap
  std::string stderr_;   // Exit, Trap
};

}  // namespace td::api
