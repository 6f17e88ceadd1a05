// The callback URLs of RESTful sessions, read with libcurl's URL parser
// (its CURLU interface), and URLs as the log and a client may see them.
//
// Free functions without state; any thread.
#pragma once

#include <string>

namespace quor {
namespace agent {

// Reads the callback URL a RESTful request names: an http or https URL with
// a host (a name, an IPv4 address or an IPv6 literal in brackets), a port
// from 1 to 65535 when it gives one, and any user name and password, path
// and query. True with `base`, the URL as its session posts to it: without
// its fragment (which never reaches a server) and without the '/' its path
// may end with. False with `fault`, the reason the client is told, which
// shows the URL without its password.
bool readCallbackUrl(const std::string& url, std::string& base, std::string& fault);

// `base` (as readCallbackUrl gives it) with '/' and `tail` added to its
// path, before its query: ("http://h/cb?k=v", "metadata/7") gives
// "http://h/cb/metadata/7?k=v". `tail` is a path of plain characters.
std::string callbackPostUrl(const std::string& base, const std::string& tail);

// `url` as a log line or a refusal may show it: a password it carries
// replaced by "***". Text that libcurl does not read as a URL loses
// everything between "://" and the last '@' of what follows it up to the
// first '/', '?' or '#'. Text without '@' comes back as it is.
std::string redactedUrl(const std::string& url);

// `url` as a log line or a refusal names it: redactedUrl() of it, quoted
// and cut as quoted() shows a client's text.
std::string shownUrl(const std::string& url);

}  // namespace agent
}  // namespace quor
