/*
 * Turns an FFmpeg error number into message text, falling back to the number itself.
 */
#include "AvError.h"

extern "C" {
#include <libavutil/error.h>
}

namespace sorv {

std::string avErrorText(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(rc, text, sizeof(text)) < 0 || text[0] == '\0') return "error " + std::to_string(rc);
    return text;
}

}  // namespace sorv
