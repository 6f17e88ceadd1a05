#include "storage/agent_input_size.h"

#include <fstream>
#include <vector>

#include "LocalInput.h"
#include "agent_utils.h"

namespace quor {
namespace agent {

namespace {

constexpr int64_t kImageHeadBytes = 1 << 20;  // where a JPEG's frame header must lie

// The size a local image file gives in its header; false for a file that
// cannot be read or is no PNG, JPEG or BMP image.
bool imageFileSize(const std::string& path, int64_t& width, int64_t& height) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> head(kImageHeadBytes);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const auto got = static_cast<uint64_t>(in.gcount());
    return encodedImageSize(head.data(), got, width, height) && width >= 0 && height >= 0;
}

}  // namespace

InputSize inputPictureSize(const std::string& url, int64_t& width, int64_t& height, std::string& fault) {
    if (url == "packet" || url.find("://") != std::string::npos) return InputSize::LATER;
    if (imageFileSize(url, width, height)) return InputSize::KNOWN;
    std::string why;
    if (sorv::localVideoSize(url, width, height, why)) return InputSize::KNOWN;
    fault = "the picture size of [Decode] url " + url + " cannot be read: " + why;
    return InputSize::REFUSED;
}

}  // namespace agent
}  // namespace quor
