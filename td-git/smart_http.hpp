#pragma once
// Git's smart HTTP transport, receive-pack side: pkt-line framing, the
// ref advertisement of "info/refs?service=git-receive-pack", the update
// request with its pack, and the status report that answers it (with the
// side-band-64k multiplexing). The requests go out through the caller's
// send function, so the caller decides which addresses are reached.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/http_client.hpp"
#include "td-core/result.hpp"
#include "td-git/objects.hpp"

namespace td::git {

// Ref name -> id.
using RefMap = std::map<std::string, ObjectId>;

// The payload's length plus 4 as four lowercase hexadecimal digits, then
// the payload.
std::string pkt_line(std::string_view payload);

// The payloads in order; a flush-pkt gives an empty payload. Fewer than 4
// trailing bytes are ignored. Fails with "bad pkt-line length: {reason}"
// or "truncated pkt-line".
td::Result<std::vector<std::string>, std::string> read_pkt_lines(std::string_view bytes);

// The refs of a receive-pack advertisement (protocol version 0): the
// service line, the capability list and the "capabilities^{}" line of an
// empty repository are passed over; a later equal name replaces an
// earlier one. Fails with the framing's or the object-id reader's message.
td::Result<RefMap, std::string> parse_ref_advertisement(std::string_view body);

// The request body: the update command with the capabilities
// "report-status side-band-64k agent=taldrin", a flush-pkt, the pack.
std::string receive_pack_request(const ObjectId& old_id, const ObjectId& new_id,
                                 std::string_view ref, std::string_view pack);

// Success when the report unpacked and has an "ok" line for the ref. Every
// failure begins with "remote: ": a band-3 message, a first line other
// than "unpack ok", the ref's status line, "no report", or "no status for
// {ref}".
td::Result<void, std::string> read_receive_pack_result(std::string_view body, std::string_view ref);

using Send = std::function<td::Result<core::HttpResponse>(const core::HttpRequest&)>;

struct GitRemote {
  std::string url;  // as configured
  std::string username;
  core::WipedText token;
  Send send;
};

// GET {url}/info/refs?service=git-receive-pack with Basic authorization.
// A status outside 200 to 299 fails with "{url without query}: HTTP {status}".
td::Result<RefMap, std::string> list_remote_refs(const GitRemote& remote);

// POST {url}/git-receive-pack with the update of one ref and its pack.
td::Result<void, std::string> send_receive_pack(const GitRemote& remote, std::string_view ref,
                                                const ObjectId& old_id, const ObjectId& new_id,
                                                std::string_view pack);

}  // namespace td::git
