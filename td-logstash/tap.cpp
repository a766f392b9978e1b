/*
 * Builds the Logstash items that sample events at points of a pipeline, and carries the Ruby
 * program that does the sampling. A filter's init text starts that program or keeps an equal one
 * running; its code text hands events to the program's check. There a poller thread fetches the
 * tap state, check admits events within the per-interval and total limits, and a poster thread
 * sends queued lines in batches of up to 100. At "@input", events that pass the deadline and the
 * rate draw are flagged, and output taps are guarded by that flag.
 */
#include "td-logstash/tap.hpp"

#include <utility>

#include "td-core/hash.hpp"

namespace td::logstash {

namespace {

// One program per Logstash process in $taldrin_tap, shared by every tap
// filter of every pipeline; an equal configuration keeps the running one
// (and its threads) across pipeline reloads. The pipeline never waits on
// it: events go through a bounded queue with a non-blocking offer.
constexpr std::string_view kRuntimeTemplate = R"RUBY(require "java"
require "json"
require "net/http"
require "openssl"
require "uri"
cfg = {{CONFIG}}
old = $taldrin_tap
unless old && old[:config] == cfg
  old[:threads].each { |t| t.kill } if old
  runtime_class = Class.new do
    def initialize(parts)
      @parts = parts
      @state = java.util.concurrent.atomic.AtomicReference.new(nil)
    end

    def [](key)
      key == :state ? @state.get : @parts[key]
    end

    def state=(value)
      @state.set(value)
    end
  end
  parts = {
    config: cfg,
    mutex: Mutex.new,
    total: java.util.concurrent.atomic.AtomicLong.new(0),
    dropped: java.util.concurrent.atomic.AtomicLong.new(0),
    queue: java.util.concurrent.ArrayBlockingQueue.new(1000),
    threads: []
  }
  rt = runtime_class.new(parts)
  monotonic = lambda { Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond) }
  send_request = lambda do |uri, req, read_timeout|
    http = Net::HTTP.new(uri.host, uri.port)
    http.open_timeout = 2
    http.write_timeout = 2 if http.respond_to?(:write_timeout=)
    http.read_timeout = read_timeout
    if uri.scheme == "https"
      http.use_ssl = true
      ca = cfg["ca"] || ENV["SSL_CERT_FILE"]
      http.ca_file = ca if ca
      if cfg["cert"]
        http.cert = OpenSSL::X509::Certificate.new(File.read(cfg["cert"]))
        http.key = OpenSSL::PKey.read(File.read(cfg["key"]))
      end
    end
    req["Authorization"] = cfg["auth"]
    http.start { |h| h.request(req) }
  end
  make_state = lambda do |tap, current|
    same = !current.nil? && current[:id] == tap["id"]
    rt[:total].set(0) unless same
    points = {}
    Array(tap["points"]).each do |name|
      name = name.to_s
      kept = same ? current[:points][name] : nil
      points[name] = kept || {
        slot: java.util.concurrent.atomic.AtomicLong.new(-1),
        count: java.util.concurrent.atomic.AtomicLong.new(0)
      }
    end
    redact = tap["redact"].nil? ? nil : Array(tap["redact"]).map { |r| r.to_s.downcase }
    {
      id: tap["id"],
      points: points.freeze,
      deadline: monotonic.call + (tap["seconds_left"].to_f * 1_000_000_000).to_i,
      interval: [(tap["interval"].to_f * 1_000_000_000).to_i, 1].max,
      limit: tap["limit"].to_i,
      rate: tap["rate"].to_f,
      max_events: tap["max_events"].to_i,
      redact: redact
    }.freeze
  end
  poller = Thread.new do
    have = ""
    loop do
      begin
        uri = URI(cfg["state"] + "?wait=20&have=" + URI.encode_www_form_component(have))
        res = send_request.call(uri, Net::HTTP::Get.new(uri), 25)
        if res.code.to_i == 200
          body = JSON.parse(res.body)
          have = body["etag"].to_s
          tap = body["tap"]
          rt.state = tap.nil? ? nil : make_state.call(tap, rt[:state])
        else
          sleep 1
        end
      rescue StandardError, java.lang.Exception
        sleep 1
      end
    end
  end
  poster = Thread.new do
    loop do
      begin
        first = rt[:queue].poll(1, java.util.concurrent.TimeUnit::SECONDS)
        next if first.nil?
        batch = [first]
        while batch.size < 100
          more = rt[:queue].poll
          break if more.nil?
          batch << more
        end
        uri = URI(cfg["events"])
        req = Net::HTTP::Post.new(uri)
        req["Content-Type"] = "application/json"
        req.body = "[" + batch.join(",") + "]"
        begin
          send_request.call(uri, req, 2)
        rescue StandardError, java.lang.Exception
          rt[:dropped].increment_and_get
        end
      rescue StandardError, java.lang.Exception
        rt[:dropped].increment_and_get
      end
    end
  end
  redact_value = lambda do |value, names|
    case value
    when Hash
      value.each_with_object({}) do |(k, v), out|
        out[k] = names.include?(k.to_s.downcase) ? "<redacted>" : redact_value.call(v, names)
      end
    when Array
      value.map { |v| redact_value.call(v, names) }
    else
      value
    end
  end
  check = lambda do |event, point, s|
    now = monotonic.call
    if point == "@input"
      point = event.get("[@metadata][taldrin][input]").to_s
      return if now > s[:deadline]
      return if s[:rate] < 1.0 && rand >= s[:rate]
      event.set("[@metadata][taldrin][tap_on]", true)
    end
    counter = s[:points][point]
    return if counter.nil? || now > s[:deadline]
    slot = now / s[:interval]
    return if counter[:slot].get == slot && counter[:count].get >= s[:limit]
    admitted = false
    rt[:mutex].synchronize do
      if counter[:slot].get != slot
        counter[:slot].set(slot)
        counter[:count].set(0)
      end
      if counter[:count].get < s[:limit] && rt[:total].get < s[:max_events]
        counter[:count].increment_and_get
        rt[:total].increment_and_get
        admitted = true
      end
    end
    return unless admitted
    begin
      data = event.to_hash
      data = redact_value.call(data, s[:redact]) if s[:redact] && !s[:redact].empty?
      line = { "tap" => s[:id], "point" => point, "event" => data }.to_json
      rt[:dropped].increment_and_get unless rt[:queue].offer(line)
    rescue StandardError, java.lang.Exception
      rt[:dropped].increment_and_get
    end
  end
  parts[:check] = check
  parts[:threads].push(poller, poster)
  $taldrin_tap = rt
end
)RUBY";

// The state is read once into s, so one check works on one frozen snapshot even if the poller
// swaps the state meanwhile. The counters inside it stay live: with an interval of one second,
// events at 5.2 s and 5.9 s both fall into slot 5 and share its limit.
constexpr std::string_view kPointTemplate =
    "s = $taldrin_tap[:state]\n"
    "$taldrin_tap[:check].call(event, \"{{POINT}}\", s) if s\n";

// A Ruby double-quoted literal: backslash, double quote and "#" (which
// would start interpolation) escaped.
std::string ruby_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // One backslash goes before each special character, so C:\key becomes "C:\\key" and Ruby reads
    // back the original. Line breaks pass unchanged, which such a literal allows.
    if (c == '\\' || c == '"' || c == '#') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// For a template that already has the quotes around its marker. The quoted text holds at least its
// two quotes, so size() - 2 cannot wrap.
std::string ruby_escaped(std::string_view text) {
  std::string quoted = ruby_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string trimmed_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

// A missing marker leaves the text unchanged. The inserted text is not searched again, so a marker
// inside it stays as it is.
void replace_first(std::string& text, std::string_view marker, std::string_view with) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

// Both templates end in a line break, so among the callers here only the id can end in a
// backslash.
lscl::LsValue string_value(std::string_view text) {
  // Only a text ending in a backslash cannot be written; the renderer
  // refuses such plugin ids before taps are built.
  auto string = lscl::ls_string_from_text(text);
  return lscl::LsValue{string ? std::move(*string) : lscl::LsString{"", '"'}};
}

}  // namespace

// The program compares this hash with the one it was started with, so each entry decides whether a
// running program is kept.
std::string logstash_tap_config_hash(const LogstashTapContext& context) {
  // Hashed before the markers are filled, so the version does not depend on the point or the
  // context.
  std::string templates(kRuntimeTemplate);
  templates += kPointTemplate;
  std::string version = core::sha256_hex(templates).substr(0, 16);
  std::string base = trimmed_base(context.base_url);

  // The names must match the program's cfg lookups; version is not looked up and counts only in
  // the comparison. The token placeholder has no character that ruby_string escapes, so it reaches
  // the text intact.
  std::vector<std::pair<std::string_view, std::string>> entries = {
      {"version", version},
      {"state", base + "/agent/v1/logstash/tap/state"},
      {"events", base + "/agent/v1/logstash/tap/events"},
      {"auth", "Bearer @{taldrin/token}"},
  };
  // Without this entry the program uses SSL_CERT_FILE, if that is set.
  if (context.ca) entries.emplace_back("ca", *context.ca);
  // Both or neither: the program reads the key file as soon as a certificate is configured, and
  // would fail on a missing path.
  if (context.cert && context.key) {
    entries.emplace_back("cert", *context.cert);
    entries.emplace_back("key", *context.key);
  }
  std::string out = "{ ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += entries[i].first;
    out += "\" => ";
    out += ruby_string(entries[i].second);
  }
  out += " }";
  return out;
}

// Each filter carries the whole program, so whichever is set up first starts it. The point goes
// only into code, which keeps init identical for filters of one context.
lscl::LsItem build_logstash_tap_filter(const LogstashTapContext& context, std::string_view point,
                                       std::string_view id_suffix) {
  std::string init(kRuntimeTemplate);
  replace_first(init, "{{CONFIG}}", logstash_tap_config_hash(context));
  std::string code(kPointTemplate);
  replace_first(code, "{{POINT}}", ruby_escaped(point));

  lscl::LsPlugin plugin;
  plugin.name = "ruby";
  plugin.attributes.push_back({"id", string_value("taldrin_tap_" + std::string(id_suffix)), 0});
  plugin.attributes.push_back({"init", string_value(init), 0});
  plugin.attributes.push_back({"code", string_value(code), 0});
  return lscl::LsItem{std::move(plugin)};
}

// The branch gets one clause and no else, so events that fail the condition just skip the item.
lscl::LsItem guard_logstash_item(std::string condition, lscl::LsItem item) {
  lscl::LsBranch branch;
  lscl::LsClause clause;
  clause.condition = std::move(condition);
  clause.items.push_back(std::move(item));
  branch.clauses.push_back(std::move(clause));
  return lscl::LsItem{std::move(branch)};
}

// Built from the inside out: the filter, the flag guard, then the output's condition. An event
// must pass both guards, so an output tap follows the events sampled at the input instead of
// drawing again.
lscl::LsItem build_logstash_output_tap(const LogstashTapContext& context,
                                       std::string_view output_id, std::string condition,
                                       std::size_t condition_start) {
  // Must match the spelling in logstash_tap_point_names, or check may find no counter for the
  // point and drop out. Output es gives the point into:es and the filter id taldrin_tap_into_es.
  std::string point = "into:" + std::string(output_id);
  std::string suffix = "into_" + std::string(output_id);
  auto inner = guard_logstash_item(std::string(kTapFlagField),
                                   build_logstash_tap_filter(context, point, suffix));
  auto outer = guard_logstash_item(std::move(condition), std::move(inner));
  // guard_logstash_item has just made this branch with one clause, so neither access can fail.
  // Only the outer clause gets the position.
  std::get<lscl::LsBranch>(outer.node).clauses[0].start = condition_start;
  return outer;
}

// Appends without clearing, so calls for filters and outputs can fill one list in call order.
void logstash_tap_point_names(const std::vector<std::string>& ids, bool outputs,
                              std::vector<std::string>& into) {
  for (const auto& id : ids) into.push_back(outputs ? "into:" + id : id);
}

}  // namespace td::logstash
