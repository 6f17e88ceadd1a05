// URL parsing, pipeline ids, base64, storage directories, interface
// addresses, image formats and the conversion of request images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "agent_callback_url.h"
#include "agent_utils.h"
#include "fixtures.h"
#include "log_capture.h"

using namespace quor::agent;

namespace {

struct UrlCase {
    std::string url;
    bool ok;
    std::string protocol, host;
    int port;
    std::string path, query;
    std::string error;  // expected trace on failure (-v 2: the refusal that follows says it)
};

TEST(AgentUrl, ParsesAndRefuses) {
    const std::string longHost(247, 'h');
    const UrlCase cases[] = {
        {"HTTP://Example.COM:8080/a/b?x=1", true, "http", "example.com", 8080, "a/b", "x=1", ""},
        {"http://h/", true, "http", "h", 80, "", "", ""},
        {"http://host:81", true, "http", "host", 81, "", "", ""},
        {"http://h/a:1", true, "http", "h", 80, "a:1", "", ""},  // a ':' in the path is no port
        {"http://h/p?", true, "http", "h", 80, "p", "", ""},
        {"http://a", false, "", "", 0, "", "", "Failed to parse the host from url: "},
        {"http://:80/x", false, "", "", 0, "", "", "Failed to parse the host from url: "},
        {"http://h:abc/x", false, "", "", 0, "", "", "Invalid port: \"abc\""},
        {"http://h:99999/x", false, "", "", 0, "", "", "Invalid port: \"99999\""},
        {"http://h:0/x", false, "", "", 0, "", "", "Invalid port: \"0\""},
        {"http://h:-5/x", false, "", "", 0, "", "", "Invalid port: \"-5\""},
        {"http://h:99999999999999/x", false, "", "", 0, "", "", "Invalid port: "},
        {"ab://c", false, "", "", 0, "", "", "Invalid url: "},  // 6 characters
        {"nothing-here", false, "", "", 0, "", "", "Can't find the protocol domain of url: "},
        {"http://" + longHost + "/x", true, "http", longHost, 80, "x", "", ""},  // 256 characters
        {"http://" + longHost + "/xy", false, "", "", 0, "", "", "Invalid url: "},
        // User info is not taken; its password is not logged.
        {"http://alice:S3cretPW@h:8/x", false, "", "", 0, "", "", "Invalid port: \"http://alice:***@h:8/x\""},
    };
    const int verbose = FLAGS_v;
    FLAGS_v = 2;
    for (const auto& c : cases) {
        sorv_test::LogCapture log;
        AgentUrl url(c.url);
        EXPECT_EQ(url.doParse(), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(url.protocol(), c.protocol) << c.url;
            EXPECT_EQ(url.host(), c.host) << c.url;
            EXPECT_EQ(url.port(), c.port) << c.url;
            EXPECT_EQ(url.path(), c.path) << c.url;
            EXPECT_EQ(url.query(), c.query) << c.url;
        } else {
            EXPECT_TRUE(log.contains(c.error)) << c.url << "\n" << log.text();
            EXPECT_FALSE(log.contains("S3cretPW")) << c.url << "\n" << log.text();
        }
    }
    FLAGS_v = verbose;
    EXPECT_EQ(std::string("http://ab").size(), URL_MINI_SIZE + 2);
}

// Callback URLs as libcurl's parser reads them: a session's posts join the
// path before the query, without the fragment; IPv6 literals and user info
// are taken; the password is never shown.
TEST(CallbackUrl, JoinsThePathBeforeTheQueryAndDropsTheFragment) {
    const struct {
        std::string url, metadata;
    } taken[] = {
        {"http://h:8/cb?token=abc", "http://h:8/cb/metadata/7?token=abc"},
        {"http://h:8/cb/?token=abc", "http://h:8/cb/metadata/7?token=abc"},
        {"http://h:8/cb#frag", "http://h:8/cb/metadata/7"},
        {"http://h:8/cb?k=v#frag", "http://h:8/cb/metadata/7?k=v"},
        {"http://h:8/cb//", "http://h:8/cb/metadata/7"},
        {"http://h:8", "http://h:8/metadata/7"},
        {"http://h:8/", "http://h:8/metadata/7"},
        {"http://[::1]:8/cb", "http://[::1]:8/cb/metadata/7"},
        {"https://alice:S3cretPW@h/cb", "https://alice:S3cretPW@h/cb/metadata/7"},
        {"HTTP://H:8/Cb", "http://H:8/Cb/metadata/7"},
    };
    for (const auto& c : taken) {
        std::string base, fault;
        ASSERT_TRUE(readCallbackUrl(c.url, base, fault)) << c.url << ": " << fault;
        EXPECT_EQ(callbackPostUrl(base, "metadata/7"), c.metadata) << c.url;
    }
    const struct {
        std::string url, reason;
    } refused[] = {
        {"", "Invalid callback url \"\": "},
        {"ftp://h/x", "Invalid callback url \"ftp://h/x\": expected an http or https URL"},
        {"file:///tmp/x", "Invalid callback url \"file:///tmp/x\": expected an http or https URL"},
        {"h:8/x", "Invalid callback url \"h:8/x\": "},
        {"http://h:99999/x", "Port number was not a decimal number between 0 and 65535; expected an http"},
        {"http://h:0/x", "its port must lie from 1 to 65535; expected an http"},
        {"http://alice:S3cretPW@h:99999/x", "Invalid callback url \"http://***@h:99999/x\": "},
        {"http://h/" + std::string(300, 'x'), "it is longer than 256 characters"},
    };
    for (const auto& c : refused) {
        std::string base = "unchanged", fault;
        EXPECT_FALSE(readCallbackUrl(c.url, base, fault)) << c.url;
        EXPECT_NE(fault.find(c.reason), std::string::npos) << c.url << ": " << fault;
        EXPECT_NE(fault.find("expected an http or https URL"), std::string::npos) << fault;
        EXPECT_EQ(fault.find("S3cretPW"), std::string::npos) << fault;
        EXPECT_EQ(base, "unchanged");
    }
}

TEST(CallbackUrl, APasswordIsNeverShown) {
    const struct {
        std::string url, shown;
    } cases[] = {
        {"http://alice:S3cretPW@h:8/cb?x=1", "http://alice:***@h:8/cb?x=1"},
        {"http://:S3cretPW@h/x", "http://:***@h/x"},
        {"http://alice@h/x", "http://alice@h/x"},                  // no password
        {"http://h:8/cb?mail=a@b", "http://h:8/cb?mail=a@b"},      // no user info
        {"http://alice:S3c@ret@h:8/x", "http://***@h:8/x"},        // not a URL libcurl reads
        {"rtsp://u:S3cretPW@cam:99999/live", "rtsp://***@cam:99999/live"},
        {"u:S3cretPW@cam", "***@cam"},
        {"http://h/x", "http://h/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
    // As a line shows it, the password is hidden before the URL is cut: a
    // cut that came first would keep a long password and lose its '@'.
    EXPECT_EQ(shownUrl("http://alice:S3cretPW" + std::string(300, 'p') + "@h/x"), "\"http://alice:***@h/x\"");
}

TEST(PipelineId, SplitsAtTheFirstDash) {
    std::string agent = "keep", id;
    EXPECT_TRUE(splitPipelineId("agent-123", agent, id));
    EXPECT_EQ(agent, "agent");
    EXPECT_EQ(id, "123");
    EXPECT_TRUE(splitPipelineId("a-b-c", agent, id));
    EXPECT_EQ(agent, "a");
    EXPECT_EQ(id, "b-c");
    agent = "keep";
    for (const char* bad : {"nodash", "trailing-", ""}) {
        EXPECT_FALSE(splitPipelineId(bad, agent, id));
        EXPECT_EQ(id, bad);
        EXPECT_EQ(agent, "keep");
    }
}

TEST(Base64, StandardAlphabetWithoutPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd\xfc", "//79/A"},
    };
    for (const auto& c : cases) {
        std::string out;
        base64Encode(c.first.data(), static_cast<int>(c.first.size()), out);
        EXPECT_EQ(out, c.second);
    }
}

TEST(Storage, CreatesDirectoriesAndTellsFilesApart) {
    const std::string root = sorv_test::makeTempDir("agentdirs");
    EXPECT_TRUE(createdir(root + "/a/b/c/"));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0775u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    EXPECT_TRUE(createdir(root + "/a/b"));  // exists already
    std::ofstream(root + "/file") << "x";
    std::string fault;
    EXPECT_FALSE(createdir(root + "/file", &fault));
    EXPECT_EQ(fault, root + "/file is a file, not a folder");
    EXPECT_FALSE(createdir(root + "/file/sub", &fault));
    EXPECT_EQ(fault, root + "/file is a file, not a folder");
    EXPECT_FALSE(createdir("relative", &fault));
    EXPECT_EQ(fault, "relative is not an absolute path");
    EXPECT_FALSE(createdir(""));
    EXPECT_FALSE(createdir("/"));
    EXPECT_TRUE(createdir("/tmp"));  // directly under the root
    if (::geteuid() == 0) {
        const std::string top = "/sorv-agent-createdir-" + std::to_string(::getpid());
        EXPECT_TRUE(createdir(top));
        EXPECT_TRUE(isFileExist(top));
        ::rmdir(top.c_str());
    }
    EXPECT_TRUE(isFileExist(root + "/file"));
    EXPECT_FALSE(isFileExist(root + "/missing"));
}

TEST(LocalIp, LoopbackAndMissingInterfaces) {
    EXPECT_EQ(getLocalIp("lo"), "127.0.0.1");
    EXPECT_EQ(getLocalIp("nosuchif0"), "");
    EXPECT_EQ(getLocalIp("lo_and_a_very_long_name"), "");  // cut to 15 characters, no such interface
}

TEST(ImageFormats, MapBothWays) {
    for (int v = 0; v <= 6; ++v) {
        ImageFormat agent = IMAGE_FORMAT_END;
        ASSERT_TRUE(mapImageFormat(static_cast<quor::grpcService::ImageFormat>(v), agent));
        EXPECT_EQ(agent, v);
        quor::grpcService::ImageFormat wire = quor::grpcService::RGB;
        ASSERT_TRUE(mapImageFormat(static_cast<ImageFormat>(v), wire));
        EXPECT_EQ(wire, v);
    }
    ImageFormat agent = BGR;
    EXPECT_FALSE(mapImageFormat(static_cast<quor::grpcService::ImageFormat>(7), agent));
    EXPECT_EQ(agent, BGR);
    quor::grpcService::ImageFormat wire = quor::grpcService::PNG;
    EXPECT_FALSE(mapImageFormat(IMAGE_FORMAT_END, wire));
    EXPECT_EQ(wire, quor::grpcService::PNG);
}

std::shared_ptr<InferImageData> imageOf(ImageFormat format, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
    auto image = std::make_shared<Image>();
    image->format_ = format;
    image->width_ = w;
    image->height_ = h;
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), image->resize(bytes.size()));
    return std::make_shared<InferImageData>(1, image);
}

TEST(ImageConversion, RawFormatsBecomeBlueGreenRedPixels) {
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};          // 2x1, 3 bytes a pixel
    const std::vector<uint8_t> rgba = {1, 2, 3, 9, 4, 5, 6, 8};   // 2x1, 4 bytes a pixel
    struct Case {
        ImageFormat format;
        std::vector<uint8_t> in;
        std::vector<uint8_t> bgr;  // first three bytes of each output pixel
    };
    const Case cases[] = {
        {RGB, rgb, {3, 2, 1, 6, 5, 4}},
        {BGR, rgb, {1, 2, 3, 4, 5, 6}},
        {RGBA, rgba, {3, 2, 1, 6, 5, 4}},
        {BGRA, rgba, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        int w = 0, h = 0;
        ASSERT_TRUE(transferToVppBGR4<char>(imageOf(c.format, 2, 1, c.in), out, w, h)) << c.format;
        std::unique_ptr<char[]> owned(out);
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 1);
        for (int p = 0; p < 2; ++p) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<uint8_t>(out[p * 4 + k]), c.bgr[p * 3 + k]) << c.format;
        }
        if (c.format == RGBA || c.format == BGRA) {
            EXPECT_EQ(out[3], 9);
            EXPECT_EQ(out[7], 8);
        } else {
            // No byte of the output is left unset.
            EXPECT_EQ(out[3], 0);
            EXPECT_EQ(out[7], 0);
        }
    }
}

TEST(ImageConversion, RefusesWrongSizesHugeDimensionsAndUnknownFormats) {
    // An image's fault is told to the caller, whose refusal logs it once.
    sorv_test::LogCapture log;
    char* out = nullptr;
    int w = 0, h = 0;
    std::string fault;
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(RGB, 2, 2, std::vector<uint8_t>(13)), out, w, h, &fault));
    EXPECT_EQ(fault, "its size and format take 12 bytes, and it carries 13");
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    // Dimensions whose product overflows 32 bits, with a buffer that would
    // match the wrapped size, are refused before anything is allocated.
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(BGRA, 65536, 65536, std::vector<uint8_t>(16)), out, w, h));
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(RGB, 100000, 1, std::vector<uint8_t>(300000)), out, w, h, &fault));
    EXPECT_NE(fault.find("its size 100000x1 is not taken"), std::string::npos) << fault;
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(static_cast<ImageFormat>(9), 1, 1, {1, 2, 3}), out, w, h, &fault));
    EXPECT_EQ(fault, "its format 9 is not known");
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(JPG, 0, 0, {1, 2, 3, 4}), out, w, h, &fault));
    EXPECT_EQ(fault, "it is not a PNG, JPEG or BMP image with a readable header");
    EXPECT_FALSE(transferToVppBGR4<char>(std::make_shared<InferImageData>(1, nullptr), out, w, h, &fault));
    EXPECT_EQ(fault, "it carries no bytes");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST(ImageConversion, EncodedImagesAreDecoded) {
    cv::Mat picture(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));  // blue, green, red
    for (const auto& c : {std::make_pair(PNG, ".png"), std::make_pair(BMP, ".bmp"), std::make_pair(JPG, ".jpg")}) {
        std::vector<uint8_t> encoded;
        ASSERT_TRUE(cv::imencode(c.second, picture, encoded));
        char* out = nullptr;
        int w = 0, h = 0;
        ASSERT_TRUE(transferToVppBGR4<char>(imageOf(c.first, 0, 0, encoded), out, w, h)) << c.second;
        std::unique_ptr<char[]> owned(out);
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 3);
        EXPECT_NEAR(static_cast<uint8_t>(out[4 * 14 + 0]), 10, 3);
        EXPECT_NEAR(static_cast<uint8_t>(out[4 * 14 + 2]), 30, 3);
        for (int p = 0; p < 15; ++p) EXPECT_EQ(out[4 * p + 3], 0) << c.second;
    }
}

namespace {

void putChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(n >> shift));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
}

// A valid grey PNG of side x side black pixels: about a megabyte for a
// side of 20000, but over a gigabyte once decoded into colour pixels.
std::vector<uint8_t> blackPng(uint32_t side) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    for (uint32_t v : {side, side})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(v >> shift));
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
    putChunk(png, "IHDR", header);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    const std::vector<uint8_t> row(side + 1, 0);  // filter byte and pixels
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> chunk(1 << 16);
    for (uint32_t r = 0; r <= side; ++r) {
        const bool last = r == side;
        z.next_in = last ? nullptr : const_cast<uint8_t*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), chunk.data(), chunk.data() + chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    putChunk(png, "IDAT", compressed);
    putChunk(png, "IEND", {});
    return png;
}

// The peak resident size of this process, from /proc.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

TEST(ImageConversion, OversizedEncodedImageIsRefusedFromItsHeader) {
    const std::vector<uint8_t> png = blackPng(20000);
    ASSERT_LT(png.size(), 4u << 20);
    const long before = peakResidentKb();
    ASSERT_GT(before, 0);
    char* out = nullptr;
    int w = 0, h = 0;
    std::string fault;
    EXPECT_FALSE(transferToVppBGR4<char>(imageOf(PNG, 0, 0, png), out, w, h, &fault));
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(fault.find("its size 20000x20000 is not taken"), std::string::npos) << fault;
    // Decoding it would have taken 1.2 GB.
    EXPECT_LT(peakResidentKb() - before, 256L * 1024);
}

TEST(ImageConversion, EncodedImageSizesAreReadFromTheirHeaders) {
    // Headers of each kind that name a size past the limits, with nothing
    // after them: refused for their size, not as undecodable.
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0,     // APP0 of 2 bytes
                            0xFF, 0xC2, 0, 11, 8, 0x4E, 0x20, 0x4E, 0x20, 3, 0, 0, 0};  // progressive 20000x20000
    std::vector<uint8_t> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                0x20, 0x4E, 0, 0,               // width 20000
                                0xE0, 0xB1, 0xFF, 0xFF};        // height -20000 (top-down)
    bmp.resize(54, 0);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0, 0, 0x40, 0x01, 0, 0, 0, 1};  // 16385x1
    const struct {
        ImageFormat format;  // as the request names it
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {JPG, std::vector<uint8_t>(jpeg, jpeg + sizeof jpeg), "its size 20000x20000 is not taken"},
        {PNG, std::vector<uint8_t>(jpeg, jpeg + sizeof jpeg), "its size 20000x20000 is not taken"},
        {BMP, bmp, "its size 20000x20000 is not taken"},
        {PNG, png, "its size 16385x1 is not taken"},
        // Content OpenCV could decode, but of none of the three kinds.
        {PNG,
         {'P', '5', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0},
         "it is not a PNG, JPEG or BMP image with a readable header"},
        {JPG, {0xFF, 0xD8, 0xFF}, "it is not a PNG, JPEG or BMP image with a readable header"},
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        int w = 0, h = 0;
        std::string fault;
        EXPECT_FALSE(transferToVppBGR4<char>(imageOf(c.format, 0, 0, c.bytes), out, w, h, &fault));
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(fault.find(c.error), std::string::npos) << fault;
    }
}

TEST(Utf8, InvalidSequencesAreReplaced) {
    EXPECT_EQ(toValidUtf8("plain"), "plain");
    EXPECT_EQ(toValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(toValidUtf8("\xC3"), "\xEF\xBF\xBD");               // cut short
    EXPECT_EQ(toValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
