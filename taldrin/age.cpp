/*
 * Turns age recipient texts into X25519 keys and writes encrypted files for them as strings. A
 * recipient passes through the Bech32 checks into an AgeRecipient. AgeEncryptor::start then draws
 * a random file key, wraps it once per recipient, authenticates the header and derives the payload
 * key from that same file key. Chunks sealed afterwards share this payload key and a running
 * counter, so the calls must go start, update as often as needed, then finish once, with the
 * output appended in that order. age_encrypt makes the whole sequence for a plaintext already in
 * memory.
 */
#include "taldrin/age.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <vector>

#include "td-core/encoding.hpp"

namespace td::taldrin {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31. The digit 1 is not
// in the set, which is why the last '1' of a text can only be the separator.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// HKDF info for the key that wraps the file key. A reader derives the same key only from exactly
// these bytes.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = 16;

// ---- Bech32 ----

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  // One constant for each of the five bits shifted out of the 30-bit checksum; they are fixed by
  // Bech32.
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // The top five bits are taken before the shift drops them, since they choose which constants
    // are folded back in.
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Spreads each character over two 5-bit values so that the checksum covers the prefix too: all the
// high bits, a zero, then all the low bits. "age" gives 3 3 3 0 1 7 5.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Regroups bits, refusing a tail of `from` bits or more, or one with bits set.
std::optional<Bytes> convert_bits(std::span<const std::uint8_t> in, int from, int to) {
  std::uint32_t acc = 0;
  int bits = 0;
  Bytes out;
  const std::uint32_t maxv = (1u << to) - 1;
  for (std::uint8_t v : in) {
    // An input value wider than `from` bits would spill into its neighbour in the accumulator.
    if ((v >> from) != 0) return std::nullopt;
    // Old bits may run off the top of acc: at most to + from - 1 of the lowest are still needed,
    // 12 when going from 5 to 8.
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // 32 bytes travel as 52 groups of 5, which is 260 bits, so 4 bits are left over. They pass only
  // if zero; otherwise several texts would decode to one key.
  if (bits >= from || ((acc << (to - bits)) & maxv) != 0) return std::nullopt;
  return out;
}

struct Bech32 {
  std::string hrp;  // lower case
  Bytes data;
};

// Checks the characters, case, separator and checksum before regrouping the data. It accepts any
// prefix and any data length, leaving both to parse_age_recipient.
std::optional<Bech32> bech32_decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  auto sep = text.rfind('1');
  // At least one prefix character must precede the separator and six checksum characters must
  // follow it. For "age1" sep is 3, and 3 + 7 exceeds the length of 4.
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return std::nullopt;
  Bech32 out;
  for (char c : text.substr(0, sep)) {
    out.hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The checksum runs over the lower-case prefix, so a text wholly in capitals gives the same
  // result.
  std::vector<std::uint8_t> values = hrp_expand(out.hrp);
  std::vector<std::uint8_t> data5;
  for (char c : text.substr(sep + 1)) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto at = kCharset.find(l);
    if (at == std::string_view::npos) return std::nullopt;
    data5.push_back(static_cast<std::uint8_t>(at));
    values.push_back(static_cast<std::uint8_t>(at));
  }
  if (polymod(values) != 1) return std::nullopt;
  // The checksum characters had to be part of the polymod input but are not data. The separator
  // check ensures that six are there to drop.
  data5.resize(data5.size() - 6);
  auto bytes = convert_bits(data5, 5, 8);
  if (!bytes) return std::nullopt;
  out.data = std::move(*bytes);
  return out;
}

// ---- OpenSSL helpers ----

std::string openssl_error(std::string_view what) {
  // Takes the oldest queued error, then empties the queue so that a later failure cannot report a
  // leftover of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using Outcome = td::Result<void, std::string>;

td::Result<Bytes, std::string> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                           std::span<const std::uint8_t> salt,
                                           std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(openssl_error("HKDF is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(openssl_error("HKDF"));
  // The parameter constructor wants a mutable char pointer, so this is an array and not a literal.
  // The parameters only point at their data, which must therefore live until the derive call; a
  // length of 0 for the digest name means it is measured as a C string.
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()));
  // An absent salt is HKDF's zero-length salt.
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                     const_cast<char*>(info.data()), info.size()));
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return std::unexpected(openssl_error("HKDF"));
  }
  return out;
}

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data; the
// ciphertext followed by the 16-byte tag is appended to `out`.
Outcome seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
             std::string_view plaintext, std::string& out) {
  // The cipher reads 32 bytes from the key whatever the span's size, so callers must pass that
  // many. A nonce must not repeat under one key.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) != 1) {
    return std::unexpected(openssl_error("ChaCha20-Poly1305"));
  }
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  // Taken after the resize, which may move the string's storage.
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int total = 0;
  // An empty plaintext skips the update and yields the tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      return std::unexpected(openssl_error("ChaCha20-Poly1305"));
    }
    total = len;
  }
  // The tag can be read only after this call, even though a stream cipher has no held-back block
  // to write.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) {
    return std::unexpected(openssl_error("ChaCha20-Poly1305"));
  }
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + total) != 1) {
    return std::unexpected(openssl_error("ChaCha20-Poly1305"));
  }
  return {};
}

std::string b64(std::span<const std::uint8_t> data) {
  return core::base64_encode(data, core::Base64Alphabet::standard, core::Base64Padding::forbidden);
}

// A stanza body: base64 in lines of 64 columns, the last one shorter (and
// so empty when the text fills its lines exactly).
std::string wrap_body(std::string_view text) {
  // A 32-byte sealed file key is 43 characters of unpadded base64, so it takes a single short
  // line.
  std::string out;
  while (text.size() >= 64) {
    out.append(text.substr(0, 64));
    out += '\n';
    text.remove_prefix(64);
  }
  out.append(text);
  out += '\n';
  return out;
}

// Wraps the file key for one recipient: a fresh key pair is combined with the recipient's key, the
// result is put through HKDF, and the derived key seals the file key. The stanza carries the fresh
// public key so that the recipient can repeat the derivation.
td::Result<std::string, std::string> x25519_stanza(const AgeRecipient& recipient,
                                                   std::span<const std::uint8_t> file_key) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.public_key.data(),
                                        recipient.public_key.size()));
  if (!peer) return std::unexpected(openssl_error("X25519 recipient"));

  std::array<std::uint8_t, 32> secret{};
  if (RAND_bytes(secret.data(), secret.size()) != 1) {
    return std::unexpected(openssl_error("the random generator failed"));
  }
  Pkey ephemeral(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  // The key object holds its own copy by now, so the raw bytes are wiped before any check can
  // return.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ephemeral) return std::unexpected(openssl_error("X25519"));
  std::array<std::uint8_t, 32> share{};
  std::size_t share_len = share.size();
  if (EVP_PKEY_get_raw_public_key(ephemeral.get(), share.data(), &share_len) != 1 ||
      share_len != share.size()) {
    return std::unexpected(openssl_error("X25519"));
  }

  PkeyCtx ctx(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
  std::array<std::uint8_t, 32> shared{};
  std::size_t shared_len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) != 1 || shared_len != shared.size()) {
    // Details from the library are dropped in favour of one fixed message, and the queue is
    // emptied for the next caller.
    ERR_clear_error();
    return std::unexpected(std::string("X25519 recipient gives no shared secret"));
  }
  std::array<std::uint8_t, 32> zero{};
  // A peer point of small order leads to an all-zero secret, which anyone could compute. The
  // message matches the one for a failed derivation.
  if (CRYPTO_memcmp(shared.data(), zero.data(), shared.size()) == 0) {
    return std::unexpected(std::string("X25519 recipient gives no shared secret"));
  }

  // Fresh public key first, recipient key second: the reader builds the same 64 bytes, so the
  // order is part of the format.
  Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), recipient.public_key.begin(), recipient.public_key.end());
  auto wrap_key = hkdf_sha256(shared, salt, kX25519Label, 32);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!wrap_key) return std::unexpected(wrap_key.error());
  // A fixed zero nonce is acceptable because each wrap key comes from a new key pair and seals
  // just one message.
  std::array<std::uint8_t, 12> nonce{};
  std::string body;
  auto sealed =
      seal(*wrap_key, nonce,
           std::string_view(reinterpret_cast<const char*>(file_key.data()), file_key.size()), body);
  // Wiped before the result is looked at, so that success and failure are both covered.
  OPENSSL_cleanse(wrap_key->data(), wrap_key->size());
  if (!sealed) return std::unexpected(sealed.error());
  return "-> X25519 " + b64(share) + "\n" +
         wrap_body(b64(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
}

}  // namespace

td::Result<AgeRecipient, std::string> parse_age_recipient(std::string_view text) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected(std::string("invalid Bech32 encoding"));
  // Checked before the length, so a well-formed text of another kind is reported by its prefix.
  // The comparison also holds for capitals, as the decoder lowers them.
  if (decoded->hrp != "age") return std::unexpected(std::string("incorrect HRP"));
  if (decoded->data.size() != 32) return std::unexpected(std::string("incorrect pubkey length"));
  AgeRecipient r;
  std::copy(decoded->data.begin(), decoded->data.end(), r.public_key.begin());
  return r;
}

// Moving an encryptor copies the key array, so the moved-from object still holds the key until its
// own destructor wipes it.
AgeEncryptor::~AgeEncryptor() {
  OPENSSL_cleanse(payload_key_.data(), payload_key_.size());
  if (!pending_.empty()) OPENSSL_cleanse(pending_.data(), pending_.size());
}

td::Result<AgeEncryptor, std::string> AgeEncryptor::start(std::span<const AgeRecipient> recipients,
                                                          std::string& out) {
  if (recipients.empty()) return std::unexpected(std::string("no recipients"));

  std::array<std::uint8_t, 16> file_key{};
  std::array<std::uint8_t, 16> payload_nonce{};
  if (RAND_bytes(file_key.data(), file_key.size()) != 1 ||
      RAND_bytes(payload_nonce.data(), payload_nonce.size()) != 1) {
    return std::unexpected(openssl_error("the random generator failed"));
  }
  // Wipes the file key on each return from here on, including the early ones inside the recipient
  // loop.
  struct Cleanse {
    std::span<std::uint8_t> bytes;
    ~Cleanse() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } cleanse_file_key{file_key};

  std::string header = "age-encryption.org/v1\n";
  for (const auto& recipient : recipients) {
    auto stanza = x25519_stanza(recipient, file_key);
    if (!stanza) return std::unexpected(stanza.error());
    header += *stanza;
  }
  // The MAC covers the header up to and including these three dashes, but not the space that
  // follows, which is added together with the MAC.
  header += "---";
  auto mac_key = hkdf_sha256(file_key, {}, "header", 32);
  if (!mac_key) return std::unexpected(mac_key.error());
  std::array<std::uint8_t, 32> mac{};
  unsigned int mac_len = 0;
  bool maced = HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()),
                    reinterpret_cast<const unsigned char*>(header.data()), header.size(),
                    mac.data(), &mac_len) != nullptr;
  OPENSSL_cleanse(mac_key->data(), mac_key->size());
  if (!maced || mac_len != mac.size()) return std::unexpected(openssl_error("HMAC"));
  header += " " + b64(mac) + "\n";

  // The nonce salts the payload key and is written in the clear after the header, since a reader
  // needs it to derive the same key.
  auto payload_key = hkdf_sha256(file_key, payload_nonce, "payload", 32);
  if (!payload_key) return std::unexpected(payload_key.error());
  AgeEncryptor encryptor;
  std::copy(payload_key->begin(), payload_key->end(), encryptor.payload_key_.begin());
  OPENSSL_cleanse(payload_key->data(), payload_key->size());
  // `out` is first touched here, after the last step that can fail, so a failed start leaves it as
  // it was.
  out += header;
  out.append(reinterpret_cast<const char*>(payload_nonce.data()), payload_nonce.size());
  return encryptor;
}

td::Result<void, std::string> AgeEncryptor::seal_chunk(std::string_view chunk, bool last,
                                                       std::string& out) {
  // STREAM: the nonce is an 11-byte big-endian chunk counter and a final
  // byte that marks the last chunk.
  std::array<std::uint8_t, 12> nonce{};
  // The counter advances even if sealing fails, so no two calls share a nonce. Chunk 258 puts 1 in
  // byte 9 and 2 in byte 10.
  std::uint64_t counter = chunks_++;
  for (int b = 10; b >= 0 && counter != 0; --b) {
    nonce[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  if (last) nonce[11] = 1;
  return seal(payload_key_, nonce, chunk, out);
}

td::Result<void, std::string> AgeEncryptor::update(std::string_view data, std::string& out) {
  // A full chunk stays pending until more data shows that it is not the
  // last one: only the last chunk carries the final mark.
  pending_.append(data);
  std::size_t used = 0;
  // Strictly greater: 65536 pending bytes stay, while 65537 seal one chunk and leave a single byte
  // for later.
  while (pending_.size() - used > kChunkSize) {
    if (auto r = seal_chunk(std::string_view(pending_).substr(used, kChunkSize), false, out); !r)
      return r;
    used += kChunkSize;
  }
  // Sealed bytes are removed once after the loop, which spares moving the remainder for each
  // chunk. At most one full chunk then stays pending.
  if (used > 0) {
    OPENSSL_cleanse(pending_.data(), used);
    pending_.erase(0, used);
  }
  return {};
}

td::Result<void, std::string> AgeEncryptor::finish(std::string& out) {
  // Pending holds 0 to 65536 bytes here. Empty input still produces one chunk, a bare tag with the
  // final mark, so that a reader can tell an empty file from a cut one.
  auto r = seal_chunk(pending_, true, out);
  if (!pending_.empty()) OPENSSL_cleanse(pending_.data(), pending_.size());
  pending_.clear();
  return r;
}

td::Result<std::string, std::string> age_encrypt(std::span<const AgeRecipient> recipients,
                                                 std::string_view plaintext) {
  std::string out;
  auto encryptor = AgeEncryptor::start(recipients, out);
  if (!encryptor) return std::unexpected(encryptor.error());
  // Room for every tag, to avoid regrowing: 200000 bytes give 3 + 1 chunks. An exact multiple of
  // the chunk size reserves one tag too many, which is harmless.
  out.reserve(out.size() + plaintext.size() + (plaintext.size() / kChunkSize + 1) * kTagSize);
  if (auto r = encryptor->update(plaintext, out); !r) return std::unexpected(r.error());
  if (auto r = encryptor->finish(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace td::taldrin
