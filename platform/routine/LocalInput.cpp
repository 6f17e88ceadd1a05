#include "LocalInput.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include "AvError.h"
#include "PipeInput.h"

namespace sorv {

namespace {

// The readers (FFmpeg's demuxers, by name) a local input may be read with:
// the containers and elementary streams of video, and single pictures, that
// read their own bytes and nothing else. An allow-list, so that a reader a
// later FFmpeg adds is not trusted unchecked. Of this FFmpeg's readers,
// these open further files or URLs on their own and are left out: hls
// (segments), dash (manifest entries), concat (ffconcat lists), imf
// (composition assets), sdp, rtp, rtsp and sap (network streams), mlv
// (numbered sibling files), vobsub (the .sub beside the .idx),
// webm_dash_manifest; the others left out carry no video. "rawvideo" is
// left out too: raw pictures hold neither their size nor their pixel
// format, which a url cannot give (rawVideoRefusal). "image2" reads
// the one file named (its pattern_type is set to none: no sequence, no
// glob); mov's external data references stay off (FFmpeg's default).
const char* const kLocalFormats[] = {
    "mov", "matroska", "avi", "flv", "live_flv", "mpegts", "mpegtsraw", "mpeg", "mpegvideo", "m4v",
    "h261", "h263", "h264", "hevc", "vc1", "dirac", "cavsvideo", "avs2", "avs3", "av1", "obu", "ivf",
    "nut", "asf", "mxf", "ogg", "dv", "gxf", "wtv", "rm", "mjpeg", "mjpeg_2000", "mpjpeg", "smjpeg",
    "yuv4mpegpipe", "dnxhd", "gif", "apng", "image2", "image2pipe",
    "bmp_pipe", "cri_pipe", "dds_pipe", "dpx_pipe", "exr_pipe", "gem_pipe", "gif_pipe", "j2k_pipe",
    "jpeg_pipe", "jpegls_pipe", "jpegxl_pipe", "pam_pipe", "pbm_pipe", "pcx_pipe", "pfm_pipe",
    "pgmyuv_pipe", "pgm_pipe", "pgx_pipe", "phm_pipe", "photocd_pipe", "pictor_pipe", "png_pipe",
    "ppm_pipe", "psd_pipe", "qdraw_pipe", "qoi_pipe", "sgi_pipe", "svg_pipe", "sunrast_pipe",
    "tiff_pipe", "vbn_pipe", "webp_pipe", "xbm_pipe", "xpm_pipe", "xwd_pipe",
};

// kLocalFormats as FFmpeg's format_whitelist option takes it.
const std::string& localFormatList() {
    static const std::string list = [] {
        std::string joined;
        for (const char* name : kLocalFormats) joined += (joined.empty() ? "" : ",") + std::string(name);
        return joined;
    }();
    return list;
}

// Whether FFmpeg's reader named `name` ("mov,mp4,m4a,3gp,3g2,mj2": any of
// its names) is one of kLocalFormats.
bool isLocalFormat(const char* name) {
    return name != nullptr && av_match_list(name, localFormatList().c_str(), ',') > 0;
}

// The reader FFmpeg picks for the local file `url`, as avformat_open_input
// picks it (by name first, then by its first bytes); null when it cannot
// tell, which the open itself then reports.
const AVInputFormat* probeLocalFile(const std::string& url, AVIOInterruptCB callback) {
    AVProbeData byName{url.c_str(), nullptr, 0, nullptr};
    int score = AVPROBE_SCORE_RETRY;
    const AVInputFormat* format = av_probe_input_format2(&byName, 0, &score);
    // Only a regular file is opened to read its first bytes: a named pipe
    // opened here would lose them (and wait for a writer), a device would
    // be read as if it were a file.
    if (format != nullptr || localPathKind(url) != LocalPathKind::RegularFile) return format;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    AVIOContext* pb = nullptr;
    if (avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, &callback, &opts) >= 0) {
        av_probe_input_buffer2(pb, &format, url.c_str(), nullptr, 0, 0);
        avio_closep(&pb);
    }
    av_dict_free(&opts);
    return format;
}

}  // namespace

std::string refusedReader(const AVInputFormat* format) {
    if (format == nullptr || isLocalFormat(format->name)) return {};
    if (av_match_list(format->name, "rawvideo", ',') > 0) {
        return "it is raw video (FFmpeg's \"rawvideo\" reader), which holds neither its picture size nor its "
               "pixel format: FFmpeg must be given both, and a url cannot give them; convert it into a file that "
               "holds them, such as .y4m, .nut or .mkv (ffmpeg -f rawvideo -video_size WxH -pixel_format yuv420p "
               "-i in.yuv -c copy out.nut)";
    }
    return "it is " + std::string(format->long_name != nullptr ? format->long_name : format->name) +
           " (FFmpeg's \"" + format->name +
           "\" reader), which a local input may not be: a local input is read as itself only, never as a "
           "playlist, a list of files or a picture sequence that opens further files";
}

std::string refusedLocalReader(const std::string& url, AVIOInterruptCB callback) {
    return refusedReader(probeLocalFile(url, callback));
}

void restrictToItself(UrlKind kind, const std::string& url, AVDictionary** opts) {
    const char* protocol = avio_find_protocol_name(url.c_str());
    av_dict_set(opts, "protocol_whitelist", kind == UrlKind::LocalFile || protocol == nullptr ? "file" : protocol, 0);
    av_dict_set(opts, "format_whitelist", localFormatList().c_str(), 0);
    av_dict_set(opts, "pattern_type", "none", 0);
}

bool localVideoSize(const std::string& url, int64_t& width, int64_t& height, std::string& fault) {
    if (localPathKind(url) != LocalPathKind::RegularFile && localPathKind(url) != LocalPathKind::Missing) {
        fault = "it is not a regular file (a named pipe or a device is read once, as it comes)";
        return false;
    }
    fault = refusedLocalReader(url);
    if (!fault.empty()) return false;
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    restrictToItself(UrlKind::LocalFile, url, &opts);
    int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        fault = "its header cannot be read: " + avErrorText(rc);
        return false;
    }
    bool ok = false;
    if ((rc = avformat_find_stream_info(fmt, nullptr)) < 0) {
        fault = "its streams cannot be read: " + avErrorText(rc);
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
    avformat_close_input(&fmt);
    return ok;
}

}  // namespace sorv
