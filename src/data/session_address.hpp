// The address of a multiplayer session as the service gives it (its URI and a token), in the two
// forms the session connect needs: the URL it opens, and the form its messages and log records
// show.
#pragma once

#include <string>
#include <string_view>

namespace tolv::data {

// The URL to open: the session URI with "token={percent-encoded token}" added to its query
// ("?token=" when it has none, else "&token="), ahead of any "#fragment" (which is never sent,
// so a token after it would not be either).
std::string session_url(std::string_view session_uri, std::string_view token);

// The session URI as messages and log records show it: without user information
// ("ws://alice:pw@host/s" shows as "ws://host/s"), which may hold a password.
std::string shown_session_uri(std::string_view session_uri);

}  // namespace tolv::data
