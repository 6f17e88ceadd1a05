// The agent's budget: what one pipeline, and all live pipelines together,
// may cost the host. A pipeline is checked once, when it is created, from
// its configuration file as the pipeline itself will read it:
//
//   - pipelines held at once (-max_pipelines);
//   - streams of one pipeline, its [System] density (-max_density);
//   - threads of one pipeline: its streams times the threads of its stages
//     (each stage's thread value, at least 1), plus the CPU inference
//     threads (-max_pipeline_threads), and of all live pipelines together
//     (-max_threads);
//   - picture bytes of one pipeline: its streams times 4 bytes a pixel of
//     every picture a stream holds at once: each decoded input that is a
//     file (its size read from its header, storage/agent_input_size.h; a file whose
//     size cannot be read is refused), each [Decode] and [Vpp] out (a side
//     of 0 takes the input's) and each [Encode] picture (-max_picture_mb);
//     a stream whose size is not known at Create (a network input) is held
//     to the same limit when its pictures arrive: the pipeline's runs judge
//     every decoder's pictures then (PipelineGraph::picture_check_), and a
//     run whose pictures would pass the limit fails with the reason;
//   - fixed ceilings for counts of one stage (thread, nreq, batch, group,
//     cache, CPU inference streams and threads per stream): kCountLimits.
//
// A count that a train_ line lets the tuning change is charged at the top
// of its range.
//
// The limits set by flags come from start-up as one value (BudgetLimits);
// the fixed ceilings are in the table at the top of limits/agent_budget.cpp.
// The pipelines and images charged are the process's, whichever Budget
// charged them. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "agent_types.h"

namespace quor {
namespace agent {

// The limits of the budget set by flags, with the flags' defaults.
struct BudgetLimits {
    int max_pipelines = 32;          // -max_pipelines
    int max_density = 64;            // -max_density
    int max_pipeline_threads = 512;  // -max_pipeline_threads
    int max_threads = 2048;          // -max_threads
    int max_picture_mb = 1024;       // -max_picture_mb
    int max_image_mb = 1024;         // -max_image_mb
};

// A pipeline's share of the budget, held from the check until the pipeline
// is unloaded. Given back when destroyed unless kept. Move-only.
class BudgetClaim {
public:
    BudgetClaim() = default;
    ~BudgetClaim();
    BudgetClaim(BudgetClaim&& other) noexcept;
    BudgetClaim& operator=(BudgetClaim&&) = delete;
    BudgetClaim(const BudgetClaim&) = delete;
    BudgetClaim& operator=(const BudgetClaim&) = delete;

    // Binds the share to the created pipeline of internal id `pipelineId`:
    // it is given back when the pipeline manager unloads that pipeline.
    void keep(const std::string& pipelineId);

private:
    friend class Budget;
    int64_t threads_ = 0;
    bool held_ = false;
};

// The budget under `limits` (each 1 or more: start-up checks them).
class Budget {
public:
    explicit Budget(const BudgetLimits& limits = BudgetLimits()) : limits_(limits) {}

    const BudgetLimits& limits() const { return limits_; }

    // Checks the pipeline of `config` (its configuration file, named by the
    // "-f <path>" of its graph's command) against the budget. When it fits,
    // `claim` takes its share and the empty text is returned; otherwise the
    // reason, naming the key, its value and the limit (with the flag that
    // sets it), and `claim` stays empty. The file is read by the reader the
    // executor will use: one it refuses, or complains about while reading (a
    // line it skips included), is refused here too, with the reader's first
    // complaint as the reason. When it fits, `config`'s graph also gets the
    // judge of its runs' decoded pictures (picture_check_).
    std::string claimBudget(PipelineConfig& config, BudgetClaim& claim) const;

    // Charges the images of one image request against the bytes all image
    // requests in flight may take once decoded (-max_image_mb), before any
    // is decoded: 4 bytes a pixel of each image (the picture the executor
    // takes), and 3 more a pixel of the largest encoded one (decoded whole
    // before it is converted). The sizes come from the request for raw
    // images and from the header for PNG, JPEG and BMP images; an image
    // whose header cannot be read costs nothing here (its conversion refuses
    // it before allocating). On success `data.budget_hold_` holds the charge
    // and true is returned; otherwise false after recording the refusal
    // (agent_refusal.h): the request's own fault when it alone is over the
    // limit, busy when the requests in flight leave it no room.
    bool claimImageBudget(InferData& data) const;

private:
    BudgetLimits limits_;
};

}  // namespace agent
}  // namespace quor
