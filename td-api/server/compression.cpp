/*
 * Turns a request's Accept-Encoding header and a finished answer into a compressed answer, or
 * leaves the answer as it was. compress_response drives the rest: it asks worth_compressing first,
 * then choose_coding, and hands the body to compress, which encodes it whole in one call. The
 * header is parsed through views into the caller's text, with q-values held as integers so that
 * they compare exactly. Nothing is kept between calls, so each compression sets up its own
 * encoder.
 */
#include "td-api/server/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <charconv>
#include <cstdint>

namespace td::api::server {

namespace {

// The order breaks ties in choose_coding, whose `named` array is indexed in step with this one.
constexpr std::array<ContentCoding, 4> kPreference = {ContentCoding::zstd, ContentCoding::br,
                                                      ContentCoding::gzip, ContentCoding::deflate};
constexpr std::size_t kMinimumSize = 32;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// q-value in thousandths; a value that does not read counts as 0.
int read_qvalue(std::string_view params) {
  // Without a q parameter the coding counts fully; when q is repeated, the last one read wins.
  int q = 1000;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !ascii_iequal(trim(param.substr(0, eq)), "q")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    double d = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    // from_chars stops at the first character it cannot use, so the check on `end` is what makes
    // "0.5x" count as 0 instead of 500.
    if (ec != std::errc() || end != value.data() + value.size() || d < 0 || d > 1) return 0;
    // Rounds to the nearest thousandth: 0.8 gives 800, while 0.0004 gives 0 and so refuses the
    // coding.
    q = static_cast<int>(d * 1000 + 0.5);
  }
  return q;
}

// `window_bits` also picks the wrapper: 15 writes a zlib stream, and 16 added to it writes a gzip
// one.
Result<std::string> zlib_compress(std::string_view bytes, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return fail("zlib: cannot start the encoder");
  // The bound is the worst case for these encoder settings, so it is asked for after deflateInit2
  // and lets a single Z_FINISH call do the work.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Runs before `rc` is looked at, so the encoder's memory is freed on failure too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("zlib: compression failed");
  return out;
}

}  // namespace

// The same names are matched against Accept-Encoding and sent in Content-Encoding.
std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::zstd: return "zstd";
    case ContentCoding::br: return "br";
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::deflate: return "deflate";
  }
  return "identity";
}

std::optional<ContentCoding> choose_coding(std::string_view accept_encoding) {
  // Unset differs from 0 here: in "gzip;q=0, *" gzip stays refused, since "*" fills in only for
  // codings left unset.
  std::array<std::optional<int>, kPreference.size()> named{};
  std::optional<int> star;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view token = trim(item.substr(0, semi));
    int q = semi == std::string_view::npos ? 1000 : read_qvalue(item.substr(semi + 1));
    if (token == "*") {
      star = q;
      continue;
    }
    // A token that matches none of ours, "identity" included, is dropped here.
    for (std::size_t i = 0; i < kPreference.size(); ++i) {
      if (ascii_iequal(token, coding_name(kPreference[i]))) named[i] = q;
    }
  }
  std::optional<ContentCoding> best;
  int best_q = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    // With "gzip;q=0.5, *;q=0.1" gzip gets 500 and the other three 100, so gzip is chosen.
    int q = named[i] ? *named[i] : star.value_or(0);
    // Strictly greater, so a tie keeps the earlier coding and a q of 0 never beats the starting 0.
    if (q > best_q) {
      best = kPreference[i];
      best_q = q;
    }
  }
  return best;
}

bool worth_compressing(const http::Response& response) {
  if (response.body.size() < kMinimumSize) return false;
  if (response.headers.contains("content-encoding")) return false;
  auto type = response.headers.get("content-type");
  if (!type) return true;
  std::string_view t = trim(*type);
  // The prefix also covers subtypes such as application/grpc+proto, and gRPC-Web too, hence the
  // exception.
  if (starts_with_icase(t, "application/grpc") && !starts_with_icase(t, "application/grpc-web"))
    return false;
  if (starts_with_icase(t, "image/") && !starts_with_icase(t, "image/svg+xml")) return false;
  if (starts_with_icase(t, "text/event-stream")) return false;
  return true;
}

Result<std::string> compress(ContentCoding coding, std::string_view bytes) {
  switch (coding) {
    case ContentCoding::gzip: return zlib_compress(bytes, 15 + 16);
    case ContentCoding::deflate: return zlib_compress(bytes, 15);
    case ContentCoding::br: {
      std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
      // Holds the buffer's capacity going in and the encoded length coming out.
      std::size_t size = out.size();
      if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                                bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                &size, reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE)
        return fail("brotli: compression failed");
      out.resize(size);
      return out;
    }
    case ContentCoding::zstd: {
      std::string out(ZSTD_compressBound(bytes.size()), '\0');
      std::size_t size =
          ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), ZSTD_CLEVEL_DEFAULT);
      // The return value is either a length or an error code, so it must be tested before it is
      // used as a size.
      if (ZSTD_isError(size)) return fail(std::string("zstd: ") + ZSTD_getErrorName(size));
      out.resize(size);
      return out;
    }
  }
  return fail("unknown content coding");
}

void compress_response(const http::Request& request, http::Response& response) {
  auto accept = request.headers.get("accept-encoding");
  if (!accept || !worth_compressing(response)) return;
  auto coding = choose_coding(*accept);
  if (!coding) return;
  auto compressed = compress(*coding, response.body);
  if (!compressed) return;  // the answer goes out as it is
  response.body = std::move(*compressed);
  // The old length described the uncompressed body.
  response.headers.remove("content-length");
  response.headers.set("content-encoding", std::string(coding_name(*coding)));
  response.headers.add("vary", "accept-encoding");
}

}  // namespace td::api::server
