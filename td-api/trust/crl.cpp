/*
 * Parses revocation lists, fetches them over HTTP and caches them per trust anchor.
 * CrlCache::refresh, under the mutex, picks between the cached lists, a wait for another caller's
 * first fetch, and a claim on the entry; the claiming caller then fetches with the mutex released.
 * With a CrlDeferral set for the thread, refresh records the anchor there and returns null instead
 * of fetching or waiting. A claim recorded that way has to be ended by fetch_claimed or
 * abandon_claim, or checks wait until its deadline.
 */
#include "td-api/trust/crl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "td-api/outbound.hpp"
#include "td-core/log.hpp"
#include "td-core/url.hpp"
#include "td-core/web_url.hpp"

namespace td::api {

namespace {

// Takes the newest queued error, then empties the queue so that a later failure does not report
// this one. The fallback serves when the queue is empty or the code has no text.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string out = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return out;
}

Result<std::shared_ptr<X509_CRL>> parse_der_crl(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  ERR_clear_error();
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (crl == nullptr) return fail("invalid CRL: " + openssl_reason("not a revocation list"));
  // Owned from here on, so the trailing-data return frees the list as well. d2i_X509_CRL has moved
  // `p` past what it read, which is what the comparison with `end` relies on.
  std::shared_ptr<X509_CRL> owned(crl, &X509_CRL_free);
  if (p != end) return fail("invalid CRL: trailing data");
  return owned;
}

}  // namespace

Result<RevocationLists> parse_crl_list(std::string_view data) {
  RevocationLists out;
  // Only data that starts with the marker at its first byte is read as PEM; anything else, empty
  // input included, goes to the DER parser.
  if (data.size() < 10 || !data.starts_with("-----BEGIN")) {
    auto one = parse_der_crl(data);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
    return out;
  }
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
  if (!bio) return fail(openssl_reason("cannot read the PEM text"));
  std::vector<std::string> sections;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // PEM_read_bio reports the end of the text as a missing start line, so that one error ends
      // the loop normally. Any other fails the whole input, without a partial result. PEM text
      // that has no CRL section gives an empty list.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further section
      }
      return fail(openssl_reason("malformed PEM"));
    }
    if (std::string_view(name) == PEM_STRING_X509_CRL)
      sections.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  for (const auto& der : sections) {
    auto one = parse_der_crl(der);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

Result<RevocationLists> fetch_crl_list(std::string_view url, std::span<const IpNetwork> deny) {
  // Read as the URL was read when the anchor took it, and fetched in its
  // written form as a request sends it.
  auto web = td::core::parse_web_url(url);
  if (!web) return fail(web.error().message);
  if (web->hostname().empty()) return fail("CRL URL without host");
  const std::string target = web->request_form();
  auto parsed = td::core::parse_uri(target);
  if (!parsed) return fail(parsed.error().message());
  auto client = OutboundClient::create(*parsed, deny, {.timeout = kCrlFetchTimeout});
  if (!client) {
    if (client.error().code == "url.no_host") return fail("CRL URL without host");
    return fail(std::move(client.error().message));
  }
  auto answer = client->send({.method = "GET", .url = target, .max_body = kCrlMaxBytes});
  if (!answer) {
    if (answer.error().code == "http.body_too_large")
      return fail(fmt::format("CRL larger than {} bytes", kCrlMaxBytes));
    return fail(std::move(answer.error().message));
  }
  if (answer->status >= 400 && answer->status <= 599)
    return fail("HTTP " + core::http_status_text(answer->status));
  return parse_crl_list(answer->body.view());
}

namespace {

thread_local CrlDeferral* current_deferral = nullptr;
thread_local CrlDeferral::Mode current_deferral_mode = CrlDeferral::Mode::defer;

}  // namespace

// Saves what was current, so scopes can nest. They must end in reverse order, on the thread that
// opened them, for the right deferral to come back.
CrlDeferral::Scope::Scope(CrlDeferral& deferral, Mode mode)
    : previous_(current_deferral), previous_mode_(current_deferral_mode) {
  current_deferral = &deferral;
  current_deferral_mode = mode;
}

CrlDeferral::Scope::~Scope() {
  current_deferral = previous_;
  current_deferral_mode = previous_mode_;
}

CrlDeferral* CrlDeferral::current() { return current_deferral; }
CrlDeferral::Mode CrlDeferral::current_mode() { return current_deferral_mode; }

CrlCache::CrlCache(std::vector<IpNetwork> deny, Clock clock, Fetch fetch, Warn warn)
    : clock_(std::move(clock)), fetch_(std::move(fetch)), warn_(std::move(warn)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!fetch_) {
    fetch_ = [deny = std::move(deny)](std::string_view url) { return fetch_crl_list(url, deny); };
  }
  if (!warn_) {
    warn_ = [logger = log::Logger("td_api::tls")](const core::Uuid& anchor, std::string_view url,
                                                  std::string_view error) {
      logger.warn("fetching the trust anchor's CRL failed; keeping the last one",
                  {{"anchor", anchor.to_string()}, {"url", url}, {"error", error}});
    };
  }
}

namespace {

// Never null, which keeps "no lists" apart from the null with which refresh says that the answer
// is deferred.
const SharedRevocationLists& no_lists() {
  static const SharedRevocationLists empty = std::make_shared<const RevocationLists>();
  return empty;
}

}  // namespace

// Needs the mutex held. The deadline is measured on the real steady clock and not on clock_, since
// wait_for_first_fetch hands it to a condition variable. Once it has passed, a first fetch holds
// up no further check.
bool CrlCache::awaits_first_fetch(const Entry& entry) {
  return entry.fetching && !entry.good && std::chrono::steady_clock::now() < entry.wait_until;
}

void CrlCache::claim(Entry& entry, const CrlDeferral* deferral) {
  entry.fetching = true;
  // A deferred fetch may first wait for a thread to make it on.
  const std::chrono::seconds start =
      deferral != nullptr ? deferral->start_within : std::chrono::seconds(0);
  entry.wait_until = std::chrono::steady_clock::now() + start + kCrlFetchTimeout + kCrlWaitSlack;
}

SharedRevocationLists CrlCache::refresh(const store::TrustAnchor& anchor) {
  if (!anchor.crl_url) return no_lists();
  const std::string& url = *anchor.crl_url;

  CrlDeferral* deferral = CrlDeferral::current();
  SharedRevocationLists fallback;
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(anchor.id);
    // An entry counts only for the URL it was made for: lists of another URL are not returned, and
    // a claim replaces the entry.
    const bool known = it != entries_.end() && it->second.url == url;
    if (deferral != nullptr && CrlDeferral::current_mode() == CrlDeferral::Mode::cached)
      return known ? it->second.crls : no_lists();
    const auto now = clock_();
    if (known) {
      // Age runs from the claim, not from the end of the fetch: claimed at second 100 and finished
      // at 105, the lists are 10 seconds old at 110. Setting fetched_at when claiming is also what
      // makes the entry look fresh to other callers, so they do not claim it too.
      Entry& entry = it->second;
      const auto fresh = entry.ok ? kCrlFreshAfterSuccess : kCrlFreshAfterFailure;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.fetched_at) < fresh) {
        if (!awaits_first_fetch(entry)) return entry.crls;
        // Another caller fetches the lists and there are none to go on
        // with: a check against no list would pass what they revoke.
        if (deferral != nullptr) {
          deferral->awaited.push_back(anchor);
          return nullptr;
        }
        return wait_for_first_fetch(lock, anchor);
      }
      // Stale: this caller fetches; the others keep the current lists.
      entry.fetched_at = now;
      fallback = entry.crls;
      claim(entry, deferral);
    } else {
      Entry made;
      made.url = url;
      made.fetched_at = now;
      made.crls = no_lists();
      Entry& entry = entries_.insert_or_assign(anchor.id, std::move(made)).first->second;
      fallback = no_lists();
      claim(entry, deferral);
    }
  }
  if (deferral != nullptr) {
    // The fetch is this caller's, made elsewhere (fetch_claimed).
    deferral->wanted.push_back(anchor);
    return nullptr;
  }
  return fetch_into_entry(anchor, fallback);
}

SharedRevocationLists CrlCache::wait_for_first_fetch(std::unique_lock<std::mutex>& lock,
                                                     const store::TrustAnchor& anchor) {
  // The caller found the entry under this same lock, so at() succeeds. The deadline is copied
  // because the wait releases the lock and the entry may be replaced meanwhile; current() looks it
  // up anew for the same reason.
  const auto until = entries_.at(anchor.id).wait_until;
  auto current = [&]() -> const Entry* {
    auto it = entries_.find(anchor.id);
    return it != entries_.end() && it->second.url == *anchor.crl_url ? &it->second : nullptr;
  };
  ++blocked_;
  ended_.wait_until(lock, until, [&] {
    const Entry* entry = current();
    return entry == nullptr || !entry->fetching || entry->good;
  });
  --blocked_;
  // After a timeout or a failed first fetch the entry's lists are returned as they stand, empty if
  // none ever came.
  const Entry* entry = current();
  return entry != nullptr ? entry->crls : no_lists();
}

std::optional<std::chrono::steady_clock::time_point> CrlCache::first_fetch_under_way(
    const store::TrustAnchor& anchor) const {
  if (!anchor.crl_url) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(anchor.id);
  if (it == entries_.end() || it->second.url != *anchor.crl_url || !awaits_first_fetch(it->second))
    return std::nullopt;
  return it->second.wait_until;
}

std::size_t CrlCache::checks_waiting() const {
  std::size_t blocked = 0;
  {
    std::lock_guard lock(mutex_);
    blocked = blocked_;
  }
  return blocked + fetch_ends_.sleepers();
}

// One condition variable serves all anchors, so every waiter is woken and tests its own entry
// again.
void CrlCache::fetch_ended() {
  ended_.notify_all();
  fetch_ends_.wake();
}

SharedRevocationLists CrlCache::fetch_claimed(const store::TrustAnchor& anchor) {
  if (!anchor.crl_url) return no_lists();
  // Read again here because the entry may have got another URL since the claim; then there is
  // nothing to fall back on.
  SharedRevocationLists fallback = no_lists();
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(anchor.id);
    if (it != entries_.end() && it->second.url == *anchor.crl_url) fallback = it->second.crls;
  }
  return fetch_into_entry(anchor, fallback);
}

void CrlCache::abandon_claim(const store::TrustAnchor& anchor) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(anchor.id);
    if (it != entries_.end()) {
      // fetched_at stays at the time of the claim, so the next try is due kCrlFreshAfterFailure
      // after that. The lists are left as they were.
      it->second.ok = false;
      it->second.fetching = false;
    }
  }
  fetch_ended();
}

SharedRevocationLists CrlCache::fetch_into_entry(const store::TrustAnchor& anchor,
                                                 const SharedRevocationLists& fallback) {
  const std::string& url = *anchor.crl_url;
  // Whatever happens to the fetch, the checks that wait for it go on.
  struct Ended {
    CrlCache& cache;
    const store::TrustAnchor& anchor;
    ~Ended() {
      {
        std::lock_guard lock(cache.mutex_);
        auto it = cache.entries_.find(anchor.id);
        if (it != cache.entries_.end() && it->second.url == *anchor.crl_url)
          it->second.fetching = false;
      }
      cache.fetch_ended();
    }
  } ended{*this, anchor};
  // Runs without the mutex, so a slow server holds up neither other anchors nor callers that
  // already have lists.
  auto fetched = fetch_(url);
  if (!fetched) warn_(anchor.id, url, fetched.error().message);

  // Declared after `ended`, so it is released before ~Ended locks the same mutex; the other order
  // would deadlock. Waiting checks are thus woken only after the result is stored.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(anchor.id);
  if (fetched) {
    auto lists = std::make_shared<const RevocationLists>(std::move(*fetched));
    if (it != entries_.end()) {
      it->second.ok = true;
      // Once set, later refetches make nobody wait: other callers go on with the lists they have,
      // even if a refetch fails.
      if (it->second.url == url) it->second.good = true;
      it->second.crls = lists;
    }
    return lists;
  }
  if (it != entries_.end()) {
    it->second.ok = false;
    it->second.crls = fallback;
  }
  return fallback;
}

SharedRevocationLists refresh_trust_anchor_crl(CrlCache& cache, const store::TrustAnchor& anchor) {
  return cache.refresh(anchor);
}

}  // namespace td::api
