#pragma once
// The bodies of the diagnostics upload API that Elastic agents speak to
// their fleet server: announce a file, send its chunks, finish with a hash
// over the chunks' digests.

#include <cstdint>
#include <string>

#include "td-core/record/describe.hpp"

namespace td::api {

struct UploadFile {
  std::string name;
  std::string mime_type;  // read and not used
  std::int64_t size = 0;
  std::string ext;  // read and not used

  static constexpr auto describe() {
    using R = UploadFile;
    return core::record<R>("UploadFile", {}, core::field("name", &R::name),
                           core::field("mime_type", &R::mime_type).defaulted(),
                           core::field("size", &R::size), core::field("ext", &R::ext).defaulted());
  }
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};

struct NewUpload {
  std::string action_id;
  std::string agent_id;
  std::string src;  // read and not used
  UploadFile file;

  static constexpr auto describe() {
    using R = NewUpload;
    return core::record<R>("NewUpload", {}, core::field("action_id", &R::action_id),
                           core::field("agent_id", &R::agent_id),
                           core::field("src", &R::src).defaulted(), core::field("file", &R::file));
  }
  friend bool operator==(const NewUpload&, const NewUpload&) = default;
};

struct NewUploadResponse {
  std::string upload_id;
  std::int32_t chunk_size = 0;

  static constexpr auto describe() {
    using R = NewUploadResponse;
    return core::record<R>("NewUploadResponse", {}, core::field("upload_id", &R::upload_id),
                           core::field("chunk_size", &R::chunk_size));
  }
  friend bool operator==(const NewUploadResponse&, const NewUploadResponse&) = default;
};

struct TransitHash {
  std::string sha256;  // over the chunks' digests in order, hex

  static constexpr auto describe() {
    using R = TransitHash;
    return core::record<R>("TransitHash", {}, core::field("sha256", &R::sha256));
  }
  friend bool operator==(const TransitHash&, const TransitHash&) = default;
};

struct FinishUpload {
  TransitHash transithash;

  static constexpr auto describe() {
    using R = FinishUpload;
    return core::record<R>("FinishUpload", {}, core::field("transithash", &R::transithash));
  }
  friend bool operator==(const FinishUpload&, const FinishUpload&) = default;
};

}  // namespace td::api
