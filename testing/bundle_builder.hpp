/*
 * Data flows from plain (path, content) pairs to one compressed string: the pairs become the
 * manifest's file list, the finished manifest text is signed, and manifest, signature and payload
 * are laid out as 512-byte tar blocks and compressed in one go. TestSigningKey holds the only
 * lasting state; the rest are free functions that return a new string or append to the caller's.
 * Manifest text must be complete before it is signed, since the signature covers its exact bytes.
 * Lower-level builders accept mismatched or odd input unchecked, so a test can build malformed
 * bundles as well as valid ones.
 */
#pragma once
// Catalog bundles built by the tests: an Ed25519 key pair made at test
// time, ustar/GNU/pax tar entries, zstd compression, and the manifest's
// file list and signature file. Header-only, so the fuzz targets use it
// too.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::testing {

inline std::string bundle_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x0A gives "0a" and each byte yields exactly two digits.
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

inline std::string bundle_sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return bundle_hex(digest, sizeof digest);
}

inline std::string bundle_base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 64-byte signature needs 4 * 22 + 1 = 89 bytes; the resize below then
  // drops the NUL and leaves 88.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A key pair made for one test run.
class TestSigningKey {
 public:
  // A unique_ptr with a function-pointer deleter has no default constructor, so the deleter is
  // given here, before there is a key.
  TestSigningKey() : key_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(key);
  }

  std::string raw_public() const {
    std::string out(32, '\0');
    std::size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }

  // The "PUBLIC KEY" PEM text.
  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
    // freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  // Sixteen hex digits, the first 8 bytes of the SHA-256 of the raw 32-byte public key.
  std::string key_id() const { return bundle_sha256_hex(raw_public()).substr(0, 16); }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL signs with it
    // only in one shot, not through update calls.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return sig;
  }

  // The `signature` entry for a manifest.
  std::string signature_file(std::string_view manifest) const {
    // Nothing is escaped: hex digits and base64 characters can stand in a JSON string as they are.
    return "{\"algorithm\":\"ed25519\",\"key_id\":\"" + key_id() + "\",\"signature\":\"" +
           bundle_base64(sign(manifest)) + "\"}";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

struct TarItem {
  std::string path;
  std::string content;
  char type = '0';
  // Written as a GNU long-name record, or as a pax `path` record, instead
  // of in the header's name field.
  enum class Name { header, gnu_long, pax } name = Name::header;
};

inline std::string tar_header(std::string_view name, std::uint64_t size, char type,
                              bool gnu = false) {
  // Starting from zeros ends short names and leaves unwritten fields, such as the link name,
  // empty. Names over 100 bytes are cut, which is why tar_append has two other ways to carry them.
  std::string h(512, '\0');
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 100), h.begin());
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  // Eleven octal digits and a NUL: 1000 becomes "00000001750". Sizes must stay below 8 GiB to fit.
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  // Both literals fill the 8 bytes of magic and version; the GNU one counts its terminating NUL.
  // The other is split in two because "\000" would be read as a single octal escape.
  if (gnu)
    std::copy_n("ustar  ", 8, h.begin() + 257);
  else
    std::copy_n("ustar\0" "00", 8, h.begin() + 257);
  // The checksum is defined over the header with its own field as blanks, so this must come after
  // every other field and before the sum.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits, a NUL, then a blank. The largest possible sum, 512 * 255 = 130560, is 377000 in
  // octal and still fits.
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Padding is worked out from the whole string, so `out` must begin at an archive's start: 700
// bytes grow by 324 to 1024, and 1024 stay as they are.
inline void tar_pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

inline void tar_append(std::string& out, const TarItem& item) {
  std::string_view header_name = item.path;
  if (item.name == TarItem::Name::gnu_long) {
    // The stored name includes its NUL, and the record's size counts it.
    std::string long_name = item.path + '\0';
    out += tar_header("././@LongLink", long_name.size(), 'L', true);
    out += long_name;
    tar_pad(out);
    // A reader that ignores the long-name record sees this cut name; 99 bytes leave room for a NUL
    // in the field.
    header_name = std::string_view(item.path).substr(0, 99);
  } else if (item.name == TarItem::Name::pax) {
    // For path "ab" the record is 9 bytes; the search starts at 10, finds 2 + 9 = 11, and settles
    // on 11, giving "11 path=ab\n".
    std::string record = " path=" + item.path + "\n";
    // The length counts its own digits.
    std::size_t len = record.size() + 1;
    while (std::to_string(len).size() + record.size() != len) ++len;
    record = std::to_string(len) + record;
    out += tar_header("PaxHeader", record.size(), 'x');
    out += record;
    tar_pad(out);
    // The real path is now only in the pax record, so a reader that skips it shows this name
    // instead.
    header_name = "pax-placeholder";
  }
  out += tar_header(header_name, item.content.size(), item.type,
                    item.name == TarItem::Name::gnu_long);
  out += item.content;
  tar_pad(out);
}

// The entries, then the end-of-archive marker (two zero blocks).
inline std::string tar_archive(const std::vector<TarItem>& items) {
  std::string out;
  for (const auto& item : items) tar_append(out, item);
  out.append(1024, '\0');
  return out;
}

inline std::string zstd_compress(std::string_view data, int level = 3) {
  // The bound covers the worst case for incompressible data, so one call is enough and the resize
  // trims the rest.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The manifest's `files` array for these (path, content) pairs, sorted by
// path.
inline std::string manifest_files_json(std::vector<std::pair<std::string, std::string>> files) {
  // Sorts the by-value copy, leaving the caller's order alone. Equal paths are kept, ordered by
  // content.
  std::sort(files.begin(), files.end());
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ",";
    // Paths are inserted as they stand, so they must hold no characters that JSON needs escaped.
    out += "{\"path\":\"" + files[i].first + "\",\"size\":" +
           std::to_string(files[i].second.size()) + ",\"sha256\":\"" +
           bundle_sha256_hex(files[i].second) + "\"}";
  }
  return out + "]";
}

// A whole bundle: manifest.json, signature, the payload entries, the end
// marker, then `after_tar` (inside the compressed stream).
inline std::string build_bundle(std::string_view manifest, std::string_view signature,
                                const std::vector<TarItem>& payload, std::string_view after_tar = {}) {
  std::vector<TarItem> items;
  items.push_back({"manifest.json", std::string(manifest)});
  items.push_back({"signature", std::string(signature)});
  items.insert(items.end(), payload.begin(), payload.end());
  // `after_tar` follows the end marker but is compressed with the archive, so it shows up only
  // after decompression.
  return zstd_compress(tar_archive(items) + std::string(after_tar));
}

// A signed bundle of `kind` at `version` whose one file, bin/<kind>, is
// the validator for linux/amd64 with the text `validator`.
inline std::string validator_bundle(const TestSigningKey& key, std::string_view kind,
                                    std::string_view version, const std::string& validator) {
  const std::string path = "bin/" + std::string(kind);
  const std::vector<std::pair<std::string, std::string>> files = {{path, validator}};
  // Kept in one string so that the bytes signed and the bytes stored are the same; building the
  // text twice could let them drift apart.
  const std::string manifest =
      "{\"format\":1,\"kind\":\"" + std::string(kind) + "\",\"version\":\"" +
      std::string(version) +
      "\",\"catalog_revision\":1,\"builder\":\"test\",\"files\":" + manifest_files_json(files) +
      ",\"plugins\":[],\"wasm_modules\":[],\"validators\":[{\"os\":\"linux\",\"arch\":\"amd64\","
      "\"path\":\"" + path + "\"}]}";
  return build_bundle(manifest, key.signature_file(manifest), {{path, validator}});
}

}  // namespace td::testing
