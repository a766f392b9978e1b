#pragma once
// Buffers for key material, tokens and decrypted secrets: their memory is
// overwritten with zeros before it is released (also the buffers a growing
// container leaves behind).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td::secrets {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

inline void secure_wipe(std::string& text) noexcept {
  secure_wipe(text.data(), text.capacity());
  text.clear();
}

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator<U>&) noexcept {
    return true;
  }
};

// Decrypted plaintext and other secret byte strings.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Secret text (tokens, key lines, request bodies that carry a secret).
class SecretText {
 public:
  using String = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  String& str() { return text_; }

  SecretText& append(std::string_view text) {
    text_.append(text);
    return *this;
  }

  // Zeros the whole buffer, the short-string space inside the object too.
  void wipe() noexcept {
    secure_wipe(text_.data(), text_.capacity());
    text_.clear();
  }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  String text_;
};

// A 32-byte key (deployment key or tenant data key).
inline constexpr std::size_t KEY_SIZE = 32;

class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(std::span<const std::uint8_t, KEY_SIZE> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  KeyBytes(const KeyBytes&) = default;
  KeyBytes& operator=(const KeyBytes&) = default;
  ~KeyBytes() { secure_wipe(bytes_.data(), bytes_.size()); }

  std::span<const std::uint8_t, KEY_SIZE> span() const { return bytes_; }
  std::span<std::uint8_t, KEY_SIZE> mutable_span() { return bytes_; }

  friend bool operator==(const KeyBytes&, const KeyBytes&) = default;

 private:
  std::array<std::uint8_t, KEY_SIZE> bytes_{};
};

}  // namespace td::secrets
