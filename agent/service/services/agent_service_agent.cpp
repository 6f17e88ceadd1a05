// AgentService: the node's devices, their load, and the agent's own state.
// A reader that refuses (rate limit) or finds no device of its kind only
// leaves its section out of the reply; the call still succeeds.
#include <glog/logging.h>

#include <chrono>

#include "services/agent_handler.h"
#include "node/agent_metric.h"
#include "services/agent_service.h"
#include "startup/quor_agent.h"

namespace quor {
namespace agent {

namespace {

// The three handlers differ only in what they read: the common skeleton
// with enter and exit traces at `level`, authentication without ownership
// (nothing here belongs to a caller) and no request or processing error;
// `fill` packs the reply's info.
template <typename Request, typename Reply, typename Fill>
grpc::Status serve(const char* rpc, int level, const std::shared_ptr<AuthOp>& op, grpc::ServerContext* context,
                   const Request* request, Reply* reply, Fill&& fill) {
    // The lambda's early returns and its OK result all become the handler's status through
    // guardHandler, so every exit path below returns a grpc::Status.
    return guardHandler(rpc, [&]() {
        VLOG(level) << "Calling " << rpc << "!";
        // The pointers are checked before authentication, so a call missing its request or reply
        // is answered invalidArgument without consulting the authorization operator.
        if (!context || !request || !reply) return invalidArgument();
        std::shared_ptr<AuthData> auth;
        if (!authenticate(op, context, auth)) return permissionDenied("Authentication failure!");
        // The status is set to OK after fill whatever fill packed, so a reply with no device
        // section at all is still a success.
        fill(*reply->mutable_info());
        setOk(reply->mutable_status());
        VLOG(level) << "Calling " << rpc << " Done!";
        return grpc::Status::OK;
    });
}

}  // namespace

grpc::Status AgentServiceImpl::SystemInfo(grpc::ServerContext* context, const quor::grpcService::SystemInfoReq* request,
                                          quor::grpcService::SystemInfoRes* reply) {
    return serve("SystemInfo", 2, auth_, context, request, reply, [](quor::grpcService::SystemDevices& info) {
        auto devices = NodeSystemDevices::instance();
        NodeCPUInfo cpu{};
        // Each section's mutable_* call sits inside its success branch; calling it outside would
        // create an empty section even when the read fails.
        if (devices->getCpuInfo(cpu)) {
            VLOG(2) << "Success to get system cpu information!";
            info.mutable_cpu()->set_kernel_num(cpu.kernel_num_);
            info.mutable_cpu()->set_freq_mhz(cpu.freq_mhz_);
        }
        NodeMemoryInfo memory{};
        if (devices->getMemoryInfo(memory)) {
            VLOG(2) << "Success to get system memory information!";
            info.mutable_memory()->set_memory_mb(memory.memory_size_MB_);
        }
        NodeGPUInfo gpu{};
        if (devices->getGpuInfo(gpu)) {
            VLOG(2) << "Success to get system GPU information!";
            // The GPU section takes its EU count and frequency from the same NodeGPUInfo read, so
            // both appear or neither does.
            info.mutable_gpu()->set_eu_num(gpu._uiEUNum);
            info.mutable_gpu()->set_freq_mhz(gpu.freq_mhz_);
        }
        NodeMyriadXInfo vpu{};
        if (devices->getMyridaXInfo(vpu)) {
            VLOG(2) << "Success to get system vpu information!";
            info.mutable_vpu()->set_device_num(vpu._uiDeviceNum);
            info.mutable_vpu()->set_freq_mhz(vpu.freq_mhz_);
            // The VPU memory is nested under the vpu section rather than the top-level memory
            // section filled above.
            info.mutable_vpu()->mutable_memory()->set_memory_mb(vpu.memory_size_MB_);
        }
    });
}

grpc::Status AgentServiceImpl::DevicesMetrics(grpc::ServerContext* context,
                                              const quor::grpcService::DeviceMetricsReq* request,
                                              quor::grpcService::DeviceMetricsRes* reply) {
    return serve("DevicesMetrics", 2, auth_, context, request, reply, [](quor::grpcService::DevicesMetrics& info) {
        auto metrics = NodeDevicesMetrics::instance();
        // The value is system_clock time since its epoch, not time since the agent started: a
        // clock reading 2 s past the epoch gives uptime_ns 2000000000.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        info.set_uptime_ns(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        NodeCPUMetrics cpu;
        if (metrics->getCpuMetrics(cpu)) {
            VLOG(2) << "Success to get cpu metrics information!";
            auto* section = info.mutable_cpu();
            // One usages entry is added per element of cpu.usages_, in the same order, so an empty
            // vector yields a present but empty cpu section.
            for (float usage : cpu.usages_) section->add_usages(usage);
        }
        NodeMemoryMetrics memory{};
        if (metrics->getMemoryMetrics(memory)) {
            VLOG(2) << "Success to get memory metrics information!";
            info.mutable_memory()->set_available_mb(memory.avaiable_mem_MB_);
            info.mutable_memory()->set_used_mb(memory.used_mem_MB_);
        }
        NodeGPUMetrics gpu{};
        if (metrics->getGpuMetrics(gpu)) {
            VLOG(2) << "Success to get gpu metrics information!";
            // The three keys are fixed strings that clients look up; assigning through the map's
            // operator[] writes each key once per reply.
            auto& usages = *info.mutable_gpu()->mutable_usages();
            usages["render"] = gpu.render_usage_;
            usages["videoE"] = gpu.video_EU_usage_;
            usages["video"] = gpu.video_usage_;
            info.mutable_gpu()->set_gt_freq(gpu.freq_gt_);
        }
        NodeMyriadXMetrics vpu;
        if (metrics->getMyriadXMetrics(vpu)) {
            VLOG(2) << "Success to get vpu metrics information!";
            auto* section = info.mutable_vpu();
            // Each VPU device becomes its own entry in _devices order, carrying its tag, thermal
            // reading and available memory.
            for (const auto& d : vpu._devices) {
                auto* device = section->add_devices();
                device->set_name(d.device_tag_);
                device->set_thermal(d.thermal_);
                device->mutable_memory()->set_available_mb(d.avaiable_mem_MB_);
            }
        }
    });
}

grpc::Status AgentServiceImpl::AgentStatus(grpc::ServerContext* context,
                                           const quor::grpcService::AgentStatusReq* request,
                                           quor::grpcService::AgentStatusRes* reply) {
    // This handler traces at verbose level 6, so its enter and exit lines appear only at a higher
    // verbosity than the level-2 traces of SystemInfo and DevicesMetrics.
    return serve("AgentStatus", 6, auth_, context, request, reply, [](quor::grpcService::AgentStatus& info) {
        auto controller = QuorAgentController::instance();
        info.set_id(controller->getAgentId());
        info.set_state(controller->getAgentState());
        info.set_version(controller->getAgentVersion());
    });
}

}  // namespace agent
}  // namespace quor
