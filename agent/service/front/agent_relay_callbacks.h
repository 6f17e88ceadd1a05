// The message relay's nghttp2 sessions and their callbacks (front/
// agent_message_relay.h): each callback finds the relay in its user data
// and hands the event to it. Internal to the relay's files.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "front/agent_message_relay.h"

namespace quor {
namespace agent {

struct RelayCallbacks {
    // Makes the relay's two sessions with their options; false when they
    // cannot be made.
    static bool makeSessions(MessageRelay& relay);

    // Data providers: the request toward gRPC, the answer toward the client.
    static ssize_t readRequest(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source*, void* user);
    static ssize_t readAnswer(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user);

    // nghttp2's view of `fields` (which must outlive it).
    static std::vector<nghttp2_nv> nva(HeaderList& fields);

    // Submits `fields` on `stream` of `session` toward the client: response
    // headers, with `provider` for the data to follow or none (then the
    // headers end the stream).
    static int submit(nghttp2_session* session, int32_t stream, HeaderList& fields, nghttp2_data_provider* provider);

    // gRPC's percent-encoding of a status message.
    static std::string percentEncoded(const std::string& text);
    static const char* errorName(uint32_t code);
};

}  // namespace agent
}  // namespace quor
