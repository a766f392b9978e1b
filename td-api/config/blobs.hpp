#pragma once
// The `blobs` section: blobs as files under a directory, or as objects in
// an S3-compatible bucket. The S3 credentials never stand in the file: they
// come from TALDRIN_S3_ACCESS_KEY_ID and TALDRIN_S3_SECRET_ACCESS_KEY when
// the store is opened.

#include <filesystem>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct S3 {
  // Unset: the standard endpoint of `region`.
  std::optional<std::string> endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;

  static constexpr auto describe() {
    using core::field;
    return core::record<S3>("S3", {.strict = true}, field("endpoint", &S3::endpoint).defaulted(),
                            field("region", &S3::region), field("bucket", &S3::bucket),
                            field("prefix", &S3::prefix).defaulted());
  }
  friend bool operator==(const S3&, const S3&) = default;
};

struct Blobs {
  // "fs" or "s3", checked when the store is opened.
  std::string backend = "fs";
  // The loader moves it under database.data_dir unless the document gave it.
  std::filesystem::path dir = "/var/lib/taldrin/blobs";
  std::optional<S3> s3;

  static constexpr auto describe() {
    using core::field;
    return core::record<Blobs>(
        "Blobs", {.strict = true}, field("backend", &Blobs::backend).defaulted(),
        field("dir", &Blobs::dir).defaulted(), field("s3", &Blobs::s3).defaulted());
  }
  friend bool operator==(const Blobs&, const Blobs&) = default;
};

}  // namespace td::api
