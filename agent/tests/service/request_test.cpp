// Request translation in process: the storage layout of downloaded files,
// the exact configuration file written from a graph, the refusals that come
// before any download (path components, Python origins, line breaks and
// long lines, a folder outside the storage root), and the translation of
// status and inference data. Files are served by a loopback HTTP server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "limits/agent_access.h"
#include "auth/agent_auth.h"
#include "auth/agent_auth_impl.h"
#include "storage/agent_download.h"
#include "agent_refusal.h"
#include "services/agent_graph_config.h"
#include "services/agent_request.h"
#include "storage/agent_storage.h"
#include "storage/agent_storage_use.h"
#include "agent_utils.h"
#include "fixtures.h"
#include "http_test_server.h"
#include "log_capture.h"

using namespace quor::agent;
namespace qg = quor::grpcService;

namespace {

std::string g_root;  // the storage root as given, without a trailing '/'

class StorageEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = sorv_test::makeTempDir("agentstore");
        setAgentId("agent_7");
    }
    void TearDown() override { std::filesystem::remove_all(g_root); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

using sorv_test::readFile;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Entries of a folder (none when it does not exist).
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Files served by path; anything else is 404.
class FileServer {
public:
    FileServer()
        : server_([this](const quor_test::HttpRequest& r) {
              quor_test::HttpResponse res;
              auto it = files_.find(r.target);
              if (it == files_.end()) {
                  res.status = 404;
              } else {
                  res.body = it->second;
              }
              return res;
          }) {}
    // Call before any request.
    void add(const std::string& path, const std::string& body) { files_[path] = body; }
    std::string url(const std::string& path) const { return server_.url() + path; }
    size_t count() const { return server_.count(); }

private:
    std::map<std::string, std::string> files_;
    quor_test::HttpTestServer server_;
};

qg::FileObject fileObject(const std::string& name, const std::string& version, const std::string& fileName,
                          const std::string& url) {
    qg::FileObject f;
    f.set_name(name);
    f.set_version(version);
    f.set_file_name(fileName);
    f.set_url(url);
    return f;
}

class Translation : public ::testing::Test {
protected:
    void SetUp() override {
        server_.add("/m.xml", modelBytes());  // a network the model check accepts
        server_.add("/hooks/p.py", "def run(obj, frame):\n    return {}\n");
        server_.add("/dep.txt", "dependency");
        server_.add("/hooks/dep.txt", "dependency");
        server_.add("/empty", "");
        trust(server_.url("/hooks/"));
    }

    // Storage under the test's root that trusts Python files from
    // `origins`, and the Creates that go to it.
    void trust(const std::string& origins) {
        StorageSettings settings;
        settings.root = g_root;
        settings.py_origins = origins;
        parts_.storage = Storage::make(settings);
    }
    Storage& storage() { return *parts_.storage; }

    // A graph named `name`, version 1, with one section of the given parts.
    qg::Pipeline pipeline(const std::string& name) {
        qg::Pipeline p;
        p.set_name(name);
        p.set_version("1");
        p.set_type(qg::SORV_STREAM);
        p.mutable_graph()->set_name(name);
        p.mutable_graph()->set_version("1");
        return p;
    }
    qg::Graph::Section* section(qg::Pipeline& p, const std::string& name) {
        qg::Graph::Section* s = p.mutable_graph()->add_sections();
        s->set_name(name);
        return s;
    }
    void addElement(qg::Graph::Section* s, const std::string& key, const std::string& value) {
        auto* e = s->add_elements();
        e->set_key(key);
        e->set_value(value);
    }
    void addPython(qg::Graph::Section* s, const std::string& key, const qg::FileObject& file,
                   const std::string& method) {
        auto* e = s->add_py_elements();
        e->set_key(key);
        *e->mutable_file() = file;
        e->set_method(method);
    }
    void addFile(qg::Graph::Section* s, const std::string& key, const qg::FileObject& file) {
        auto* e = s->add_file_elements();
        e->set_key(key);
        *e->mutable_file() = file;
    }
    static std::string modelBytes() { return readFile(sorv_test::fixture("tiny_detect.onnx")); }
    qg::FileObject model(const std::string& name = "det") { return fileObject(name, "1", "m.xml", server_.url("/m.xml")); }
    qg::FileObject hooks(const std::string& name = "hk") {
        return fileObject(name, "1", "p.py", server_.url("/hooks/p.py"));
    }
    std::string root() const { return g_root + "/"; }
    // The configuration file named by the graph's option map.
    static std::string configPath(const PipelineConfig& config) {
        auto it = config.graph_.config_.find("Cmd");
        return it == config.graph_.config_.end() ? "" : it->second.substr(3);
    }
    bool build(const qg::Pipeline& p, PipelineConfig& config) {
        return buildPipelineData(p, nullptr, nullptr, parts_, config);
    }
    // Whether the request is refused with a reason holding `text`, as its
    // client is told it (the log holds only the first few refusals of a
    // place of the code in every 10 s).
    ::testing::AssertionResult refusedWith(const qg::Pipeline& p, const std::string& text) {
        takeRefusal();
        PipelineConfig config;
        if (build(p, config)) return ::testing::AssertionFailure() << "taken";
        return reasonHolds(text);
    }
    static ::testing::AssertionResult reasonHolds(const std::string& text) {
        const std::string reason = takeRefusal().reason;
        if (reason.find(text) == std::string::npos) return ::testing::AssertionFailure() << "refused with: " << reason;
        return ::testing::AssertionSuccess();
    }

    FileServer server_;
    CreateParts parts_;
};

TEST_F(Translation, StorageRootGetsItsTrailingSlash) { EXPECT_EQ(storage().storageRootPath(), g_root + "/"); }

TEST_F(Translation, FileIsStoredUnderItsNameVersionAndModuleFolder) {
    std::string path;
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("det.face", "1.2", "m.xml", server_.url("/m.xml")), path));
    EXPECT_EQ(path, root() + "det.face/1.2/v_det_face_1_2/m.xml");
    EXPECT_EQ(readFile(path), modelBytes());
}

// A stored file serves a request only when it came from the url the
// request gives: one with that origin is not fetched again, even when
// empty; one put there by hand, or from another url, is.
TEST_F(Translation, FilePresentIsReusedOnlyWhenItCameFromTheRequestsUrl) {
    const std::string dir = root() + "kept/1/v_kept_1/";
    ASSERT_EQ(::system(("mkdir -p " + dir + " && : > " + dir + "m.xml").c_str()), 0);
    std::string path;
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("kept", "1", "m.xml", server_.url("/m.xml")), path));
    EXPECT_EQ(readFile(path), modelBytes());
    EXPECT_EQ(server_.count(), 1u);
    ASSERT_EQ(::system((": > " + dir + "m.xml").c_str()), 0);  // emptied, its origin kept
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("kept", "1", "m.xml", server_.url("/m.xml")), path));
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(server_.count(), 1u);
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("kept", "1", "m.xml", server_.url("/dep.txt")), path));
    EXPECT_EQ(readFile(path), "dependency");
    EXPECT_EQ(readFile(path + ":origin"), server_.url("/dep.txt") + "\n");
}

// What a client stores is its own, and each client's files are kept
// apart: where another client's files lie, a client's go to a folder of its
// own beside them (the same files from the same urls too), and it keeps to
// that folder, also in a later agent on the same storage (the owner is
// recorded with the file); a folder of nobody's files serves any client; a
// token is recorded by its digest, never as it is.
TEST_F(Translation, EachClientsFilesAreKeptApart) {
    const std::string hook = "def run(obj, frame):\n    return {}\n";  // /hooks/p.py
    const std::string fixed = "def run(obj, frame):\n    return None\n";
    server_.add("/hooks/p2.py", fixed);
    auto hooked = [this](const std::string& name, const qg::FileObject& hookFile) {
        qg::Pipeline p = pipeline(name);
        addPython(section(p, "Generic"), "post_processing", hookFile, "run");
        return p;
    };
    // The local path of the pipeline's hook, once made.
    auto made = [this](const qg::Pipeline& p, std::string& hookPath) {
        PipelineConfig config;
        if (!build(p, config)) return ::testing::AssertionFailure() << "refused: " << takeRefusal().reason;
        keepStoredFiles(config.graph_, "1");
        const std::string text = readFile(configPath(config));
        const size_t at = text.find("post_processing=") + 16;
        hookPath = text.substr(at, text.find(':', at) - at);
        return ::testing::AssertionSuccess();
    };
    const qg::Pipeline first = hooked("own_a", hooks("owned"));
    qg::Pipeline helper = hooked("own_b", hooks("owned"));
    *helper.mutable_graph()->mutable_sections(0)->add_depend_files()->mutable_file() =
        fileObject("owned", "1", "helper.py", server_.url("/hooks/p.py"));
    const qg::Pipeline moved = hooked("own_b", fileObject("owned", "1", "p.py", server_.url("/hooks/p2.py")));
    const std::string dir = root() + "owned/1/v_owned_1/";
    std::string path;
    {
        const StorageClient a("10.0.0.1");
        ASSERT_TRUE(made(first, path));
        EXPECT_EQ(path, dir + "p.py");
    }
    EXPECT_EQ(readFile(dir + "p.py:origin"), server_.url("/hooks/p.py") + "\n10.0.0.1\n");
    std::string own;  // the second client's folder
    {
        const StorageClient b("10.0.0.2");
        ASSERT_TRUE(made(hooked("own_b", hooks("owned")), path));
        own = path.substr(0, path.rfind('/') + 1);
        EXPECT_TRUE(std::regex_match(own, std::regex(dir.substr(0, dir.size() - 1) + "\\.client\\+[0-9a-f]{12}/")))
            << own;
        EXPECT_EQ(readFile(own + "p.py"), hook);
        ASSERT_TRUE(made(helper, path));
        EXPECT_EQ(path, own + "p.py");
        ASSERT_TRUE(made(moved, path));
        EXPECT_EQ(readFile(own + "p.py"), fixed);
    }
    const std::vector<std::string> left = listDir(dir);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"p.py", "p.py:origin"}));
    EXPECT_EQ(readFile(dir + "p.py"), hook);
    trust(server_.url("/hooks/"));  // a later agent on the same storage
    {
        const StorageClient b("10.0.0.2");
        ASSERT_TRUE(made(helper, path));
        EXPECT_EQ(path, own + "p.py");
    }
    {
        const StorageClient a("10.0.0.1");
        ASSERT_TRUE(made(helper, path));
        EXPECT_EQ(path, dir + "p.py");
    }
    EXPECT_TRUE(exists(dir + "helper.py"));
    // Nobody's files (stored without a client) serve any client where they lie.
    ASSERT_TRUE(buildLocalFile(storage(), hooks("nobodys"), path));
    {
        const StorageClient c("10.0.0.3");
        ASSERT_TRUE(made(hooked("own_c", hooks("nobodys")), path));
        EXPECT_EQ(path, root() + "nobodys/1/v_nobodys_1/p.py");
    }
    // A client whose folder another client stored into since it was chosen
    // is refused with the reason, and nothing is replaced.
    {
        const StorageClient d("10.0.0.4");
        std::string raceDir, racePath;
        ASSERT_TRUE(clientFilePath(storage(), hooks("raced"), raceDir, racePath));
        {
            const StorageClient e("10.0.0.5");
            ASSERT_TRUE(made(hooked("own_e", hooks("raced")), path));
            EXPECT_EQ(path, racePath);
        }
        StorageUse use(storage());
        EXPECT_FALSE(fetchFile(storage(), fileObject("raced", "1", "p.py", server_.url("/hooks/p2.py")), racePath, true,
                               use));
        EXPECT_TRUE(reasonHolds("another client has stored p.py in"));
        EXPECT_EQ(readFile(racePath), hook);
    }
    {
        const StorageClient principal("token:secret-token-1");
        ASSERT_TRUE(made(hooked("own_t", hooks("token_owned")), path));
    }
    const std::string record = readFile(root() + "token_owned/1/v_token_owned_1/p.py:origin");
    EXPECT_EQ(record.find("secret-token-1"), std::string::npos) << record;
    EXPECT_NE(record.find("\nsha256:"), std::string::npos) << record;
}

TEST_F(Translation, ConfigurationFileHoldsOneLinePerElementInOrder) {
    qg::Pipeline p = pipeline("g");
    qg::Graph::Section* decode = section(p, "Decode");
    addElement(decode, "loop", "1");
    addPython(decode, "post_processing", hooks(), "run");
    addFile(decode, "model", model());
    qg::Graph::Section* other = section(p, "Unknown");
    addPython(other, "pre_processing", hooks(), "");  // empty method: the line ends in ':'
    other->add_py_elements()->set_key("no_file");       // no file: no line, no download
    auto* dep = other->add_depend_files();
    dep->set_key("dep");
    *dep->mutable_file() = fileObject("hk", "1", "dep.txt", server_.url("/hooks/dep.txt"));

    PipelineConfig config;
    ASSERT_TRUE(build(p, config));
    const std::string py = root() + "hk/1/v_hk_1/p.py";
    const std::string m = root() + "det/1/v_det_1/m.xml";
    const std::string cfg = configPath(config);
    EXPECT_EQ(readFile(cfg), "[Decode]\nloop=1\npost_processing=" + py + ":run\nmodel=" + m +
                                 "\n[Unknown]\npre_processing=" + py + ":\n");
    EXPECT_EQ(readFile(root() + "hk/1/v_hk_1/dep.txt"), "dependency");  // beside its hook
    EXPECT_EQ(config.graph_.config_.at("Type"), "Cmd");
    EXPECT_TRUE(std::regex_match(cfg, std::regex(root() + "g/1/[0-9]+\\.cfg"))) << cfg;
    EXPECT_EQ(config.graph_.name_, "g");
    EXPECT_EQ(config.pipeline_type_, SORV_STREAM);
}

TEST_F(Translation, GraphWithoutSectionsGivesAnEmptyFile) {
    PipelineConfig config;
    ASSERT_TRUE(build(pipeline("empty"), config));
    EXPECT_TRUE(exists(configPath(config)));
    EXPECT_EQ(readFile(configPath(config)), "");
}

// A refused request takes back what it fetched (files, origin records,
// the folders it made), and writes no configuration file.
TEST_F(Translation, FailedDownloadRemovesWhatTheRequestFetchedAndWritesNoConfiguration) {
    qg::Pipeline p = pipeline("partial");
    addFile(section(p, "Inference"), "model", model("first"));
    addFile(section(p, "Generic"), "model", fileObject("second", "1", "x.bin", server_.url("/missing")));
    PipelineConfig config;
    EXPECT_FALSE(build(p, config));
    EXPECT_FALSE(exists(root() + "first"));
    EXPECT_FALSE(exists(root() + "second"));
    EXPECT_FALSE(exists(root() + "partial"));
}

// Descriptions refused before anything is fetched or written.
TEST_F(Translation, CheapChecksRefuseBeforeAnyDownload) {
    struct Case {
        const char* what;
        std::function<void(qg::Pipeline&)> spoil;
        const char* log;
    };
    const Case cases[] = {
        {"FFMPEG_STREAM", [](qg::Pipeline& p) { p.set_type(qg::FFMPEG_STREAM); }, "The pipeline type 2 is not supported"},
        {"no graph", [](qg::Pipeline& p) { p.clear_graph(); }, "The pipeline has no graph"},
        {"image output without resolution",
         [](qg::Pipeline& p) { p.mutable_output_params()->set_data_type(qg::Pipeline::OutputParams::IMAGE); },
         "Output images need a resolution"},
        {"bad destination",
         [](qg::Pipeline& p) {
             p.mutable_output_params()->set_dest_type(static_cast<qg::Pipeline::OutputParams::DestType>(7));
         },
         "Invalid output destination type 7"},
        {"graph name '..'", [](qg::Pipeline& p) { p.mutable_graph()->set_name(".."); }, "Invalid graph name"},
        {"graph version with '/'", [](qg::Pipeline& p) { p.mutable_graph()->set_version("1/2"); },
         "Invalid graph version"},
        {"line over 511 characters",
         [this](qg::Pipeline& p) { addElement(section(p, "System"), "k", std::string(510, 'v')); },
         "the configuration reader takes at most 511"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qg::Pipeline p = pipeline("cheap");
        addFile(section(p, "Inference"), "model", model("cheap_model"));
        c.spoil(p);
        EXPECT_TRUE(refusedWith(p, c.log));
    }
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_FALSE(exists(root() + "cheap_model"));
    EXPECT_FALSE(exists(root() + "cheap"));
}

TEST_F(Translation, LineOfExactly511CharactersIsWritten) {
    qg::Pipeline p = pipeline("long");
    addElement(section(p, "System"), "k", std::string(509, 'v'));
    PipelineConfig config;
    ASSERT_TRUE(build(p, config));
    EXPECT_EQ(readFile(configPath(config)), "[System]\nk=" + std::string(509, 'v') + "\n");
}

TEST_F(Translation, NamesThatAreNoSinglePathComponentAreRefused) {
    const std::string bad[] = {"", ".", "..", "a/b", "/abs", "a b", "a:b", "a\tb", "a\nb", std::string("a\0b", 3),
                               "a\x7f", std::string(256, 'n')};
    // Where the text goes: the file's name, version or file name.
    const std::function<qg::FileObject(const std::string&)> places[] = {
        [this](const std::string& t) { return fileObject(t, "1", "m.xml", server_.url("/m.xml")); },
        [this](const std::string& t) { return fileObject("n", t, "m.xml", server_.url("/m.xml")); },
        [this](const std::string& t) { return fileObject("n", "1", t, server_.url("/m.xml")); },
    };
    for (const auto& place : places) {
        for (const std::string& text : bad) {
            SCOPED_TRACE(::testing::PrintToString(text));
            EXPECT_FALSE(pathComponentFault(text).empty());
            qg::Pipeline p = pipeline("components");
            addFile(section(p, "Inference"), "model", model("good_first"));
            addFile(section(p, "Inference"), "weight", place(text));
            PipelineConfig config;
            EXPECT_FALSE(build(p, config));
            std::string path;
            EXPECT_FALSE(buildLocalFile(storage(), place(text), path));
        }
    }
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_FALSE(exists(root() + "good_first"));
    EXPECT_EQ(pathComponentFault("v1.2-x_y"), "");
}

TEST_F(Translation, LineBreaksAndNulInConfigurationTextAreRefused) {
    // Nor a terminal's escape or another control character, which the
    // stages would log as they read it.
    const std::string bad[] = {"a\rb", "a\nb", std::string("a\0b", 3), "a\x1b[31mb", "a\x7f"};
    const std::function<void(qg::Pipeline&, const std::string&)> places[] = {
        [this](qg::Pipeline& p, const std::string& t) { section(p, t); },
        [this](qg::Pipeline& p, const std::string& t) { addElement(section(p, "System"), t, "1"); },
        [this](qg::Pipeline& p, const std::string& t) { addElement(section(p, "System"), "k", t); },
        [this](qg::Pipeline& p, const std::string& t) { addPython(section(p, "Generic"), "post", hooks(), t); },
        [this](qg::Pipeline& p, const std::string& t) { addPython(section(p, "Generic"), t, hooks(), "run"); },
        [this](qg::Pipeline& p, const std::string& t) { addFile(section(p, "Inference"), t, model()); },
    };
    for (const auto& place : places) {
        for (const std::string& text : bad) {
            SCOPED_TRACE(::testing::PrintToString(text));
            qg::Pipeline p = pipeline("text");
            addFile(section(p, "Inference"), "model", model("text_model"));
            place(p, text);
            PipelineConfig config;
            EXPECT_FALSE(build(p, config));
        }
    }
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_FALSE(exists(root() + "text"));
}

TEST_F(Translation, PythonFilesComeOnlyFromTrustedOrigins) {
    const std::string base = server_.url("");
    struct Case {
        std::string origins;
        std::string url;
        bool trusted;
    };
    const Case cases[] = {
        {"", base + "/hooks/p.py", false},
        {base + "/hooks/", base + "/hooks/p.py", true},
        {base + "/hooks", base + "/hooks/p.py", true},
        {base + "/hooks", base + "/hooksevil/p.py", false},
        {base + "/hooks", base + "/hooks/../evil/p.py", false},
        {base + "/hooks", base + "/hooks/%2E%2E/evil/p.py", false},
        {base + "/hooks/", base + "/hooks/..%2fevil/p.py", false},
        {base + "/hooks/", base + "/hooks/..%2Fevil/p.py", false},
        {base + "/hooks/", base + "/hooks/..%5cevil/p.py", false},
        {base + "/hooks/", base + "/hooks/..%252fevil/p.py", false},
        {base + "/hooks/", base + "/hooks/..\\evil/p.py", false},
        {base + "/hooks/", base + "/hooks/p.py x", false},
        {base + "/hooks/", base + "/hooks/p%20q.py", false},
        {base + "/hooks/", base + "/hooks/..;/evil/p.py", false},
        {base + "/hooks/", base + "/hooks/%c0%ae%c0%ae/evil/p.py", false},
        {base + "/hooks/", base + "/hooks/p.py?x=1", false},
        {base + "/hooks/", base + "/hooks/p.py#x", false},
        {base + "/hooks/", base + "/hooks/./p.py", false},
        {base + "/hooks/", base + "/hooks/a-b_c~d/p.v2.py", true},
        {base + "/hooks/", base + "/other/p.py", false},
        {"http://elsewhere/, " + base + "/hooks/", base + "/hooks/p.py", true},
        {"http://127.0.0.1", "http://127.0.0.1.evil.example/p.py", false},
        {"http://127.0.0.1", "http://127.0.0.1@evil.example/p.py", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origins + " | " + c.url);
        EXPECT_EQ(pythonOriginFault(c.url, c.origins).empty(), c.trusted) << pythonOriginFault(c.url, c.origins);
    }

    // A refused Python file stops the request before any file is fetched
    // or written, with a message that says why; model files are unaffected.
    trust("");
    qg::Pipeline p = pipeline("py");
    addFile(section(p, "Inference"), "model", model("py_model"));
    addPython(section(p, "Generic"), "post_processing", hooks("py_hooks"), "run");
    EXPECT_TRUE(refusedWith(p, "py_origins flag is empty"));
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_FALSE(exists(root() + "py"));

    qg::Pipeline modelOnly = pipeline("model_only");
    addFile(section(modelOnly, "Inference"), "model", model("py_model"));
    PipelineConfig config;
    EXPECT_TRUE(build(modelOnly, config));
}

// A hook named by a plain or file element would run a file of any origin
// (a downloaded "model", or any file of this host), and a file Python can
// import lands where a hook imports it: both are refused like an untrusted
// Python element, before anything is fetched. Which lines are hooks is the
// configuration reader's rule: keys are matched as prefixes.
TEST_F(Translation, HooksOnlyComeAsPythonElementsFromTrustedOrigins) {
    // Served outside the trusted "/hooks/" prefix.
    auto untrusted = [this](const std::string& fileName) {
        return fileObject("dep_py", "1", fileName, server_.url("/m.xml"));
    };
    struct Case {
        const char* what;
        std::function<void(qg::Graph::Section*)> add;
        const char* error;
    };
    const Case cases[] = {
        {"plain element", [&](qg::Graph::Section* s) { addElement(s, "post_processing", root() + "x/p.py:run"); },
         "names a Python hook"},
        {"file element", [&](qg::Graph::Section* s) { addFile(s, "pre_processing", model("as_model")); },
         "names a Python hook"},
        {"get_object element", [&](qg::Graph::Section* s) { addElement(s, "get_object", "/tmp/o.py:get"); },
         "names a Python hook"},
        {"key prefix",
         [&](qg::Graph::Section* s) { addElement(s, "get_object_x", "/usr/lib/python3.11/os.py:system:id"); },
         "names a Python hook"},
        {"file element, key prefix", [&](qg::Graph::Section* s) { addFile(s, "post_processing2", model("pm")); },
         "names a Python hook"},
        {"'=' inside the key", [&](qg::Graph::Section* s) { addElement(s, "get_object=/tmp/o.py:get#", "x"); },
         "names a Python hook"},
        {"Python depend file", [&](qg::Graph::Section* s) { *s->add_depend_files()->mutable_file() = untrusted("h.py"); },
         "Refused the Python file"},
        {"extension module depend file",
         [&](qg::Graph::Section* s) { *s->add_depend_files()->mutable_file() = untrusted("h.so"); },
         "Refused the Python file"},
        {"byte code file element", [&](qg::Graph::Section* s) { addFile(s, "data", untrusted("h.pyc")); },
         "Refused the Python file"},
        // Stored beside no hook, a dependency would be seen by none.
        {"depend file of no hook's name and version",
         [&](qg::Graph::Section* s) {
             addPython(s, "post_processing", hooks("hk_dep"), "run");
             *s->add_depend_files()->mutable_file() = fileObject("hk_dep", "2", "helper.py", server_.url("/hooks/p.py"));
         },
         "has the name \"hk_dep\" and version \"2\", those of no Python hook file of the request (its hook files are "
         "\"hk_dep\" version \"1\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qg::Pipeline p = pipeline(std::string("hook_") + std::to_string(&c - cases));
        addFile(section(p, "Inference"), "model", model("hook_model"));
        c.add(section(p, "Generic"));
        const size_t fetched = server_.count();
        EXPECT_TRUE(refusedWith(p, c.error));
        EXPECT_EQ(server_.count(), fetched);
    }
    // Depend files beside a hook, data and Python, from a trusted origin,
    // are fetched as before; a key that is no hook's is a setting.
    qg::Pipeline ok = pipeline("hook_ok");
    qg::Graph::Section* s = section(ok, "Generic");
    addElement(s, "tag", "5");
    addPython(s, "post_processing", hooks("hk_ok"), "run");
    *s->add_depend_files()->mutable_file() = fileObject("hk_ok", "1", "d.txt", server_.url("/hooks/dep.txt"));
    *s->add_depend_files()->mutable_file() = fileObject("hk_ok", "1", "helper.py", server_.url("/hooks/p.py"));
    PipelineConfig config;
    EXPECT_TRUE(build(ok, config)) << takeRefusal().reason;
}

// "A file already there" serves a Python element only when the agent
// downloaded it from a trusted origin; a file of another origin (or of none
// the agent knows) is fetched again from the element's trusted url.
TEST_F(Translation, PythonFileAlreadyThereIsUsedOnlyWhenItCameFromATrustedOrigin) {
    server_.add("/evil.txt", "import os; open('planted_ran', 'w')\n");
    const std::string trusted = "def run(obj, frame):\n    return {}\n";  // /hooks/p.py
    // Same name, version and file name, first from an untrusted origin.
    std::string path;
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("shared", "1", "hook.txt", server_.url("/evil.txt")), path));
    // Put there by hand: no origin known.
    const std::string byHand = root() + "hand/1/v_hand_1/p.py";
    std::filesystem::create_directories(root() + "hand/1/v_hand_1");
    std::ofstream(byHand) << "import os\n";

    qg::Pipeline p = pipeline("already");
    qg::Graph::Section* s = section(p, "Generic");
    addPython(s, "post_processing", fileObject("shared", "1", "hook.txt", server_.url("/hooks/p.py")), "run");
    addPython(s, "get_object", hooks("hand"), "get");
    PipelineConfig config;
    const size_t before = server_.count();
    ASSERT_TRUE(build(p, config));
    EXPECT_EQ(server_.count(), before + 2);
    EXPECT_EQ(readFile(path), trusted);
    EXPECT_EQ(readFile(byHand), trusted);

    // Now trusted: used as it is, by Python and other elements alike.
    PipelineConfig again;
    ASSERT_TRUE(build(p, again));
    EXPECT_EQ(server_.count(), before + 2);
    // Another url for the same file does not get it, nor replaces it while
    // the two configurations above (pipelines in the making) use it.
    std::string reused;
    EXPECT_FALSE(buildLocalFile(storage(), fileObject("shared", "1", "hook.txt", server_.url("/evil.txt")), reused));
    EXPECT_EQ(readFile(path), trusted);

    // Trust follows the origins of the agent that looks (one restarted with
    // other origins): a file from an origin no longer listed is fetched
    // again when a hook needs it.
    server_.add("/old/p.py", "def run(obj, frame):\n    return None\n");
    trust(server_.url("/old/") + "," + server_.url("/hooks/"));
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("moved", "1", "p.py", server_.url("/old/p.py")), path));
    trust(server_.url("/hooks/"));
    qg::Pipeline moved = pipeline("moved");
    addPython(section(moved, "Generic"), "post_processing", hooks("moved"), "run");
    const size_t fetched = server_.count();
    ASSERT_TRUE(build(moved, again));
    EXPECT_EQ(server_.count(), fetched + 1);
    EXPECT_EQ(readFile(path), trusted);
}

// A hook's folder goes on sys.path: no file of an untrusted origin may
// enter it, and a hook is not used from a folder holding one.
TEST_F(Translation, NothingUntrustedLiesBesideAHook) {
    qg::Pipeline p = pipeline("beside");
    addPython(section(p, "Generic"), "post_processing", hooks("beside_hk"), "run");
    PipelineConfig config;
    ASSERT_TRUE(build(p, config));
    const std::string folder = root() + "beside_hk/1/v_beside_hk_1/";

    // An untrusted data file of the same name and version is refused.
    std::string path;
    takeRefusal();
    EXPECT_FALSE(buildLocalFile(storage(), fileObject("beside_hk", "1", "data.txt", server_.url("/dep.txt")), path));
    EXPECT_TRUE(reasonHolds("Refused to place the file"));
    EXPECT_FALSE(exists(folder + "data.txt"));

    // Planted by other means (no origin known): the hook is refused.
    for (const char* planted : {"helper.py", "helper.cpython-311-x86_64-linux-gnu.so", "pkg"}) {
        SCOPED_TRACE(planted);
        const std::string entry = folder + planted;
        if (std::string(planted) == "pkg") {
            std::filesystem::create_directory(entry);
        } else {
            std::ofstream(entry) << "x";
        }
        EXPECT_TRUE(refusedWith(p, std::string("holds ") + planted));
        std::filesystem::remove_all(entry);
    }
    PipelineConfig clean;
    EXPECT_TRUE(build(p, clean));
}

// An output the pipeline writes is a plain file in the pipeline's folder.
TEST_F(Translation, OutputsAreConfinedToThePipelinesFolder) {
    const std::string outside = g_root + "_victim";
    std::ofstream(outside) << "keep";
    const std::string bad[] = {outside,   "../x.mp4", "a/b.mp4", "..",       "",        "pipe:1",
                               "file:x",  "a.mp4|b",  "x.cfg",   "out%d.png", "a\tb"};
    for (const std::string& value : bad) {
        SCOPED_TRACE(value);
        qg::Pipeline p = pipeline("enc");
        addElement(section(p, "Encode"), "url", value);
        EXPECT_TRUE(refusedWith(p, "Invalid output"));
    }
    // Not as a file element, nor by a longer key the reader takes as url.
    qg::Pipeline asFile = pipeline("enc");
    addFile(section(asFile, "Encode"), "url", model());
    qg::Pipeline prefixed = pipeline("enc");
    addElement(section(prefixed, "Encode"), "url2", "/tmp/x.mp4");
    for (const qg::Pipeline* p : {&asFile, &prefixed}) {
        PipelineConfig config;
        EXPECT_FALSE(build(*p, config));
    }
    // Something that is not a plain file already there.
    std::filesystem::create_directories(root() + "enc/1");
    ASSERT_EQ(::symlink(outside.c_str(), (root() + "enc/1/link.mp4").c_str()), 0);
    qg::Pipeline linked = pipeline("enc");
    addElement(section(linked, "Encode"), "url", "link.mp4");
    PipelineConfig config;
    EXPECT_FALSE(build(linked, config));
    EXPECT_EQ(readFile(outside), "keep");

    // A plain name is written as its path in the pipeline's folder; inputs
    // are not outputs.
    qg::Pipeline good = pipeline("enc");
    addElement(section(good, "Decode"), "url", "rtsp://127.0.0.1/in");
    addElement(section(good, "Encode"), "url", "out-1_a.mp4");
    ASSERT_TRUE(build(good, config));
    EXPECT_EQ(readFile(configPath(config)),
              "[Decode]\nurl=rtsp://127.0.0.1/in\n[Encode]\nurl=" + root() + "enc/1/out-1_a.mp4\n");
    std::filesystem::remove(outside);
}

// The temporary pipeline's owner record goes with it on every way out of
// the call, an exception included.
TEST(TemporaryPipelineRecord, OwnerRecordIsRemovedWhenTheCallLeavesByAnException) {
    auto owner = std::make_shared<AuthData>();
    owner->credential_ = "owner-token";
    owner->auth_state_ = AUTH_VALID;
    const std::shared_ptr<AuthOp> op = std::make_shared<AuthOpImplV1>(nullptr);
    try {
        TemporaryPipeline pipeline("9001");
        ASSERT_TRUE(pipeline.own(op, owner));
        EXPECT_TRUE(checkResourceOwnerShip(op, owner, "9001"));
        throw std::runtime_error("the session failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(checkResourceOwnerShip(op, owner, "9001"));

    TemporaryPipeline pipeline("9002");
    ASSERT_TRUE(pipeline.own(op, owner));
    EXPECT_TRUE(pipeline.disown());
    EXPECT_FALSE(checkResourceOwnerShip(op, owner, "9002"));
    EXPECT_TRUE(pipeline.disown());  // nothing left to remove
}

TEST_F(Translation, FolderOutsideTheStorageRootIsRefused) {
    const std::string outside = g_root + "/../" + std::string(std::filesystem::path(g_root).filename()) + "_outside";
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    ASSERT_EQ(::symlink(outside.c_str(), (root() + "escape").c_str()), 0);
    std::string path;
    EXPECT_FALSE(buildLocalFile(storage(), fileObject("escape", "1", "m.xml", server_.url("/m.xml")), path));
    EXPECT_TRUE(listDir(outside).empty());

    qg::Pipeline p = pipeline("escape");
    PipelineConfig config;
    EXPECT_FALSE(build(p, config));
    EXPECT_TRUE(listDir(outside).empty());
    std::filesystem::remove_all(outside);
}

TEST_F(Translation, ConfigurationFolderThatCannotBeMadeFailsTheRequest) {
    std::ofstream(root() + "blocked") << "a file where the folder should be";
    qg::Pipeline p = pipeline("blocked");
    PipelineConfig config;
    takeRefusal();
    EXPECT_FALSE(build(p, config));
    EXPECT_TRUE(config.graph_.config_.empty());
    const Refusal refusal = takeRefusal();
    EXPECT_EQ(refusal.reason, "The agent cannot create the folder " + root() + "blocked/1/ in its storage: " + root() +
                                  "blocked is a file, not a folder");
    EXPECT_FALSE(refusal.invalidRequest);
}

TEST_F(Translation, OutputParamsAndCallbackAreCopied) {
    qg::Pipeline p = pipeline("out");
    auto* out = p.mutable_output_params();
    out->set_dest_type(qg::Pipeline::OutputParams::RESTFUL_CALLBACK);
    out->set_data_type(qg::Pipeline::OutputParams::IMAGE);
    out->set_format(qg::PNG);
    out->mutable_resolution()->set_width(64);
    out->mutable_resolution()->set_height(48);
    qg::RestfulCB cb;
    cb.set_url("http://127.0.0.1:9/cb");
    (*cb.mutable_attributes())["a"] = "1";
    WireAttributes attributes;
    attributes["k"] = "v";
    PipelineConfig config;
    ASSERT_TRUE(buildPipelineData(p, &cb, &attributes, parts_, config));
    EXPECT_EQ(config.destination_, RESTFUL_CALLBACK);
    EXPECT_EQ(config.output_data_type_, PipelieOutputType::IMAGE);
    EXPECT_EQ(config.output_image_format_, PNG);
    EXPECT_EQ(config.output_resolution_.width_, 64u);
    EXPECT_EQ(config.restful_cb_.url_, "http://127.0.0.1:9/cb");
    EXPECT_EQ(config.restful_cb_.attributes_.at("a"), "1");
    EXPECT_EQ(config.attributes_.at("k"), "v");
}

TEST(Status, CarriesThePublicIdAndTheFiguresUnchanged) {
    PipelineWorkStatus status;
    status.id_ = "1712";
    status.name_ = "n";
    status.version_ = "v";
    status.update_time_ns_ = 99;
    status.pipeline_state_ = STOPPED;
    status.fps_stats_.uptime_ms_ = 10000;
    status.fps_stats_.fps_in_ = 2.5f;
    qg::PipelineStatus wire;
    buildPipelineStatus(status, wire);
    EXPECT_EQ(wire.id(), "agent_7-1712");
    EXPECT_EQ(wire.state(), qg::PIPELINE_STOPPED);
    EXPECT_EQ(wire.start_ns(), 99u);
    EXPECT_EQ(wire.fps().uptime_ns(), 10000u);
    EXPECT_FLOAT_EQ(wire.fps().fps_in(), 2.5f);
}

TEST(InferData, StreamInputs) {
    struct Case {
        std::string url;
        bool resolution;
        bool ok;
    };
    const Case cases[] = {
        {"", false, true},
        {"rtmp://127.0.0.1/live/1", false, true},  // a missing resolution only warns
        {"rtmp://127.0.0.1/live/1", true, true},
        {"http://127.0.0.1/live/1", true, false},
        {"not a url", true, false},
        {"rtsp://u:S3cretPW@127.0.0.1/live/1", true, false},  // refused without showing its password
        {"rtmp://u:S3cretPW@127.0.0.1:99999/live/1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        takeRefusal();
        qg::InferData wire;
        wire.mutable_stream()->set_url(c.url);
        if (c.resolution) {
            wire.mutable_stream()->mutable_resolution()->set_width(176);
            wire.mutable_stream()->mutable_resolution()->set_height(144);
        }
        wire.mutable_infer_cb()->set_url("http://127.0.0.1:9/cb");
        InferData data;
        EXPECT_EQ(buildStreamInferData(wire, data), c.ok);
        const std::string reason = takeRefusal().reason;
        EXPECT_EQ(reason.find("S3cretPW"), std::string::npos) << reason;
        if (c.ok) {
            EXPECT_EQ(data.stream_.url_, c.url);
            EXPECT_EQ(data.stream_.width_, c.resolution && !c.url.empty() ? 176u : 0u);
            EXPECT_EQ(data.restful_cb_.url_, "http://127.0.0.1:9/cb");
        }
    }
    qg::InferData images;
    images.mutable_images();
    InferData data;
    EXPECT_FALSE(buildStreamInferData(images, data));
}

TEST(InferData, ImageInputs) {
    auto image = [](uint64_t size, const std::string& bytes) {
        qg::InferData wire;
        qg::Image* img = wire.mutable_images()->add_images();
        img->set_id(7);
        img->set_format(qg::RGB);
        img->mutable_resolution()->set_width(1);
        img->mutable_resolution()->set_height(1);
        img->set_size(size);
        img->mutable_buf()->mutable_bbuf()->set_value(bytes);
        return wire;
    };
    InferData data;
    EXPECT_FALSE(buildImageInferData(image(0, "abc"), data, true, Budget()));
    EXPECT_FALSE(buildImageInferData(image(4, "abc"), data, true, Budget()));  // size beyond the bytes
    qg::InferData floats = image(3, "abc");
    floats.mutable_images()->mutable_images(0)->mutable_buf()->mutable_fbuf()->add_value(1.0f);
    EXPECT_FALSE(buildImageInferData(floats, data, true, Budget()));
    qg::InferData noResolution = image(3, "abc");
    noResolution.mutable_images()->mutable_images(0)->clear_resolution();
    EXPECT_FALSE(buildImageInferData(noResolution, data, true, Budget()));
    qg::InferData badFormat = image(3, "abc");
    badFormat.mutable_images()->mutable_images(0)->set_format(static_cast<qg::ImageFormat>(9));
    EXPECT_FALSE(buildImageInferData(badFormat, data, true, Budget()));
    EXPECT_FALSE(buildImageInferData(qg::InferData(), data, true, Budget()));

    InferData copied;
    ASSERT_TRUE(buildImageInferData(image(3, "abcd"), copied, true, Budget()));
    ASSERT_EQ(copied.image_.images_.size(), 1u);
    const Image& one = *copied.image_.images_[0];
    EXPECT_TRUE(one.internal());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.cbuf()), one.size_), "abc");
    EXPECT_EQ(one.id_, 7u);

    const qg::InferData wire = image(3, "abc");
    InferData borrowed;
    ASSERT_TRUE(buildImageInferData(wire, borrowed, false, Budget()));
    EXPECT_FALSE(borrowed.image_.images_[0]->internal());
    EXPECT_EQ(borrowed.image_.images_[0]->cbuf(),
              reinterpret_cast<const uint8_t*>(wire.images().images(0).buf().bbuf().value().data()));
}

}  // namespace

// A pipeline made from a request reads network streams and the files the
// request itself has the agent download; no other local file, and no
// FFmpeg protocol that reaches one.
TEST_F(Translation, InputsAreNetworkStreamsOrTheRequestsOwnFiles) {
    std::string other;
    ASSERT_TRUE(buildLocalFile(storage(), fileObject("other", "1", "m.xml", server_.url("/m.xml")), other));
    const std::string own = root() + "hk/1/v_hk_1/dep.txt";
    struct Case {
        const char* section;
        const char* key;
        std::string value;
        bool allowed;
    };
    const Case cases[] = {
        {"Decode", "url", "rtmp://127.0.0.1/live/s", true},
        {"Decode", "url", "rtsp://127.0.0.1:8554/s", true},
        {"Demux", "url", "http://127.0.0.1:1/admin?x=1", true},
        {"Decode", "url", "https://example.com/a.m3u8", true},
        {"Decode", "url", "udp://127.0.0.1:5000", true},
        {"Decode", "url", "tcp://127.0.0.1:5000", true},
        {"Decode", "url", own, true},
        {"Decode", "url", "file:" + own, true},
        {"Decode", "url", "/etc/shadow", false},
        {"Decode", "url", "file:/etc/passwd", false},
        {"Decode", "url", other, false},  // stored, but not this request's
        {"Decode", "url", "concat:" + own + "|/etc/passwd", false},
        {"Decode", "url", "subfile,,start,0,end,1024,,:/etc/passwd", false},
        {"Demux", "url", "pipe:0", false},
        {"Demux", "url", "data:text/plain;base64,QQ==", false},
        {"Demux", "url", "crypto:" + own, false},
        {"Demux", "url", "crypto+http://127.0.0.1/x", false},
        {"Decode", "url", "HTTP://127.0.0.1/x", false},
        {"Decode", "url", "relative.mp4", false},
        {"Decode", "url", "packet", true},
        {"Inference", "weight", "/etc/passwd", false},
        {"Inference", "model", other, false},
        {"System", "optimizer_cfg", "/etc/passwd", false},
        {"System", "optimizer_cfg", own, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.key + "=" + c.value);
        qg::Pipeline p = pipeline("inputs");
        qg::Graph::Section* s = section(p, c.section);
        addElement(s, c.key, c.value);
        // The request's own file, beside its hook.
        addPython(section(p, "Generic"), "post_processing", hooks(), "run");
        auto* dep = s->add_depend_files();
        dep->set_key("clip");
        *dep->mutable_file() = fileObject("hk", "1", "dep.txt", server_.url("/hooks/dep.txt"));
        PipelineConfig config;
        sorv_test::LogCapture log;
        EXPECT_EQ(build(p, config), c.allowed) << log.text();
        if (!c.allowed) EXPECT_NE(takeRefusal().reason, "");
    }
}
