// The launcher's usage text: every option the reader takes, with the values
// it takes, and examples that run as written.
#include <cstring>
#include <iostream>
#include <string>

#include "CmdParser.h"

namespace sorv {

namespace {

// One row of the usage table, printed in the order of kOptions; a row whose column is null prints
// its description as a heading line.
struct UsageOption {
    const char* column;  // option and placeholders; nullptr marks a heading
    // Printed after the padded column exactly as written, with no wrapping, however long it is.
    const char* description;
};

// Width of the option column, its four-blank indent included. A column
// that leaves less than two blanks is written whole, followed by two.
constexpr size_t kColumnWidth = 30;

// The help lists these rows in this order. The heading row introduces the CPU inference options
// that follow it. Nothing in this file reads these rows back or checks them against the parser, so
// each description must be kept in step with the code that handles its option.
const UsageOption kOptions[] = {
    {"-h", "Print this help message."},
    {"-f <path>", "Read the pipeline configuration file <path>."},
    {"-m <path>", "Network file (ONNX) of an inference stage."},
    {"-w <path>", "Weights file of an inference stage; for ONNX the network file again."},
    {"-igo <path:entry>", "Python get-object hook of an inference stage."},
    {"-iprp <path:entry>", "Python pre-processing hook of an inference stage."},
    {"-ipop <path:entry>", "Python post-processing hook of an inference stage."},
    {"-t <integer>", "Repeat count of every task: the frames each stage handles per pass and stream ([System] time)."},
    {"-affinity <mask>", "CPU affinity mask, as 11110000."},
    {"-infer_affinity <mask>", "CPU affinity mask of an inference stage."},
    {"-density <integer>", "Number of streams the pipeline runs."},
    {"-d<device>", "Inference device: -dCPU, -dGPU, -dVPU or -dMULTI HDDL(100),GPU(1),CPU(1)."},
    {"-dDecCPU", "Decode on the CPU."},
    {"-dDecGPU", "Decode on the GPU (the default)."},
    {"-dEncCPU", "Encode device CPU (an encoder's device follows its [Encode] encType)."},
    {"-dEncGPU", "Encode device GPU (an encoder's device follows its [Encode] encType)."},
    {"-dVppCPU", "Scale on the CPU."},
    {"-dVppGPU", "Scale on the GPU (the default)."},
    {"-k<device> <scale> <weight>", "Scale score and weight of an inference stage on the device: -kCPU, -kGPU, -kVPU."},
    {"-kMULTI", "Default scores and weights for every model given so far."},
    {"-KMULTI", "Default scores and weights of one multi-device stage."},
    {nullptr, "Some CPU-specific performance options"},
    {"-nthreads <integer>", "Number of CPU inference threads."},
    {"-nstreams <integer>", "Number of CPU inference streams (no effect in this build)."},
    {"-pin <YES|NO>", "Bind the CPU inference threads to cores (no effect in this build; any text is taken)."},
    {"-share <CPU|GPU|VPU|MULTI>", "Share the network of inference on the device."},
    {"-pso <swarm_num> <iter_num> <scale_min> <scale_max> <velocity_min> <velocity_max> <weight> <cp> <cg>",
     "Particle swarm settings."},
    {"-l <max_freq> <min_freq> <max_usage> <min_usage>", "Frequency and usage limits of the devices."},
    {"-i <interval>", "Monitoring interval of every device in milliseconds."},
    {"-iAll <cpu> <gpu> <vpu>", "Monitoring intervals of the CPU, the GPU and the VPU in milliseconds."},
    {"-r", "Runtime PSO, valuable before -density. It takes no value, but another option must follow it "
           "(-r -density 2): while the first pass runs, a particle swarm (its settings: -pso) shares each inference "
           "stage's frames among its devices (two or more: -dCPU -dGPU); later passes run without it."},
    {"-s <integer>", "Statistics ratio of the scheduler."},
    {"-thread <integer>", "Default thread count of a task."},
    {"-nreq <integer>", "Default request count of a stage."},
    {"-log <integer>", "Log level mask: 1 error, 2 warning, 4 info, 8 perf, 16 statistic."},
    {"-decode <path>", "Input of a decode stage."},
    {"-decout <width> <height> <format>", "An output of the last decode stage."},
    {"-dgo <path:entry>", "Python get-object hook of a decode stage."},
    {"-dpp <path:entry>", "Python post-processing hook of a decode stage."},
    {"-decode_affinity <mask>", "CPU affinity mask of a decode stage."},
    {"-demux <path>", "Input of a demux stage."},
    {"-dmt <integer>", "Tag of a demux stage."},
    {"-dmgo <path:entry>", "Python get-object hook of a demux stage."},
    {"-dmpp <path:entry>", "Python post-processing hook of a demux stage."},
    {"-demux_affinity <mask>", "CPU affinity mask of a demux stage."},
    {"-vpp <integer> <integer> <integer> <integer>", "Vpp input width height mode(0:SFC 1:EU 2:SFC+EU) max_crop."},
    {"-vppout <integer> <integer> <integer> <integer> <integer>",
     "Crop x, y, width, height and format of an output of the last vpp stage."},
    {"-pgo <path:entry>", "Python get-object hook of a vpp stage."},
    {"-pprp <path:entry>", "Python pre-processing hook of a vpp stage."},
    {"-ppop <path:entry>", "Python post-processing hook of a vpp stage."},
    {"-vpp_affinity <mask>", "CPU affinity mask of a vpp stage."},
    {"-ib <integer>", "Batch size of an inference stage."},
    {"-ig <integer>", "Group size of an inference stage."},
    {"-dc <integer>", "Cache size of a decode stage."},
    {"-vc <integer>", "Cache size of a vpp stage."},
    {"-it <integer>", "Tag of an inference stage."},
    {"-dt <integer>", "Tag of a decode stage."},
    {"-vt <integer>", "Tag of a vpp stage."},
    {"-gt <integer>", "Tag of a generic stage."},
    {"-graph <text>", "Stage graph of the pipeline."},
    {"-pipeline", "Run the stages in pipeline mode."},
    {"-unbindVPU", "Do not bind VPU inference to one device."},
    {"-hwVPUCfg <text>", "VPU hardware configuration."},
    {"-bHW <true|false>", "Use the VPU hardware optimisation."},
    {"-runpri <integer>", "Runtime priority of VPU inference."},
    {"-vpumode <bypass|squeeze>", "VPU mode."},
    {"-bs <integer>", "Buffer-sharing mode, -1 to 2. As a file's [System] buffersharing it must lie there; the option "
                      "takes any integer unchecked, and 0 or more skips the device pre-test."},
    {"-outputtag <integer>", "Tag of an output stage."},
    {"-pts", "Output the presentation time stamps."},
    {"-ggo <path:entry>", "Python get-object hook of a generic stage."},
    {"-gprp <path:entry>", "Python pre-processing hook of a generic stage."},
    {"-gpop <path:entry>", "Python post-processing hook of a generic stage."},
    {"-gthreads <integer>", "Thread count of a generic stage."},
    {"-gnetwork", "Give a generic stage the description of the inference networks."},
    {"-osrc", "Output the source url."},
};

// Each runs as written, pasted into a shell in the work folder that
// tools/run-main.sh makes (build-main/main-run, beside the build's bin/,
// fixtures/ and samples/): the text after the label is the command, and the
// graphs are quoted for the shell.
const char* const kExamplesWhere = "    In build-main/main-run, the work folder tools/run-main.sh makes:";
// Each entry prints as one output line. Adjacent string literals join at compile time, so a long
// command stays on one line and can be pasted whole. The labels are padded so that the commands
// line up.
const char* const kExamples[] = {
    "    File:      ../bin/sorv_launcher -f ../samples/configs/pipeline.cfg -density 2",
    "    Static:    ../bin/sorv_launcher -log 17 -i 200000 -t 48 -s 20 -demux ../fixtures/clip_small.mp4 -dmt 1 "
    "-decode packet -decout 176 144 3 -dt 2 -dDecCPU -vpp 176 144 1 0 -vppout 0 0 32 32 4 -vt 3 -dVppCPU "
    "-m ../fixtures/tiny_detect.onnx -w ../fixtures/tiny_detect.onnx -it 4 -dCPU -kCPU 1 1 -dGPU -kGPU 1 1 "
    "-graph '4(3(2(1)))' -pipeline",
    "    Runtime:   ../bin/sorv_launcher -log 17 -i 200000 -t 48 -s 20 -pso 4 3 1 200 -10 10 0.8 0.5 0.5 -r "
    "-decode ../fixtures/clip_small.mp4 -decout 176 144 3 -dt 2 -dDecCPU -vpp 176 144 1 0 -vppout 0 0 32 32 4 -vt 3 "
    "-dVppCPU -m ../fixtures/tiny_detect.onnx -w ../fixtures/tiny_detect.onnx -it 4 -dCPU -dGPU -graph '4(3(2))' "
    "-pipeline",
};

}  // namespace

// Writes the whole help to standard output in this order: a banner, every kOptions row, then the
// examples. It reads only the constant tables in this file and none of the parser's state.
void CmdParser::showUsage() {
    std::cout << std::endl;
    std::cout << "sorv_launcher [OPTION]" << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << std::endl;
    for (const UsageOption& opt : kOptions) {
        // A heading takes the four-blank indent but no padding, so it starts where the option
        // names start.
        if (opt.column == nullptr) {
            std::cout << "    " << opt.description << std::endl;
            continue;
        }
        // The column carries its indent, so its size is measured against kColumnWidth, which
        // includes those four blanks.
        std::string column = std::string("    ") + opt.column;
        // For "-h", the column "    -h" is 6 long; 6 + 2 <= 30, so 24 blanks are added and the
        // description starts at column 30. A 29-character column fails the test and gets only 2
        // blanks. The test runs before the subtraction, so the unsigned size never wraps below
        // zero.
        column.append(column.size() + 2 <= kColumnWidth ? kColumnWidth - column.size() : 2, ' ');
        std::cout << column << opt.description << std::endl;
    }
    // The folder line comes before the commands because the relative paths in the examples only
    // resolve from that folder.
    std::cout << "Example:" << std::endl;
    std::cout << kExamplesWhere << std::endl;
    for (const char* line : kExamples) std::cout << line << std::endl;
}

}  // namespace sorv
