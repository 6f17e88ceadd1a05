// PipelineService: the status, creation and unloading of pipelines.
#include <glog/logging.h>

#include "limits/agent_budget.h"
#include "services/agent_handler.h"
#include "agent_http_client.h"
#include "model_check/agent_model_check.h"
#include "agent_pipeline.h"
#include "services/agent_request.h"
#include "services/agent_service.h"
#include "services/agent_graph_config.h"
#include "storage/agent_storage_use.h"
#include "services/agent_unload.h"
#include "RepeatedLog.h"

namespace quor {
namespace agent {

namespace qg = quor::grpcService;

namespace {
// A pipeline's name and version as its log lines give them.
std::string pipelineNames(const std::vector<PipelineWorkStatus>& list) {
    // An empty list gives an empty string, so the log line carries no name at all. Otherwise only
    // the first entry's name and version are used, however long the list is.
    if (list.empty()) return std::string();
    return " (" + quoted(list.front().name_) + ", version " + quoted(list.front().version_) + ")";
}
}  // namespace

// The method resolves the id, authenticates, checks ownership, then asks the pipeline manager and
// adds one reply pipeline for each status it returns. Refusals travel in the reply's status with a
// gRPC OK. Only null arguments, failed authentication and missing ownership return a gRPC error.
grpc::Status PipelineServiceImpl::PipelineStatus(grpc::ServerContext* context, const qg::PipelineStatusReq* request,
                                                 qg::PipelineStatusRes* reply) {
    return guardHandler("PipelineStatus", [&]() {
        VLOG(2) << "Calling PipelineStatus!";
        if (!context || !request || !reply) return invalidArgument();
        const std::string id = request->id();
        qg::ResStatus* status = reply->mutable_status();
        PipelineIdentity identity;
        // Unlike Unload, an id that does not resolve is refused here before any authentication is
        // tried. The reply takes its text from takeRefusal.
        if (!pipelineIdentity(id, identity)) {
            setRefused(status, takeRefusal());
            return grpc::Status::OK;
        }
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth)) return permissionDenied("Authentication failure!");
        // Ownership is checked against the resolved pipeline_id_, not the raw id from the request.
        if (!ownsPipeline(auth_, auth, identity.pipeline_id_)) return permissionDenied("Has no right for this resource!");

        std::vector<PipelineWorkStatus> list;
        if (PipelineMgr::instance()->getPipelineStatus(&identity, list)) {
            VLOG(2) << "Success to get pipeline status!";
            for (const PipelineWorkStatus& one : list) buildPipelineStatus(one, *reply->add_pipeline());
            setOk(status);
        } else {
            // The manager answers for every pipeline it holds.
            knownPipeline(identity, id);
            setRefused(status, takeRefusal());
        }
        VLOG(2) << "Calling PipelineStatus Done!";
        return grpc::Status::OK;
    });
}

// Create authenticates, builds a PipelineConfig from the request's pipeline, callback and
// attributes, and claims a budget for it. It then asks the manager to create the pipeline and
// records the caller as its owner. The download, model-check and storage scopes declared before
// buildPipelineData last until the lambda returns, so they cover both building and creation.
grpc::Status PipelineServiceImpl::Create(grpc::ServerContext* context, const qg::PipelineCreateReq* request,
                                         qg::PipelineCreateRes* reply) {
    return guardHandler("Create", [&]() {
        VLOG(2) << "Calling Create!";
        if (!context || !request || !reply) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth)) return permissionDenied("Authentication failure!");

        qg::ResStatus* status = reply->mutable_status();
        PipelineWorkStatus workStatus;
        PipelineConfig config;
        PipelineMgr::Ptr mgr = PipelineMgr::instance();
        // The files the pipeline names are downloaded only while the client waits.
        const DownloadCancelScope downloads([context]() { return context->IsCancelled(); });
        // Its model checks and what it places in storage count against its client's shares.
        const std::string client = clientOf(context, auth);
        const ModelCheckClient checks(client);
        const StorageClient storage(client);
        // A description that cannot be built is refused before any budget is claimed.
        if (!buildPipelineData(request->pipeline(), &request->pipeline_cb(), &request->attributes(), create_, config)) {
            setRefused(status, descriptionRefusal());
            return grpc::Status::OK;
        }
        BudgetClaim claim;
        // A non-empty string is the reason the config is over budget, and it becomes the refusal.
        // An empty string means the claim was granted.
        const std::string overBudget = create_.budget.claimBudget(config, claim);
        if (!overBudget.empty()) {
            refuseRequest(overBudget);
            setRefused(status, takeRefusal());
            return grpc::Status::OK;
        }
        if (mgr->createPipeline(config, workStatus)) {
            // The stored files and the budget claim are tied to the new pipeline's id only once
            // creation has succeeded. On the refused paths, keep is never called.
            keepStoredFiles(config.graph_, workStatus.id_);
            claim.keep(workStatus.id_);
            VLOG(2) << "Success to create pipeline!";
            buildPipelineStatus(workStatus, *reply->mutable_pipeline());
            // With a null auth, no owner is recorded and the pipeline stays loaded.
            if (auth && !setResourceOwnerShip(auth_, auth, workStatus.id_)) {
                // A pipeline nobody owns could be reached by nobody: take it back.
                unloadPipeline(workStatus.id_);
                // The reply's pipeline field is already filled at this point, but the caller gets
                // a gRPC error.
                return permissionDenied("Has no right for this resource!");
            }
            setOk(status);
            // Files used as stored are what a fixed file at the same url does not replace.
            status->set_message(storedFilesNote(config.graph_));
            LOG_REPEATED(INFO, "lines of pipelines created")
                << "Created the pipeline " << publicPipelineId(workStatus.id_) << " (" << quoted(config.name_)
                << ", version " << quoted(config.version_) << ") for " << loggedClient();
        } else {
            setRefused(status, takeRefusal());
        }
        VLOG(2) << "Calling Create Done!";
        return grpc::Status::OK;
    });
}

// Unload authenticates first, resolves the id, checks ownership and confirms the pipeline is
// known. unloadOrFinishLater then picks the outcome. GONE removes the ownership record and answers
// OK. STOPPING answers UNAVAILABLE and leaves the record in place. Any other outcome is refused.
grpc::Status PipelineServiceImpl::Unload(grpc::ServerContext* context, const qg::PipelineUnloadReq* request,
                                         qg::PipelineUnloadRes* reply) {
    return guardHandler("Unload", [&]() {
        VLOG(2) << "Calling Unload!";
        if (!context || !request || !reply) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(auth_, context, auth)) return permissionDenied("Authentication failure!");

        const std::string id = request->id();
        qg::ResStatus* status = reply->mutable_status();
        PipelineIdentity identity;
        if (!pipelineIdentity(id, identity)) {
            setRefused(status, takeRefusal());
            return grpc::Status::OK;
        }
        // Only the owner may unload: the check comes before the unload.
        if (!ownsPipeline(auth_, auth, identity.pipeline_id_)) return permissionDenied("Has no right for this resource!");
        // An unknown pipeline is refused here, before any unload is attempted.
        if (!knownPipeline(identity, id)) {
            setRefused(status, takeRefusal());
            return grpc::Status::OK;
        }

        std::vector<PipelineWorkStatus> list;
        const UnloadOutcome outcome = unloadOrFinishLater(identity, auth_, auth, list);
        if (outcome == UnloadOutcome::GONE) {
            VLOG(2) << "Success to unload pipeline!";
            // If the ownership record cannot be removed, the call returns a gRPC error even though
            // the pipeline is already gone.
            if (auth && !removeResource(auth_, auth, identity.pipeline_id_)) {
                return permissionDenied("Authentication failure!");
            }
            if (!list.empty()) buildPipelineStatus(list.front(), *reply->mutable_pipeline());
            setOk(status);
            LOG_REPEATED(INFO, "lines of pipelines unloaded")
                << "Unloaded the pipeline " << publicPipelineId(identity.pipeline_id_) << pipelineNames(list) << " for "
                << loggedClient();
        } else if (outcome == UnloadOutcome::STOPPING) {
            if (!list.empty()) buildPipelineStatus(list.front(), *reply->mutable_pipeline());
            // This is a reply status, not a gRPC error. The call itself still returns OK, and
            // ownership is kept while the pipeline stops.
            status->set_code(qg::ResStatus::UNAVAILABLE);
            status->set_message("The pipeline is still stopping: it is unloaded once it has stopped");
            LOG_REPEATED(WARNING, "lines of pipelines unloaded once they stop")
                << "The pipeline " << publicPipelineId(identity.pipeline_id_) << pipelineNames(list) << " that "
                << loggedClient() << " unloads is still stopping: it is unloaded once it has stopped";
        } else {
            setRefused(status, takeRefusal());
        }
        VLOG(2) << "Calling Unload Done!";
        return grpc::Status::OK;
    });
}

}  // namespace agent
}  // namespace quor
