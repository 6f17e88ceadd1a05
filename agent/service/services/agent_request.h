// Translation between the wire messages of quor_agent.proto and the agent's
// records, for the service handlers: pipeline descriptions into
// PipelineConfig (downloading the graph's files and writing its
// configuration file, storage/agent_storage.h), inference data into InferData,
// callbacks, and pipeline status back into the wire form. Also the create and
// unload of the temporary pipelines of PipelineInferService and
// MicroBenchmark, with their owner records.
//
// Every function runs on the calling gRPC thread, takes no lock, logs the
// reason of a failure at error level and reports it by its result; a record
// left half filled by a failure is for the caller to drop. Exceptions other
// than std::exception (the pipeline manager's Exception pointer) pass to the
// caller.
#pragma once

#include <google/protobuf/map.h>

#include <string>

#include "auth/agent_auth.h"
#include "agent_refusal.h"
#include "agent_types.h"
#include "limits/agent_budget.h"
#include "model_check/agent_model_check.h"
#include "quor_agent.pb.h"
#include "storage/agent_storage.h"

namespace quor {
namespace agent {

using WireAttributes = google::protobuf::Map<std::string, std::string>;

// What making a pipeline from a request takes besides the request, handed by
// start-up to the services that make pipelines: the storage its files go
// to, the seconds a model's check may take, and the budget it is held to.
struct CreateParts {
    std::shared_ptr<Storage> storage;  // never null
    int modelCheckS = kModelCheckTimeoutS;  // -model_check_s
    Budget budget;
};

// Why a temporary pipeline could not be made.
enum class CreateFailure { NONE, REQUEST, MANAGER };

// Translates `pipeline` (buildPipelineData), charges it to the budget and
// has the pipeline manager create it; `status` describes the new pipeline.
// `failure`, when given, tells a refused description or budget (REQUEST)
// from a refusal of the manager (MANAGER). Throws the manager's Exception
// pointer when it cannot be built.
bool createPipeline(const quor::grpcService::Pipeline& pipeline, const quor::grpcService::RestfulCB* restful_cb,
                    const WireAttributes* attributes, const CreateParts& parts, PipelineWorkStatus& status,
                    CreateFailure* failure = nullptr);

// Unloads the pipeline of internal id `id`: true when it is gone. One that
// is still stopping (a hook that does not return) is unloaded once it has
// stopped (agent_unload.h).
bool unloadPipeline(const std::string& id);

// A temporary pipeline of one call: whatever way the call leaves its scope
// (a return, a refusal, an exception), the pipeline is unloaded and its
// owner record, when one was made, removed; a pipeline still stopping then
// is unloaded, and its record removed, once it has stopped. Failures on
// that path are logged and not thrown. For one thread.
class TemporaryPipeline {
public:
    explicit TemporaryPipeline(std::string id);
    ~TemporaryPipeline();
    TemporaryPipeline(const TemporaryPipeline&) = delete;
    TemporaryPipeline& operator=(const TemporaryPipeline&) = delete;

    // Records `auth`'s token with `op` as the pipeline's owner;
    // setResourceOwnerShip's result.
    bool own(std::shared_ptr<AuthOp> op, std::shared_ptr<AuthData> auth);
    // Unloads the pipeline now, or once it has stopped (exceptions pass to
    // the caller).
    void unload();
    // Removes the owner record now: removeResource's result, true when
    // there is none.
    bool disown();

private:
    std::string id_;      // empty once unloaded
    std::string owned_;   // the id of the owner record
    std::shared_ptr<AuthOp> op_;
    std::shared_ptr<AuthData> owner_;
};

// Fills `config` from `pipeline` and the optional callback and attributes,
// its files going to the storage of `parts`. Every check that needs no
// download runs before the graph's files are fetched: the pipeline type,
// the output parameters, then the graph's own checks (buildGraphConfig).
// False when the description is not acceptable.
bool buildPipelineData(const quor::grpcService::Pipeline& pipeline, const quor::grpcService::RestfulCB* restful_cb,
                       const WireAttributes* attributes, const CreateParts& parts, PipelineConfig& config);

// Why the description of a pipeline was refused (buildPipelineData), for
// the reply's status: the refusal recorded, cleared. It is the client's to
// mend (INVALID_REQ), unless the agent's own side failed (its storage),
// which is INTERNAL_ERROR with the reason.
Refusal descriptionRefusal();

// The wire status of a pipeline; its id is the public one
// (publicPipelineId: the agent's id, '-', the internal id).
void buildPipelineStatus(const PipelineWorkStatus& status, quor::grpcService::PipelineStatus& wire);

// Copies url and attributes; always true.
bool buildRestfulCB(const quor::grpcService::RestfulCB& from, RestfulCallback& to);

// Stream inference data: an rtmp url with an H.264 stream, or an empty url
// (accepted as it is). False for image data or an unacceptable stream.
bool buildStreamInferData(const quor::grpcService::InferData& wire, InferData& data);

// Image inference data: one Image per wire image, in order. Each needs a
// byte buffer holding at least `size` bytes (size above 0), a known format
// and a resolution. With `newBuff` the bytes are copied into owning images;
// without it the images borrow the request's bytes (it must outlive them).
// Last, the images are charged against `budget` (claimImageBudget,
// limits/agent_budget.h), which may refuse them.
bool buildImageInferData(const quor::grpcService::InferData& wire, InferData& data, bool newBuff,
                         const Budget& budget);

}  // namespace agent
}  // namespace quor
