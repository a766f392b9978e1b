/*
 * Carries out the client side of a Git push over HTTP: it lists the remote's refs, sends an update
 * with its pack and reads the verdict. list_remote_refs and send_receive_pack build a request and
 * pass it to the remote's send function; the framing and parsing functions work on text alone and
 * keep no state. The answer to a push is framed twice, so read_pkt_lines runs once over the body
 * to separate the bands and again over the joined content of band 1. Transport, status, framing
 * and remote failures all come back as strings.
 */
#include "td-git/smart_http.hpp"

#include <charconv>

#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/unicode.hpp"

namespace td::git {

namespace {

// Trailing slashes go, so that appending "/info/refs" or "/git-receive-pack" does not produce a
// double slash.
std::string base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// "Basic base64(user:token)", wiped when released.
core::WipedText basic_authorization(const GitRemote& remote) {
  core::WipedText pair;
  pair.append(remote.username).append(":").append(remote.token.view());
  std::string encoded = core::base64_encode(pair.view());
  core::WipedText header("Basic ");
  header.append(encoded);
  // The encoded text can be turned back into the token and sits in an ordinary string, so it is
  // overwritten once the header has its copy.
  core::wipe_memory(encoded.data(), encoded.size());
  return header;
}

std::string status_failure(std::string_view url, int status) {
  return fmt::format("{}: HTTP {}", url, core::http_status_text(status));
}

// Strips the right end only, so leading characters of a report line stay and its prefix can still
// be tested.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The length counts its own four digits: a payload of 6 bytes is prefixed "000a". An empty payload
// gives "0004", which differs from the flush "0000".
std::string pkt_line(std::string_view payload) {
  return fmt::format("{:04x}", payload.size() + 4) + std::string(payload);
}

td::Result<std::vector<std::string>, std::string> read_pkt_lines(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::string_view field = bytes.substr(0, 4);
    if (!core::is_valid_utf8(field))
      return std::unexpected(std::string("bad pkt-line length: invalid utf-8"));
    // std::from_chars takes no plus sign, so one is skipped here: "+00a" reads as 10.
    std::string_view digits = field.front() == '+' ? field.substr(1) : field;
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length, 16);
    // Parsing stops at the first character that is no digit, so the end position is compared as
    // well; otherwise "00g1" would pass as 0.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(std::string("bad pkt-line length: invalid digit in ") +
                             std::string(field));
    // A length of zero is a flush and has no payload; only its four digits are consumed.
    if (length == 0) {
      out.emplace_back();
      bytes.remove_prefix(4);
      continue;
    }
    // Lengths 1 to 3 cannot even cover the prefix and would make length - 4 wrap around below.
    if (length < 4 || length > bytes.size()) return std::unexpected(std::string("truncated pkt-line"));
    out.emplace_back(bytes.substr(4, length - 4));
    bytes.remove_prefix(length);
  }
  return out;
}

td::Result<RefMap, std::string> parse_ref_advertisement(std::string_view body) {
  auto lines = read_pkt_lines(body);
  if (!lines) return std::unexpected(lines.error());
  RefMap refs;
  for (const auto& payload : *lines) {
    std::string line = core::to_valid_utf8(payload);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Skips flushes, which arrive as empty payloads, and the "# service=" line.
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest(line);
    // The capability list follows a NUL on the first ref line. Without a NUL, find returns npos
    // and the whole line is kept.
    rest = rest.substr(0, rest.find('\0'));
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = rest.substr(space + 1);
    // A repository without refs advertises this placeholder only to carry its capabilities, so the
    // result is then an empty map.
    if (name == "capabilities^{}") continue;
    auto id = ObjectId::from_hex(rest.substr(0, space));
    if (!id) return std::unexpected(id.error());
    refs.insert_or_assign(std::string(name), *id);
  }
  return refs;
}

std::string receive_pack_request(const ObjectId& old_id, const ObjectId& new_id,
                                 std::string_view ref, std::string_view pack) {
  std::string command = fmt::format("{} {} {}", old_id.hex(), new_id.hex(), ref);
  // The NUL separates the command from the capabilities and is pushed on its own as a single
  // character.
  command.push_back('\0');
  command += "report-status side-band-64k agent=taldrin\n";
  std::string body = pkt_line(command);
  // The flush ends the command list. The pack follows as raw bytes, outside the pkt-line framing.
  body += "0000";
  body += pack;
  return body;
}

td::Result<void, std::string> read_receive_pack_result(std::string_view body, std::string_view ref) {
  auto bands = read_pkt_lines(body);
  if (!bands) return std::unexpected(bands.error());
  std::string report;
  for (const auto& payload : *bands) {
    if (payload.empty()) continue;
    const auto band = static_cast<unsigned char>(payload.front());
    if (band == 1) {
      // Drops the band byte and joins the pieces, because a line of the inner report may be split
      // across several outer packets.
      report.append(payload, 1);
    } else if (band == 3) {
      // Band 3 is the remote's fatal error, so it ends the reading at once, whatever report came
      // before. Other bands, such as progress on band 2, are ignored.
      const std::string text = core::to_valid_utf8(std::string_view(payload).substr(1));
      return std::unexpected("remote: " + std::string(core::trim_white_space(text)));
    }
  }
  auto payloads = read_pkt_lines(report);
  if (!payloads) return std::unexpected(payloads.error());
  std::vector<std::string> lines;
  for (const auto& payload : *payloads) {
    std::string text = core::to_valid_utf8(payload);
    std::string_view trimmed = trim_end(text);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.empty()) return std::unexpected(std::string("remote: no report"));
  // When unpacking failed, this line holds the reason, and the ref lines are not consulted.
  if (lines.front() != "unpack ok") return std::unexpected("remote: " + lines.front());
  const std::string spaced = " " + std::string(ref) + " ";
  for (const auto& line : lines) {
    // An accepted ref ends its line, as in "ok refs/heads/main", while a refused one is followed
    // by a reason, as in "ng refs/heads/main locked". The spaces around the name in the second
    // test keep it from matching part of a longer name.
    if (line.ends_with(ref) || line.find(spaced) != std::string::npos) {
      if (line.starts_with("ok ")) return {};
      return std::unexpected("remote: " + line);
    }
  }
  return std::unexpected(fmt::format("remote: no status for {}", ref));
}

td::Result<RefMap, std::string> list_remote_refs(const GitRemote& remote) {
  const std::string base = base_url(remote.url);
  const std::string url = base + "/info/refs?service=git-receive-pack";
  // Stays alive in a local until the send has returned, since the header is given only a view of
  // it.
  const core::WipedText authorization = basic_authorization(remote);
  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", authorization.view()});
  auto answer = remote.send(request);
  if (!answer) return std::unexpected(answer.error().message);
  // Checked before parsing, so an error page is not read as a ref list.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(status_failure(base + "/info/refs", answer->status));
  return parse_ref_advertisement(answer->body.view());
}

td::Result<void, std::string> send_receive_pack(const GitRemote& remote, std::string_view ref,
                                                const ObjectId& old_id, const ObjectId& new_id,
                                                std::string_view pack) {
  const std::string url = base_url(remote.url) + "/git-receive-pack";
  const std::string body = receive_pack_request(old_id, new_id, ref, pack);
  const core::WipedText authorization = basic_authorization(remote);
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Authorization", authorization.view()});
  request.headers.push_back({"content-type", "application/x-git-receive-pack-request"});
  request.headers.push_back({"accept", "application/x-git-receive-pack-result"});
  request.body = body;
  auto answer = remote.send(request);
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(status_failure(url, answer->status));
  // A 2xx status shows only that the HTTP exchange worked; whether the ref was updated is known
  // from the report in the body.
  return read_receive_pack_result(answer->body.view(), ref);
}

}  // namespace td::git
