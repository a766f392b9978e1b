#pragma once
// Revocation lists of trust anchors: a per-process cache keyed by anchor,
// refreshed lazily when a check finds its entry stale (an hour after a
// successful fetch, five minutes after a failed one). A fetch goes through
// the egress check, is bounded in time (10 s) and size (16 MiB), and runs
// without the cache's lock held; a failed fetch is logged and the last
// good lists stay in use. No caller ever sees a failure.
//
// One caller fetches an anchor's lists at a time. While it does, the
// others go on with the lists of the last successful fetch; a check that
// has none (the anchor's lists were never fetched, or every fetch so far
// failed) waits for that fetch to end instead of checking against no list,
// and then uses what it brought: the new lists, or none when it failed.
//
// Refreshing blocks on the network: never call it inside a transaction.
// Work on the blocking pool runs with a CrlDeferral current, so that it
// neither fetches nor waits there (td-api/trust/crl_wait.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-api/trust/chain.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents_enrollment.hpp"

namespace td::api {

inline constexpr std::chrono::seconds kCrlFreshAfterSuccess{3600};
inline constexpr std::chrono::seconds kCrlFreshAfterFailure{300};
inline constexpr std::chrono::seconds kCrlFetchTimeout{10};
inline constexpr std::size_t kCrlMaxBytes = 16'777'216;
// What a check that waits for an anchor's first lists allows the fetch
// beyond its time-out (reading the answer's lists, taking the lock).
inline constexpr std::chrono::seconds kCrlWaitSlack{5};

// PEM when the data is at least 10 bytes and begins with "-----BEGIN"
// (every "X509 CRL" section, in order; other sections skipped), else one
// DER list. Failures: the PEM reader's message; "invalid CRL: {reason}".
Result<RevocationLists> parse_crl_list(std::string_view data);

// Fetches and parses the lists at `url` (http or https) after the egress
// check of its host, reaching only the addresses the check returned, with
// the time and size bounds above. Failures: the URL parser's message,
// "CRL URL without host", the egress check's message, the HTTP client's
// message, "HTTP {status}" for 400 to 599, "CRL larger than 16777216
// bytes", or the parse failure.
Result<RevocationLists> fetch_crl_list(std::string_view url, std::span<const IpNetwork> deny);

// Which lists work on the blocking pool may use: while a deferral is
// current on a thread (its Scope), CrlCache::refresh neither fetches nor
// waits there. In `defer` mode a caller that is the one to fetch (as
// refresh decides) gets none (nullptr: it decides nothing from them) and
// the anchor is noted in `wanted`; a caller that is to wait for another
// caller's fetch (the anchor has no earlier lists) gets none too and the
// anchor is noted in `awaited`; a caller with lists to use gets them at
// once. When anything was noted the work ends with an error (the
// trust-anchor checks of anchors.hpp see to it), the caller makes its
// fetches elsewhere (CrlCache::fetch_claimed), waits for the others' to
// end (CrlCache::first_fetch_under_way), and the work runs again. In
// `cached` mode (that second run) a caller gets the cache's current lists.
struct CrlDeferral {
  enum class Mode { defer, cached };
  std::vector<store::TrustAnchor> wanted;
  std::vector<store::TrustAnchor> awaited;
  std::optional<core::Uuid> tenant;  // whose anchors they are
  // How long a fetch noted in `wanted` may wait before it begins (for a
  // thread to make it on): others wait for it that much longer.
  std::chrono::seconds start_within{0};

  class Scope {
   public:
    Scope(CrlDeferral& deferral, Mode mode);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CrlDeferral* previous_;
    Mode previous_mode_;
  };

  // The deferral current on this thread, if any, and its mode.
  static CrlDeferral* current();
  static Mode current_mode();
};

class CrlCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<Result<RevocationLists>(std::string_view url)>;
  // The warning of a failed fetch: the anchor, the URL and the failure.
  using Warn =
      std::function<void(const core::Uuid& anchor, std::string_view url, std::string_view error)>;

  // By default: the steady clock, fetch_crl_list with `deny`, and the WARN
  // event "fetching the trust anchor's CRL failed; keeping the last one"
  // of source td_api::tls with fields anchor, url and error. The clock
  // decides freshness only; how long a check waits for a fetch under way
  // is real time.
  explicit CrlCache(std::vector<IpNetwork> deny, Clock clock = {}, Fetch fetch = {},
                    Warn warn = {});

  // The anchor's lists to use now, possibly empty; waits for a fetch when
  // this caller is the one to make it. Callers that find the entry
  // refreshing meanwhile get the lists of the last successful fetch at
  // once; without such lists they wait for that fetch to end (at most its
  // time-out and kCrlWaitSlack) and get its outcome. An anchor without a
  // CRL URL gets an empty list and leaves no entry. With a deferral
  // current, see CrlDeferral.
  SharedRevocationLists refresh(const store::TrustAnchor& anchor);

  // The fetch that a deferred refresh left to its caller: made now, its
  // lists kept as refresh keeps them.
  SharedRevocationLists fetch_claimed(const store::TrustAnchor& anchor);
  // That fetch could not be made: the entry is tried again as after a
  // failed fetch, its lists kept.
  void abandon_claim(const store::TrustAnchor& anchor);

  // Until when a check of the anchor is to wait for the fetch under way,
  // when it has no lists of an earlier fetch to go on with; none when it
  // need not wait (no fetch under way, earlier lists, or the wait is over).
  std::optional<std::chrono::steady_clock::time_point> first_fetch_under_way(
      const store::TrustAnchor& anchor) const;
  // Woken whenever a fetch ends (or is abandoned), for the waits above.
  wait::Waiter& fetch_ends() { return fetch_ends_; }
  // The checks now waiting for an anchor's first lists, here or on
  // fetch_ends().
  std::size_t checks_waiting() const;

 private:
  struct Entry {
    std::string url;
    std::chrono::steady_clock::time_point fetched_at;
    SharedRevocationLists crls;
    bool ok = false;
    bool good = false;      // crls came from a successful fetch of url
    bool fetching = false;  // a fetch is claimed and has not ended
    // Real time until which a check without earlier lists waits for it.
    std::chrono::steady_clock::time_point wait_until;
  };

  static bool awaits_first_fetch(const Entry& entry);
  void claim(Entry& entry, const CrlDeferral* deferral);
  SharedRevocationLists wait_for_first_fetch(std::unique_lock<std::mutex>& lock,
                                             const store::TrustAnchor& anchor);
  SharedRevocationLists fetch_into_entry(const store::TrustAnchor& anchor,
                                         const SharedRevocationLists& fallback);
  void fetch_ended();

  Clock clock_;
  Fetch fetch_;
  Warn warn_;
  mutable std::mutex mutex_;  // held for lookups and updates only, never across a fetch
  std::map<core::Uuid, Entry> entries_;
  std::condition_variable ended_;  // with mutex_: a fetch ended
  std::size_t blocked_ = 0;        // checks waiting on ended_
  wait::Waiter fetch_ends_;
};

// The anchor's current lists from the cache (see CrlCache::refresh).
SharedRevocationLists refresh_trust_anchor_crl(CrlCache& cache, const store::TrustAnchor& anchor);

}  // namespace td::api
