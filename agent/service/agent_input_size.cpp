#include "agent_input_size.h"

#include <fstream>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "AvError.h"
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

// Every open beyond the input itself is refused: playlists, concatenations
// and image sequences name further files, which a request may not reach.
int refuseFurtherOpens(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// The size of the first video stream of the local file `path` from its
// container; false with `fault` when it cannot be read.
bool containerSize(const std::string& path, int64_t& width, int64_t& height, std::string& fault) {
    AVFormatContext* fmt = avformat_alloc_context();
    if (fmt == nullptr) {
        fault = "no memory to read its header";
        return false;
    }
    AVIOContext* file = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&file, ("file:" + path).c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        avformat_free_context(fmt);
        fault = "it cannot be opened: " + sorv::avErrorText(rc);
        return false;
    }
    fmt->pb = file;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuseFurtherOpens;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The name too, as the pipeline opens it: demuxers are probed by it as well.
    rc = avformat_open_input(&fmt, path.c_str(), nullptr, &options);  // frees fmt on failure
    av_dict_free(&options);
    bool ok = false;
    if (rc < 0) {
        fault = "its header cannot be read: " + sorv::avErrorText(rc);
    } else if (fmt->iformat->flags & AVFMT_NOFILE) {
        fault = "its format (" + std::string(fmt->iformat->name) + ") reads further files";
    } else if ((rc = avformat_find_stream_info(fmt, nullptr)) < 0) {
        fault = "its streams cannot be read: " + sorv::avErrorText(rc);
    } else {
        const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video < 0) {
            fault = "it holds no video stream";
        } else {
            const AVCodecParameters* par = fmt->streams[video]->codecpar;
            width = par->width;
            height = par->height;
            ok = width > 0 && height > 0;
            if (!ok) fault = "its video stream gives no picture size";
        }
    }
    if (rc >= 0) avformat_close_input(&fmt);
    avio_closep(&file);
    return ok;
}

}  // namespace

InputSize inputPictureSize(const std::string& url, int64_t& width, int64_t& height, std::string& fault) {
    if (url == "packet" || url.find("://") != std::string::npos) return InputSize::LATER;
    if (imageFileSize(url, width, height)) return InputSize::KNOWN;
    std::string why;
    if (containerSize(url, width, height, why)) return InputSize::KNOWN;
    fault = "the picture size of [Decode] url " + url + " cannot be read: " + why;
    return InputSize::REFUSED;
}

}  // namespace agent
}  // namespace quor
