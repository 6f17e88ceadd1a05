#include "storage/agent_owner.h"

#include <openssl/evp.h>

#include <cstdio>

#include "storage/agent_origin.h"
#include "storage/agent_storage_use.h"

namespace quor {
namespace agent {

namespace {

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// An address or a /64 as clientKey gives them.
bool addressKey(const std::string& client) {
    for (char c : client) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '.' && c != ':' && c != '/') return false;
    }
    return true;
}

// Whether `dir` holds a file another client than `mine` stored (naming it
// in `foreign`), and whether it holds one of `mine`.
void ownersIn(const std::string& dir, const std::string& mine, std::string& foreign, bool& own) {
    own = false;
    for (const std::string& entry : requestableEntries(dir)) {
        const std::string owner = recordedOwner(dir + entry);
        if (owner.empty()) continue;
        if (owner != mine) {
            foreign = entry;
            return;
        }
        own = true;
    }
}

}  // namespace

std::string ownerRecord(const std::string& client) {
    if (client.empty() || addressKey(client)) return client;
    const std::string digest = sha256Hex(client);
    // Without a digest the file is recorded as nobody's rather than with the token.
    return digest.empty() ? std::string() : "sha256:" + digest;
}

std::string clientFolder(const std::string& dir) {
    const std::string mine = ownerRecord(StorageClient::current());
    if (mine.empty() || dir.empty()) return dir;
    std::string foreign;
    bool own = false;
    ownersIn(dir, mine, foreign, own);
    if (foreign.empty() && own) return dir;
    const std::string apart = dir.substr(0, dir.size() - 1) + ".client+" + sha256Hex(mine).substr(0, 12) + "/";
    if (!foreign.empty()) return apart;
    // Nobody's files, or none: the client's own folder serves once it has
    // files there.
    std::string other;
    ownersIn(apart, mine, other, own);
    return own ? apart : dir;
}

std::string foreignFilesFault(const std::string& dir) {
    std::string foreign;
    bool own = false;
    ownersIn(dir, ownerRecord(StorageClient::current()), foreign, own);
    if (foreign.empty()) return "";
    return "another client has stored " + foreign + " in " + dir +
           " since the request was read, and no client adds or replaces a file beside another client's files; "
           "send the request again: its files then go to a folder of its client's own";
}

}  // namespace agent
}  // namespace quor
