#pragma once
// A counting semaphore that is only ever tried, never waited on: work that
// finds no permit free is refused at once (the caller answers "overloaded").

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace td::api {

class Permits {
 public:
  explicit Permits(std::size_t count) : available_(count), total_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Holds one permit until dropped; a default one holds none.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool holds() const { return owner_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(Permits* owner) : owner_(owner) {}
    void release() {
      if (owner_ != nullptr) owner_->available_.fetch_add(1, std::memory_order_release);
      owner_ = nullptr;
    }
    Permits* owner_ = nullptr;
  };

  std::optional<Permit> try_acquire() {
    std::size_t now = available_.load(std::memory_order_acquire);
    while (now > 0) {
      if (available_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
        return Permit(this);
      }
    }
    return std::nullopt;
  }
  std::size_t available() const { return available_.load(std::memory_order_acquire); }
  std::size_t total() const { return total_; }

 private:
  std::atomic<std::size_t> available_;
  const std::size_t total_;
};

}  // namespace td::api
