/*
 * Parses a callback URL with libcurl's CURLU handle, accepts only http or https with a host and a
 * nonzero port, and writes it back as a base without fragment or trailing '/'. callbackPostUrl
 * parses that base again and extends only its path, so any query stays after the tail. Text it
 * cannot parse is joined with '/' as plain text. redactedUrl masks a parsed password, or cuts user
 * info out of raw text.
 */
#include "agent_callback_url.h"

#include <curl/curl.h>

#include <memory>

#include "agent_refusal.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace {

// Lets the unique_ptr free the handle with curl_url_cleanup on every early return.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part of `url`, empty when it has none (or it cannot be had).
std::string part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
}

// `text` read as a URL of a scheme libcurl knows, or null with `fault`.
Url readUrl(const std::string& text, std::string* fault = nullptr) {
    Url url(curl_url());
    if (!url) {
        if (fault) *fault = "out of memory";
        return nullptr;
    }
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) {
        if (fault) *fault = curl_url_strerror(rc);
        return nullptr;
    }
    return url;
}

}  // namespace

bool readCallbackUrl(const std::string& text, std::string& base, std::string& fault) {
    auto refuse = [&](const std::string& why) {
        fault = "Invalid callback url " + shownUrl(text) + ": " + (why.empty() ? "" : why + "; ") +
                "expected an http or https URL such as http://host:port/path";
        return false;
    };
    if (text.size() > URL_MAX_SIZE) return refuse("it is longer than " + std::to_string(URL_MAX_SIZE) + " characters");
    std::string why;
    Url url = readUrl(text, &why);
    if (!url) return refuse(why);
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    // An empty reason leaves only the expected form in the message.
    if (scheme != "http" && scheme != "https") return refuse("");
    if (part(url.get(), CURLUPART_HOST).empty()) return refuse("it names no host");
    // A port given as 0 is refused; a URL without a port has an empty part and passes.
    if (part(url.get(), CURLUPART_PORT) == "0") return refuse("its port must lie from 1 to 65535");
    std::string path = part(url.get(), CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (curl_url_set(url.get(), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return refuse("its path cannot be joined");
    }
    base = part(url.get(), CURLUPART_URL);
    if (base.empty()) return refuse("it cannot be written back");
    return true;
}

std::string callbackPostUrl(const std::string& base, const std::string& tail) {
    Url url = readUrl(base);
    if (!url) return base + "/" + tail;  // not made by readCallbackUrl: joined as text
    std::string path = part(url.get(), CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/" + tail;
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return base + "/" + tail;
    const std::string joined = part(url.get(), CURLUPART_URL);
    return joined.empty() ? base + "/" + tail : joined;
}

std::string redactedUrl(const std::string& text) {
    // User info needs an '@': without one there is nothing to hide.
    if (text.find('@') == std::string::npos) return text;
    if (Url url = readUrl(text)) {
        char* password = nullptr;
        // A URL with a user name but no password comes back unchanged.
        if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK || password == nullptr) {
            return text;
        }
        curl_free(password);
        if (curl_url_set(url.get(), CURLUPART_PASSWORD, "***", 0) == CURLUE_OK) {
            const std::string shown = part(url.get(), CURLUPART_URL);
            if (!shown.empty()) return shown;
        }
    }
    // Not a URL libcurl reads: whatever may be user info goes.
    const size_t scheme = text.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = text.find_first_of("/?#", from);
    const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    // An '@' found only before the scheme's "://" is not user info.
    if (at == std::string::npos || at < from) return text;
    return text.substr(0, from) + "***" + text.substr(at);
}

// Redacts before quoting, so quoted() never sees the password.
std::string shownUrl(const std::string& url) { return quoted(redactedUrl(url)); }

}  // namespace agent
}  // namespace quor
