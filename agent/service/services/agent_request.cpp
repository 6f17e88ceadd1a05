/*
 * Turns wire requests into the agent's own types and drives creating and unloading pipelines.
 * Creation runs buildPipelineData (checks first, then buildGraphConfig, which fetches files), then
 * a budget claim, then the manager. Only when the manager succeeds are the stored files and the
 * claim kept under the new id. TemporaryPipeline ties a pipeline to a scope: its destructor
 * unloads it and then removes its owner record. The infer builders check each wire field in turn
 * and record a refusal with its reason at the first bad one.
 */
#include "services/agent_request.h"

#include <glog/logging.h>

#include <algorithm>

#include "limits/agent_budget.h"
#include "agent_callback_url.h"
#include "agent_pipeline.h"
#include "services/agent_graph_config.h"
#include "services/agent_unload.h"
#include "agent_utils.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

// `failure`, which may be null, tells which stage failed: REQUEST for anything the client sent
// (bad data or over budget), MANAGER when the manager refused, NONE on success.
bool createPipeline(const qg::Pipeline& pipeline, const qg::RestfulCB* restful_cb, const WireAttributes* attributes,
                    const CreateParts& parts, PipelineWorkStatus& status, CreateFailure* failure) {
    VLOG(2) << "Calling PipelineInferServiceImpl Create!";
    PipelineConfig config;
    PipelineMgr::Ptr mgr = PipelineMgr::instance();
    if (!buildPipelineData(pipeline, restful_cb, attributes, parts, config)) {
        if (failure) *failure = CreateFailure::REQUEST;
        return false;
    }
    // The budget is claimed only after the whole config is built, so claimBudget sees every part
    // of the pipeline; an empty answer means it fits.
    BudgetClaim claim;
    const std::string overBudget = parts.budget.claimBudget(config, claim);
    if (!overBudget.empty()) {
        refuseRequest("Refused the pipeline " + quoted(config.name_) + ": " + overBudget);
        if (failure) *failure = CreateFailure::REQUEST;
        return false;
    }
    const bool created = mgr->createPipeline(config, status);
    if (created) {
        // Files and claim are kept only here, with the id the manager gave; a failed create leaves
        // neither kept.
        keepStoredFiles(config.graph_, status.id_);
        claim.keep(status.id_);
        VLOG(2) << "Success to create pipeline!";
    }
    if (failure) *failure = created ? CreateFailure::NONE : CreateFailure::MANAGER;
    VLOG(2) << "Calling PipelineInferServiceImpl Create Done!";
    return created;
}

namespace {

// The auth operator and owner are passed on so that a pipeline still stopping can have its owner
// record removed once it stops.
UnloadOutcome unloadNowOrLater(const std::string& id, std::shared_ptr<AuthOp> op, std::shared_ptr<AuthData> owner) {
    PipelineIdentity identity{id};
    LOG_REPEATED(INFO, "\"unloadPipeline the pipeline\" lines") << "unloadPipeline the pipeline: " << id;
    std::vector<PipelineWorkStatus> status;
    const UnloadOutcome outcome = unloadOrFinishLater(identity, std::move(op), std::move(owner), status);
    if (outcome == UnloadOutcome::STOPPING) {
        LOG_REPEATED(WARNING, "lines of temporary pipelines unloaded once they stop")
            << "The pipeline " << id << " is still stopping: it is unloaded once it has stopped";
    }
    VLOG(2) << "Calling Unload Done!";
    return outcome;
}

}  // namespace

// True only when the pipeline is gone now; one still stopping answers false even though it is
// unloaded later.
bool unloadPipeline(const std::string& id) { return unloadNowOrLater(id, nullptr, nullptr) == UnloadOutcome::GONE; }

TemporaryPipeline::TemporaryPipeline(std::string id) : id_(std::move(id)) {}

namespace {

// Runs `step` of the temporary pipeline `id`'s way out, logging what it throws.
template <typename Step>
void logFailure(const std::string& id, const char* what, Step step) {
    // Catches both std::exception and the agent's Exception pointer, deleting the latter, so that
    // the destructor's steps never let an exception escape.
    try {
        step();
    } catch (const std::exception& e) {
        LOG_REPEATED(ERROR, "failures of temporary pipelines on their way out")
            << "Failed to " << what << " of the temporary pipeline " << id << ": " << e.what();
    } catch (Exception* e) {
        LOG_REPEATED(ERROR, "failures of temporary pipelines on their way out")
            << "Failed to " << what << " of the temporary pipeline " << id << ": " << (e ? e->Message() : "");
        delete e;
    }
}

}  // namespace

// An empty `id_` means unload already ran, since it moves the id out; `owned_` still names the
// pipeline for logging and disown. Unload goes first because, for a stopping pipeline, it resets
// `owner_`, which turns disown into a no-op.
TemporaryPipeline::~TemporaryPipeline() {
    const std::string id = id_.empty() ? owned_ : id_;
    if (!id_.empty()) logFailure(id, "unload the pipeline", [this] { unload(); });
    logFailure(id, "remove the owner record", [this] { disown(); });
}

bool TemporaryPipeline::own(std::shared_ptr<AuthOp> op, std::shared_ptr<AuthData> auth) {
    // Ownership is recorded before `op` and `auth` are stored; on failure nothing is kept, so
    // disown later returns true without removing anything.
    if (!setResourceOwnerShip(op, auth, id_)) return false;
    op_ = std::move(op);
    owner_ = std::move(auth);
    owned_ = id_;
    return true;
}

void TemporaryPipeline::unload() {
    const std::string id = std::move(id_);
    // Cleared before unloading, so that a second unload, or the destructor, never unloads the same
    // id twice, even when unloadNowOrLater throws.
    id_.clear();
    // A pipeline still stopping when its call ends (a hook that does not
    // return) is unloaded once it has stopped, and its owner record
    // removed then.
    if (unloadNowOrLater(id, op_, owner_) == UnloadOutcome::STOPPING) owner_.reset();
}

bool TemporaryPipeline::disown() {
    // The owner is moved out and reset first, so a second call returns true without removing the
    // record again.
    if (!owner_) return true;
    const std::shared_ptr<AuthData> owner = std::move(owner_);
    owner_.reset();
    return removeResource(op_, owner, owned_);
}

// The order is type, graph presence, output params, REST callback and attributes, then the graph
// last, because only the graph step downloads files and places them in storage.
bool buildPipelineData(const qg::Pipeline& pipeline, const qg::RestfulCB* restful_cb,
                       const WireAttributes* attributes, const CreateParts& parts, PipelineConfig& config) {
    VLOG(2) << "Calling buildPipelineData!";
    config.name_ = pipeline.name();
    config.version_ = pipeline.version();
    // Two types are accepted; a type of 2, for example, is refused with the list of valid values.
    switch (pipeline.type()) {
        case qg::SORV_STREAM: config.pipeline_type_ = SORV_STREAM; break;
        case qg::SORV_IMAGE: config.pipeline_type_ = SORV_IMAGE; break;
        default:
            refuseRequest("The pipeline type " + std::to_string(pipeline.type()) +
                          " is not supported: SORV_STREAM (0) or SORV_IMAGE (1)");
            return false;
    }
    if (!pipeline.has_graph()) {
        refuseRequest("The pipeline has no graph");
        return false;
    }
    // The checks that need no download come before the graph's files are
    // fetched.
    if (pipeline.has_output_params()) {
        const qg::Pipeline::OutputParams& out = pipeline.output_params();
        switch (out.dest_type()) {
            case qg::Pipeline::OutputParams::GRPC: config.destination_ = GRPC; break;
            case qg::Pipeline::OutputParams::RESTFUL_CALLBACK: config.destination_ = RESTFUL_CALLBACK; break;
            default:
                refuseRequest("Invalid output destination type " + std::to_string(out.dest_type()) +
                              ": GRPC (0) or RESTFUL_CALLBACK (1)");
                return false;
        }
        switch (out.data_type()) {
            case qg::Pipeline::OutputParams::FRAME_NUM: config.output_data_type_ = PipelieOutputType::FRAME_NUM; break;
            case qg::Pipeline::OutputParams::IMAGE: config.output_data_type_ = PipelieOutputType::IMAGE; break;
            default:
                refuseRequest("Invalid output data type " + std::to_string(out.data_type()) +
                              ": FRAME_NUM (0) or IMAGE (1)");
                return false;
        }
        // Format and resolution are read only for IMAGE output; FRAME_NUM output leaves them
        // untouched.
        if (config.output_data_type_ == PipelieOutputType::IMAGE) {
            if (!mapImageFormat(out.format(), config.output_image_format_)) {
                refuseRequest("Invalid output image format " + std::to_string(out.format()));
                return false;
            }
            if (!out.has_resolution()) {
                refuseRequest("Output images need a resolution");
                return false;
            }
            config.output_resolution_.width_ = out.resolution().width();
            config.output_resolution_.height_ = out.resolution().height();
        }
    }
    // The callback is optional: a null pointer skips it, and a given one passes through
    // buildRestfulCB, which accepts anything.
    if (restful_cb && !buildRestfulCB(*restful_cb, config.restful_cb_)) return false;
    if (attributes) {
        // Copied key by key into the existing map, so a key already there is overwritten.
        for (const auto& entry : *attributes) config.attributes_[entry.first] = entry.second;
    }
    if (!buildGraphConfig(pipeline.graph(), config.graph_, *parts.storage, parts.modelCheckS)) return false;
    VLOG(2) << "Calling buildPipelineData Done!";
    return true;
}

// Takes and clears the refusal this thread recorded; when none was recorded (empty reason), the
// result is still flagged as an invalid request.
Refusal descriptionRefusal() {
    Refusal refusal = takeRefusal();
    if (refusal.reason.empty()) refusal.invalidRequest = true;
    return refusal;
}

void buildPipelineStatus(const PipelineWorkStatus& status, qg::PipelineStatus& wire) {
    VLOG(2) << "Calling buildPipelineStatus!";
    // The reply carries the public form of the internal id, the form pipelineIdentity later parses
    // back.
    wire.set_id(publicPipelineId(status.id_));
    wire.set_name(status.name_);
    wire.set_version(status.version_);
    wire.set_start_ns(status.update_time_ns_);
    wire.set_state(static_cast<qg::PipelineState>(status.pipeline_state_));
    qg::FpsStatistic* fps = wire.mutable_fps();
    fps->set_fps_in(status.fps_stats_.fps_in_);
    fps->set_fps_out(status.fps_stats_.fps_out_);
    fps->set_uptime_ns(status.fps_stats_.uptime_ms_);
    VLOG(2) << "Calling buildPipelineStatus Done!";
}

// Always true; the attributes are merged into any already in `to`, the request's value winning for
// a shared key.
bool buildRestfulCB(const qg::RestfulCB& from, RestfulCallback& to) {
    to.url_ = from.url();
    for (const auto& entry : from.attributes()) to.attributes_[entry.first] = entry.second;
    return true;
}

bool buildStreamInferData(const qg::InferData& wire, InferData& data) {
    // The type is set before any check, so even data that is refused is marked STREAM.
    data.infer_type_ = STREAM;
    if (wire.data_case() != qg::InferData::kStream) {
        refuseRequest("The request holds no stream");
        return false;
    }
    if (!buildRestfulCB(wire.infer_cb(), data.restful_cb_)) {
        LOG_REPEATED(ERROR, "\"Invalid restful cb from input\" lines") << "Invalid restful cb from input!";
        return false;
    }
    const qg::StreamInput& stream = wire.stream();
    data.stream_.url_ = stream.url();
    data.stream_.name_ = stream.name();
    // An empty url returns true at once, skipping the parse and the resolution, type and codec
    // checks.
    if (stream.url().empty()) return true;
    AgentUrl url(stream.url());
    if (!url.doParse()) {
        refuseRequest("Invalid stream url " + shownUrl(stream.url()));
        return false;
    }
    VLOG(2) << "stream infer url protocol: " << quoted(url.protocol()) << ", host: " << quoted(url.host())
            << ", port: " << url.port() << ", path: " << quoted(url.path()) << ", query: " << quoted(url.query());
    // A missing resolution is only warned about; width and height keep whatever they held before.
    if (stream.has_resolution()) {
        data.stream_.width_ = stream.resolution().width();
        data.stream_.height_ = stream.resolution().height();
    } else {
        LOG_REPEATED(WARNING, "\"Stream infer data has no resolution field\" lines")
            << "Stream infer data has no resolution field!";
    }
    // Checked after the url parses, and before its protocol, so a non-RTMP stream is refused as a
    // type, not as a url.
    if (stream.stream_type() != qg::StreamInput::RTMP) {
        refuseRequest("Invalid stream type " + std::to_string(stream.stream_type()) + ": only RTMP (0) is taken");
        return false;
    }
    data.stream_.stream_type_ = RTMP;
    if (url.protocol() != "rtmp") {
        refuseRequest("Invalid stream url " + shownUrl(stream.url()) +
                      ": an RTMP stream needs an rtmp:// url");
        return false;
    }
    if (stream.codec_type() != qg::StreamInput::H264) {
        refuseRequest("Invalid stream codec " + std::to_string(stream.codec_type()) + ": only H264 (0) is taken");
        return false;
    }
    data.stream_.codec_type_ = H264;
    return true;
}

bool buildImageInferData(const qg::InferData& wire, InferData& data, bool newBuff, const Budget& budget) {
    data.infer_type_ = IMAGE;
    if (!buildRestfulCB(wire.infer_cb(), data.restful_cb_)) {
        LOG_REPEATED(ERROR, "\"Invalid restful cb from input\" lines") << "Invalid restful cb from input!";
        return false;
    }
    const auto& images = wire.images().images();
    // At least one image is needed; each one is then checked in request order, and the first bad
    // image stops the whole request.
    if (images.empty()) {
        refuseRequest("The request holds no image");
        return false;
    }
    for (const qg::Image& in : images) {
        const std::string label = "Image " + std::to_string(in.id());
        if (in.size() == 0) {
            refuseRequest(label + " has the size 0");
            return false;
        }
        if (in.buf().buffer_case() != qg::DataBuffer::kBBuf) {
            refuseRequest(label + " carries no bytes: images come as bBuf; float, int or no data is not taken");
            return false;
        }
        const std::string& bytes = in.buf().bbuf().value();
        // The declared size may be smaller than the bytes carried, never larger: size 100 with 120
        // bytes uses the first 100, while size 120 with 100 bytes is refused.
        if (in.size() > bytes.size()) {
            refuseRequest(label + " gives the size " + std::to_string(in.size()) + " but carries only " +
                          std::to_string(bytes.size()) + " bytes");
            return false;
        }
        std::shared_ptr<Image> image;
        // With newBuff the bytes are copied into the image's own buffer, the copy bounded by
        // bufSize as well as the declared size.
        if (newBuff) {
            image = std::make_shared<Image>();
            uint8_t* buf = image->resize(in.size());
            std::copy_n(bytes.data(), std::min<uint64_t>(in.size(), image->bufSize()), buf);
            image->size_ = in.size();
        } else {
            image = std::make_shared<Image>(bytes.data(), static_cast<int>(in.size()));
        }
        image->id_ = in.id();
        image->name_ = in.name();
        if (!mapImageFormat(in.format(), image->format_)) {
            refuseRequest(label + " has the unknown format " +
                          std::to_string(in.format()) + ": RGB 0, BGR 1, RGBA 2, BGRA 3, JPG 4, PNG 5 or BMP 6");
            return false;
        }
        if (!in.has_resolution()) {
            refuseRequest(label + " has no resolution");
            return false;
        }
        image->width_ = in.resolution().width();
        image->height_ = in.resolution().height();
        data.image_.images_.push_back(std::move(image));
    }
    // The image budget is checked last, once every image is built into `data`; its answer is the
    // result.
    return budget.claimImageBudget(data);
}

}  // namespace agent
}  // namespace quor
