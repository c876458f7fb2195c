// The address of a multiplayer session as the service gives it (its URI and a token), in the
// forms the session connect needs: the URL it opens, where that URL leads, and the form its
// messages and log records show; and the form they show of a refusal's body, which may repeat
// the address, token included.
//
// The address comes from the network, so nothing of it is trusted: a URL whose host or port is
// not one a WebSocket client could connect to as written is refused before anything is
// resolved or sent, since its host goes into the name resolver (a C string) and into the
// opening handshake's "Host" header line as it stands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::data {

// The URL to open: the session URI with "token={percent-encoded token}" added to its query
// ("?token=" when it has none, else "&token="), ahead of any "#fragment" (which is never sent,
// so a token after it would not be either).
std::string session_url(std::string_view session_uri, std::string_view token);

// Where a session URL leads, checked.
struct SessionEndpoint {
  bool tls = false;         // scheme "wss"
  std::string host;         // a host name, an IPv4 address or an IPv6 address (no brackets)
  std::string port;         // decimal, 1-65535 (80 or 443 when the URL names none)
  std::string host_header;  // the "Host" value: the host (IPv6 in brackets), ":port" if written
  std::string target;       // path and query, from "/"; no fragment
};

// Parses "ws://host[:port][/path][?query][#fragment]" (or "wss://"). The host must be a host
// name (labels of letters, digits, "-" and "_", up to 63 bytes each and 253 in all; one that
// ends in a number is taken for an IPv4 address and must be one), a dotted-quad IPv4 address
// or an IPv6 address in brackets; the port, when written, 1 to 65535; no user information.
// The error is a short text that never repeats the URL (it carries the session token).
std::expected<SessionEndpoint, std::string> parse_session_url(std::string_view url);

// The session URI as messages and log records show it: without user information
// ("ws://alice:pw@host/s" shows as "ws://host/s"; also after "scheme:" with any number of "/"
// or "\", as URL parsers read "ws:/alice:pw@host" and "ws:\\alice:pw@host"), with control
// characters written as "\xHH", and cut after `kShownUriLimit` bytes, the cut marked with "…"
// and the whole length.
inline constexpr size_t kShownUriLimit = 200;
std::string shown_session_uri(std::string_view session_uri);

// The body of the service's refusal of a session's opening handshake as messages show it. The
// body is the server's (or a proxy's): it may repeat the request line, the URL or its query, or
// name the token, escaped in any way. So every form of the session token in it that a reader
// could turn back into the token by undoing a common escaping is written "[REDACTED]":
//  - as it stands, and as sent;
//  - percent-encoded in any way (any mix of encoded and plain characters, either case of hex
//    digits, "+" for a blank);
//  - with JSON string escapes ("\/", "\u0026", every character as "\uXXXX", surrogate pairs);
//  - with HTML character references (named, decimal, hexadecimal);
//  - in base64, base64url or hex, also inside a longer base64 text, at any offset;
//  - in any letter case (but base64, which is read exactly);
//  - broken by line breaks, blanks or invisible characters.
// Escapings nested in one another (the token encoded twice, HTML-escaped JSON) are undone too,
// in any order, up to four deep. A body with escapes nested deeper is not shown, as no one
// could tell where in it the token is; neither is any body when the token, without its blanks,
// has fewer than `kShortestHiddenToken` bytes, as its forms could not be told from other
// text: "(a body of N bytes, not shown)", or "(a body of more than N bytes, not shown)".
// Its other characters are written as `base::append_escaped` writes them, and the text is cut
// after `kShownBodyLimit` bytes, between characters, the cut marked with "…" and the body's
// length ("… (N bytes in all)", or "… (more than N bytes)" when only N bytes were read and the
// length was not stated). Of a body read in part, the end that could be the first part of a
// form of the token is not shown either.
// `body` is what was read of the body, `length` the whole body's length when known.
inline constexpr size_t kShownBodyLimit = 4096;
inline constexpr size_t kShortestHiddenToken = 4;
std::string shown_refused_body(std::string_view body, std::optional<uint64_t> length,
                               std::string_view token);

}  // namespace tolv::data
