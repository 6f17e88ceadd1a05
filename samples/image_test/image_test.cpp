// sorv_image_test: runs a pipeline from a configuration file on an executor
// thread and feeds it still images read with OpenCV, then the end of the
// stream.
//   sorv_image_test [-h] [-f <file>] [-url <image> ...]
// Exit status: 0 when the pipeline ran, and after the usage asked for with a
// help or version flag (-h, --help, --version, ... before -url); -1 without
// configuration (the usage is printed), when no
// executor was made within a second, when the pipeline failed to initialise
// or run, when an image cannot be read (the file is named, the pipeline is
// stopped), and when it did not take the images (a configuration without
// [ImageInput]: the pipeline is then stopped).
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CommandLineHelp.h"
#include "ExecutorManagerIF.h"
#include "Launcher.h"
#include "sorv_log.h"

namespace {

// `word` as a shell reads it back: as it stands when it holds only
// characters the shell takes literally, else in single quotes.
std::string shellWord(const std::string& word) {
    static const char kLiteral[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-:=@%,";
    if (!word.empty() && word.find_first_not_of(kLiteral) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The usage text; `program` is the program as it was started (argv[0]),
// which the runnable example names.
void showUsage(const std::string& program) {
    std::cout << std::endl;
    std::cout << "./sorv_image_test [OPTION]" << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << std::endl;
    std::cout << "    -h                   " << "Print a usage message" << std::endl;
    std::cout << "    -url \"<path>\"     " << "imageurl patch." << std::endl;
    std::cout << "    -f \"<path>\"          " << "Load config file." << std::endl;
    std::cout << "Example:" << std::endl;
    std::cout << "./sorv_image_test -f image_test/image_test.cfg -url image_url1 image_url2" << std::endl;
    // The example above is a form: it names no real file.
    std::cout << "    (a form: image_test/image_test.cfg stands for a pipeline file with an [ImageInput]" << std::endl;
    std::cout << "    section, image_url1 image_url2 for the pictures fed to it, in order)" << std::endl;
    // This build tree has a sample configuration and a picture to run it on
    // (made by tools/run-main.sh or the test build).
    const std::string config = std::string(SORV_SAMPLE_CONFIG_DIR) + "/image.cfg";
    const std::string image = std::string(SORV_FIXTURE_DIR) + "/red.png";
    struct stat st;
    if (stat(config.c_str(), &st) == 0 && stat(image.c_str(), &st) == 0) {
        std::cout << "With this build's sample pipeline, which writes sample_detections_0.txt here:" << std::endl;
        std::cout << shellWord(program) << " -f " << shellWord(config) << " -url " << shellWord(image) << std::endl;
    }
    std::cout << "It prints \"enter executor_fun\" on standard output when its pipeline's thread" << std::endl;
    std::cout << "starts; the pipeline's report and errors go to standard error." << std::endl;
}

// The executor handle, published by the executor thread.
struct Shared {
    std::mutex mutex;
    std::condition_variable published_cond;
    bool published = false;  // the thread has asked for its executor (or has none to ask)
    sorv::ExecutorIF::Ptr executor;
    bool failed = false;  // init or run returned false
};

void publish(Shared* shared, sorv::ExecutorIF::Ptr executor) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->executor = std::move(executor);
    shared->published = true;
    shared->published_cond.notify_all();
}

void executorThread(std::string cmd, Shared* shared) {
    std::cout << "enter executor_fun" << std::endl;
    sorv::ExecutorManager* manager = sorv::ExecutorManager::getExecutorManager();
    if (!manager) {
        publish(shared, nullptr);
        return;
    }
    std::map<std::string, std::string> config{{"Type", "Cmd"}, {"Cmd", cmd}};
    sorv::ExecutorIF::Ptr executor = manager->getExecutor(config);
    publish(shared, executor);
    if (!executor) return;
    const bool ok = executor->init(nullptr, nullptr) && executor->run(nullptr);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->failed = !ok;
}

// Buffer whose bytes are freed with it.
sorv::ExecuteBuffer::Ptr ownedBuffer(void* bytes, int len) {
    return sorv::ExecuteBuffer::Ptr(new sorv::ExecuteBuffer(bytes, len), [](sorv::ExecuteBuffer* b) {
        std::free(b->m_buf);
        delete b;
    });
}

// Reads `path` as a 3-channel picture (B, G, R). Returns an empty picture,
// with the reason in `reason`, when the file is missing, empty or not a
// picture OpenCV decodes.
cv::Mat readImage(const std::string& path, std::string& reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return cv::Mat();
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return cv::Mat();
    }
    if (st.st_size == 0) {
        reason = "the file is empty";
        return cv::Mat();
    }
    cv::Mat image;
    try {
        // Delivered as stored, like a video's pictures: an EXIF orientation
        // is not applied.
        image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception& e) {
        reason = e.what();
        return cv::Mat();
    }
    if (image.empty()) reason = "OpenCV cannot decode it (a damaged file, or not a picture format it reads)";
    return image;
}

// One picture as a frame: 4 bytes per pixel (B, G, R, 0) and its resolution.
sorv::BufferMap imageFrame(const cv::Mat& image) {
    const int width = image.cols;
    const int height = image.rows;
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    auto* pixels = static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1));
    const int channels = image.channels();
    for (int row = 0; row < height; ++row) {
        const unsigned char* src = image.ptr<unsigned char>(row);
        for (int col = 0; col < width; ++col) {
            for (int c = 0; c < channels && c < 4; ++c) {
                pixels[(static_cast<size_t>(row) * width + col) * 4 + c] = src[col * channels + c];
            }
        }
    }
    auto frame = ownedBuffer(pixels, static_cast<int>(bytes));
    sorv::describePicture(*frame, sorv::RGB4, width, height);

    auto* dims = static_cast<int*>(std::malloc(3 * sizeof(int)));
    dims[0] = width;
    dims[1] = height;
    dims[2] = 0;
    auto resolution = ownedBuffer(dims, 12);
    resolution->m_arrSize[0] = 12;
    resolution->m_arrSize[1] = 1;
    resolution->m_arrSize[2] = 1;
    resolution->m_arrStride[0] = 1;
    resolution->m_arrStride[1] = 1;
    resolution->m_arrStride[2] = 1;

    sorv::BufferMap map;
    map["dec_output_" + std::to_string(width) + "x" + std::to_string(height)] = frame;
    map["origin_resolution"] = resolution;
    return map;
}

}  // namespace

int main(int argc, char** argv) {
    // The launcher's interrupt handler, before anything else: whatever
    // SIGINT disposition the program inherited.
    sorv::launcher::installHandler();
    // The usage asked for (also by a version flag: the sample has no version
    // of its own) is the whole answer, whatever else is given. The words
    // after "-url" are image paths, not flags.
    std::vector<std::string> flags;
    for (int i = 1; i < argc && std::strcmp(argv[i], "-url") != 0; ++i) flags.emplace_back(argv[i]);
    const std::string program = argc > 0 ? argv[0] : "sorv_image_test";
    if (sorv::helpRequestOf(flags) != sorv::HelpRequest::None) {
        showUsage(program);
        return 0;
    }
    sorv::GLogHelper logHelper(argv[0]);
    // The program runs one pipeline: its [System] log is the mask of every
    // line the program writes, also of threads that work for no pipeline
    // (device monitors, outside libraries' own threads).
    sorv::LogUtils::setLocalMasksProcessWide(true);
    Shared shared;

    std::string cmd;
    bool haveConfig = false;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-f" && i + 1 < argc) {
            if (!cmd.empty()) cmd += ' ';
            cmd += "-f ";
            cmd += argv[++i];
            haveConfig = true;
        } else if (arg == "-url") {
            images.assign(argv + i + 1, argv + argc);
            break;
        }
    }

    if (!haveConfig) {
        // Nothing to run: no executor can be made, so there is no second to
        // wait for one. The usage first, then why it was shown.
        showUsage(program);
        std::cout.flush();
        SORV_LOG_ERROR("execute is null, return");
        std::fprintf(stderr, "sorv_image_test: no pipeline: give its configuration file as -f <file> (see above)\n");
        return -1;
    }

    // One executor for the whole command string, started once the command
    // line has been read.
    std::thread worker(executorThread, cmd, &shared);

    // At least a second, as before, and then as long as the executor thread
    // needs to ask for its executor: on a busy machine that may take longer,
    // and a handle published late is no reason to give up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sorv::ExecutorIF::Ptr executor;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.published_cond.wait(lock, [&shared] { return shared.published; });
        executor = shared.executor;
    }
    if (!executor) {
        SORV_LOG_ERROR("execute is null, return");
        worker.join();
        return -1;
    }

    // A refused frame (no [ImageInput] in the configuration, or a pipeline
    // that failed or already ended) means the images cannot be processed:
    // the pipeline is stopped rather than left running without them.
    int frame = 0;
    bool refused = false;
    std::string badImage;  // the image that could not be read, and why
    for (const auto& path : images) {
        std::string reason;
        cv::Mat image = readImage(path, reason);
        if (image.empty()) {
            badImage = "image " + path + " cannot be read: " + reason;
            SORV_LOG_ERROR("%s\n", badImage.c_str());
            refused = true;
            break;
        }
        sorv::BufferMap map = imageFrame(image);
        if (!executor->addInput(frame, map, -1)) {
            SORV_LOG_ERROR("image %s was not accepted by the pipeline\n", path.c_str());
            refused = true;
            break;
        }
        ++frame;
    }
    if (!refused) {
        sorv::BufferMap eos{{"eos", nullptr}};
        refused = !executor->addInput(frame, eos, -1);
    }
    if (refused) executor->stop();

    worker.join();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!badImage.empty()) {
        std::fprintf(stderr, "sorv_image_test: %s\n", badImage.c_str());
        return -1;
    }
    if (refused || shared.failed) {
        std::fprintf(stderr, "sorv_image_test: %s (see the errors above)\n",
                     shared.failed ? "the pipeline failed" : "the pipeline did not take the images");
        return -1;
    }
    return 0;
}
