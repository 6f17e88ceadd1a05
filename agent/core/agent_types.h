// The agent's shared vocabulary: pipeline configuration and status records,
// inference requests and results, images, the events that carry payloads
// between threads, the agent's exception type and the callback types.
//
// Records are plain data with public members; none of them is synchronised.
// Payloads that change threads (InferData, InferResult, Event and its
// subclasses) travel by std::unique_ptr and are moved, never copied; images
// are shared by std::shared_ptr<Image> and never changed by two threads at
// once. Several names coincide with wire messages of quor_agent.proto: the
// agent's live in quor::agent, the wire's in quor::grpcService, and code that
// sees both always names the namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorv {
class HookFiles;  // what a pipeline's hooks run (the framework's stage layer)
}  // namespace sorv

namespace quor {
namespace agent {

enum ExceptionType : int32_t {
    kUnknown = 1000,
    PIPELINE_INVALID_STATE = 1001,
    MEMORY_ERROR = 1002,
    EVENT_INVALID = 1003,
    PIPELINE_MGR_RESOURCE = 1004,
    INFER_MANAGER = 1005,
};

enum EventType : int32_t {
    STREAM_EOS = 1,                 // the input stream has ended
    GRPC_CANCEL = 2,                // the client cancelled (or its call broke)
    INFER_REQUEST = 3,              // an InferRequestEvent
    INFER_RESULT = 4,               // an InferResultEvent
    INFER_NOMORE_REQUEST = 5,       // no further requests will come
    PIPELINE_INTERNAL_STOPPED = 6,  // the pipeline's executor finished on its own
    INFER_HEARBTEAT = 7,            // the session is alive
    BENCHMARK_DATA = 8,             // time to fetch and send benchmark data
};

enum PipelineType : int32_t {
    SORV_STREAM = 0,
    SORV_IMAGE = 1,
    FFMPEG_STREAM = 2,
    GSTREAM_STREAM = 3,
    FFMPEG_IMAGE = 4,
    GSTREAM_IMAGE = 5,
    PIPELINE_TEMPLATE_END = 6,
};

enum InferType : int32_t { STREAM = 0, IMAGE = 1, INFER_TYPE_EDN = 2 };

enum PipelineState : int32_t {
    CREATING = 0,
    READY = 1,
    UNAVAIABLE = 2,
    WORK = 3,
    UNLOADING = 4,
    DESTROY = 5,
    STOPPING = 6,
    STOPPED = 7,
    PIPELINE_STATE_END = 8,
};

enum PipelineDestination : int32_t { GRPC = 0, RESTFUL_CALLBACK = 1 };

// Scoped: InferType already names IMAGE in this namespace.
enum class PipelieOutputType : int32_t { FRAME_NUM = 0, IMAGE = 1 };

enum ImageFormat : int32_t { RGB = 0, BGR = 1, RGBA = 2, BGRA = 3, JPG = 4, PNG = 5, BMP = 6, IMAGE_FORMAT_END = 7 };

enum StreamSourceType : int32_t { RTMP = 0 };

enum StreamCodecType : int32_t { H264 = 0 };

// ---- pipeline configuration ------------------------------------------------

struct ModelOutput {
    std::string name_;
    std::string labels_;
    std::string layer_;
};

struct ModelSpec {
    std::string name_;
    std::string version_;
    std::string weight_file_;
    std::string model_file_;
    int32_t type_ = 0;
    std::vector<ModelOutput> model_outputs_;
};

struct RestfulCallback {
    std::string url_;                                // base URL of the client's callback service
    std::map<std::string, std::string> attributes_;  // extra key/values of the request
};

struct Resolution {
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

// What an executor is built from: config_ is handed unchanged to
// sorv::ExecutorManager::getExecutor ({"Type": "Cmd", "Cmd": "-f <file>"}).
class StorageUse;  // the stored files a pipeline uses (service layer)

struct PipelineGraph {
    std::string name_;
    std::string version_;
    std::map<std::string, std::string> config_;
    std::vector<std::string> rtmp_;
    // Keeps the stored files the pipeline reads and writes claimed for as
    // long as a copy of its graph lives; may be empty.
    std::shared_ptr<StorageUse> storage_use_;
    // What the pipeline's hooks run, taken when its Create stored their
    // files (the folders of its hook files, and the client they are for);
    // its every run loads these (sorv::HookOwner). Empty: the files as they
    // are when a run loads them.
    std::shared_ptr<const sorv::HookFiles> hook_files_;
    // Makes, once per run, the judge of the run's decoded pictures
    // (ExecutorIF::setPictureCheck); empty: pictures are not judged.
    std::function<std::function<std::string(const void* decoder, int64_t pixels)>()> picture_check_;
};

struct PipelineConfig {
    std::string id_;
    std::string name_;
    std::string version_;  // name_ + version_ is the manager's name-and-version key
    PipelineType pipeline_type_ = PIPELINE_TEMPLATE_END;
    PipelineGraph graph_;
    RestfulCallback restful_cb_;
    std::map<std::string, std::string> attributes_;
    std::map<std::string, ModelSpec> model_specs_;
    Resolution source_resolution_;
    Resolution infer_resolution_;
    int32_t infer_per_frames_ = 1;
    int32_t batch_size_ = 1;
    PipelineDestination destination_ = GRPC;
    PipelieOutputType output_data_type_ = PipelieOutputType::FRAME_NUM;
    ImageFormat output_image_format_ = RGB;
    Resolution output_resolution_;
};

// ---- status ----------------------------------------------------------------

struct FpsStats {
    uint64_t uptime_ms_ = 10000;
    float fps_in_ = 0;
    float fps_out_ = 0;
};

struct PipelineWorkQueue {
    int32_t queue_wait_infer_size_ = 0;
    int32_t queue_infer_size_ = 1;
};

struct PipelineWorkStatus {
    uint64_t update_time_ns_ = 0;  // wall clock of the snapshot, ns since the epoch
    std::string id_;               // internal pipeline id
    std::string name_;
    std::string version_;
    PipelineState pipeline_state_ = PIPELINE_STATE_END;
    FpsStats fps_stats_;
    PipelineWorkQueue pipeline_work_queue_;
};

// Names a pipeline by its internal id (the decimal number the pipeline
// manager made); the public id of the wire is split by splitPipelineId.
struct PipelineIdentity {
    std::string pipeline_id_;
};

struct LatencyData {
    std::string name_;  // module name
    float latency_ = 0;
};

struct PipelineBenchmarkData {
    int64_t ts_ = 0;
    int32_t frame_id_ = -1;
    std::vector<LatencyData> latency_datas_;
};

// ---- inference payloads ----------------------------------------------------

// One image that either owns its bytes (internal_buf_) or borrows them
// (shared_buf_, kept alive by whoever made the image).
class Image {
public:
    // An owning, empty image.
    Image() : binternal_(true) {}
    // A borrowing image over `size` bytes at `buf`.
    Image(const void* buf, int size)
        : size_(size > 0 ? static_cast<uint64_t>(size) : 0), binternal_(false),
          shared_buf_(static_cast<const uint8_t*>(buf)) {}

    // Writable bytes of an owning image; null for a borrowing one.
    uint8_t* buf() { return binternal_ ? internal_buf_.data() : nullptr; }
    // The readable bytes of either kind (size_ of them are valid).
    const uint8_t* cbuf() const { return binternal_ ? internal_buf_.data() : shared_buf_; }
    // Capacity of the owned buffer as grown by resize.
    uint64_t bufSize() const { return buf_size_; }
    // Owning image: size_ becomes n, the buffer grows to n when smaller
    // (never shrinks); returns the writable bytes. Borrowing image: null,
    // nothing changes.
    uint8_t* resize(uint64_t n);
    bool internal() const { return binternal_; }

    uint64_t id_ = 0;
    std::string name_;
    ImageFormat format_ = RGB;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t size_ = 0;  // valid bytes

private:
    const bool binternal_;
    std::vector<uint8_t> internal_buf_;
    const uint8_t* shared_buf_ = nullptr;
    uint64_t buf_size_ = 0;
};

struct RawFrame {
    uint64_t frame_id_ = 0;
    std::shared_ptr<Image> image_;  // the encoded frame, when the graph outputs one
    int64_t pts_ = 0;
};

struct Box {
    float x_min_ = 0;
    float x_max_ = 0;
    float y_min_ = 0;
    float y_max_ = 0;
};

struct Landmark {
    float x_ = 0;
    float y_ = 0;
};

struct Detection {
    std::string label_;
    std::string label_id_;  // class number as text
    float confidence_ = 0;
    int32_t type_ = -1;
    Box box_;
    std::vector<Landmark> landmarks_;
};

struct Classification {
    std::string label_;
};

struct InferResult {
    virtual ~InferResult() = default;
    RawFrame frame_;
    std::vector<Detection> detections_;
    std::vector<Classification> classifications_;
    // Why the pipeline failed on this frame (an image one of its stages
    // refused, a hook raised on, an inference failed on); empty for a
    // result. A failed frame carries nothing else.
    std::string failure_;
};

struct StreamInput {
    std::string url_;
    std::string name_;
    StreamSourceType stream_type_ = RTMP;
    StreamCodecType codec_type_ = H264;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

struct ImageInput {
    uint32_t batch_size_ = 1;
    std::vector<std::shared_ptr<Image>> images_;
};

struct InferData {
    virtual ~InferData() = default;
    InferType infer_type_ = STREAM;
    StreamInput stream_;
    ImageInput image_;
    RestfulCallback restful_cb_;
    // The images' share of the agent's budget: whatever is made from them
    // (their decoded pictures) holds a copy, so the share is given back
    // when the last of them is freed. Empty when nothing was charged.
    std::shared_ptr<void> budget_hold_;
    // True once the caller of the request has gone (cancelled, past its
    // deadline): its images are then not decoded. Empty: the request is
    // served whatever its caller does.
    std::function<bool()> abandoned_;
};

// ---- buffers for image conversion -------------------------------------------

class DataBuffer : public std::enable_shared_from_this<DataBuffer> {
public:
    explicit DataBuffer(int id) : id_(id) {}
    virtual ~DataBuffer() = default;
    const int32_t id_;
};

class InferImageData : public DataBuffer {
public:
    InferImageData(int id, std::shared_ptr<Image> image) : DataBuffer(id), image_(std::move(image)) {}

    // The image's readable bytes and description; null, 0, 0, 0 and
    // IMAGE_FORMAT_END without an image.
    const uint8_t* cbuf() const { return image_ ? image_->cbuf() : nullptr; }
    int width() const { return image_ ? static_cast<int>(image_->width_) : 0; }
    int height() const { return image_ ? static_cast<int>(image_->height_) : 0; }
    int size() const { return image_ ? static_cast<int>(image_->size_) : 0; }
    ImageFormat format() const { return image_ ? image_->format_ : IMAGE_FORMAT_END; }

    std::shared_ptr<Image> image_;
};

// ---- events ------------------------------------------------------------------

class Event {
public:
    Event(std::string source, EventType type) : source_(std::move(source)), type_(type) {}
    virtual ~Event() = default;
    EventType type() const { return type_; }
    std::string source() const { return source_; }

    std::string source_;  // sender, for logs
    EventType type_;
};

class InferRequestEvent : public Event {
public:
    InferRequestEvent(std::string source, std::unique_ptr<InferData> data)
        : Event(std::move(source), INFER_REQUEST), infer_input_(std::move(data)) {}
    // Moves the payload out; a second call yields null.
    std::unique_ptr<InferData> data() { return std::move(infer_input_); }

    std::unique_ptr<InferData> infer_input_;
};

class InferResultEvent : public Event {
public:
    InferResultEvent(std::string source, std::unique_ptr<InferResult> result)
        : Event(std::move(source), INFER_RESULT), infer_result_(std::move(result)) {}
    // Moves the payload out; a second call yields null.
    std::unique_ptr<InferResult> data() { return std::move(infer_result_); }

    std::unique_ptr<InferResult> infer_result_;
};

// PIPELINE_INTERNAL_STOPPED as a pipeline sends it: `failure_` is the first
// error of a run that failed (the reason a session gives its client), empty
// when the run ended normally or was stopped; `done_` is true when the run
// ended by itself (an image pipeline's passes done, a stream's end), false
// when it was stopped (a stop, an unload) or failed.
class PipelineStoppedEvent : public Event {
public:
    PipelineStoppedEvent(std::string source, std::string failure, bool done = false)
        : Event(std::move(source), PIPELINE_INTERNAL_STOPPED), failure_(std::move(failure)), done_(done) {}

    const std::string failure_;
    const bool done_;
};

// The failure an event carries: a PipelineStoppedEvent's, else empty.
inline std::string runFailure(const Event& event) {
    auto* stopped = dynamic_cast<const PipelineStoppedEvent*>(&event);
    return stopped ? stopped->failure_ : std::string();
}

// Whether an event says a run ended by itself (PipelineStoppedEvent::done_).
inline bool runDone(const Event& event) {
    auto* stopped = dynamic_cast<const PipelineStoppedEvent*>(&event);
    return stopped && stopped->done_;
}

// A session's end that its own call asks for, with the reason its client is
// told (an ImageInfer call idle for -idle_ms). Queued behind the results
// that came before it; type STREAM_EOS.
class SessionEndEvent : public Event {
public:
    SessionEndEvent(std::string source, std::string reason)
        : Event(std::move(source), STREAM_EOS), reason_(std::move(reason)) {}

    const std::string reason_;
};

// Thrown as a pointer to a new object (the catcher owns it) when a
// process-wide singleton cannot be built. Not a std::exception.
class Exception {
public:
    Exception(const ExceptionType& type, const std::string& message) : type_(type), message_(message) {}
    virtual ~Exception() = default;
    ExceptionType type() const { return type_; }
    std::string Message() const { return message_; }

    const ExceptionType type_;
    const std::string message_;
};

// A null result carries nothing and only says that the pipeline is alive.
using InferCallback = std::function<void(std::unique_ptr<InferResult>)>;
using EventCallback = std::function<void(std::unique_ptr<Event>)>;
// Who registered an event callback (a session controller); compared only.
using EventOwner = const void*;

// Event registration shared by pipelines and session controllers: at most
// one callback per event type. Both operations return true.
class EventService {
public:
    virtual ~EventService() = default;
    virtual bool registerEvent(EventType type, EventCallback cb) = 0;
    virtual bool clearEvent(EventType type) = 0;
};

// std::make_unique with value-initialisation: members a constructor leaves
// unset start at zero.
template <typename T, typename... Args>
std::unique_ptr<T> make_unique_quor(Args&&... args) {
    return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace agent
}  // namespace quor
