#include "ConfigParser.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "ConfigSection.h"
#include "ConfigValues.h"
#include "StageGraph.h"
#include "TrainParams.h"
#include "sorv_log.h"

namespace sorv {
namespace {

constexpr int kLineBufSize = 512;  // a line holds at most 511 characters

struct Header {
    const char* literal;
    std::size_t len;  // characters compared
    const cfg::Section& (*section)();
};

// Tested in this order; "[Generic]" is compared over "[Generi" only.
const Header kHeaders[] = {
    {"[Inference]", 11, cfg::inferenceSection}, {"[Demux]", 7, cfg::demuxSection},
    {"[Encode]", 8, cfg::encodeSection},        {"[Decode]", 8, cfg::decodeSection},
    {"[ImageInput]", 12, cfg::imageInputSection}, {"[Vpp]", 5, cfg::vppSection},
    {"[System]", 8, cfg::systemSection},        {"[Generic]", 7, cfg::genericSection},
};

constexpr char kSectionNames[] =
    "[Inference], [Demux], [Encode], [Decode], [ImageInput], [Vpp], [System] and [Generic]";

const cfg::Section* matchHeader(const char* line) {
    for (const Header& h : kHeaders)
        if (std::strncmp(line, h.literal, h.len) == 0) return &h.section();
    return nullptr;
}

// The UTF-8 byte-order mark that editors of some systems put before the
// first line: not part of the text.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool isByteOrderMark(const char* text) { return text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF'; }

// The first line without a byte-order mark before it.
const char* withoutByteOrderMark(const char* line) { return isByteOrderMark(line) ? line + 3 : line; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Blank: nothing but spaces and tabs.
bool isBlankLine(const char* line) {
    while (isBlank(*line)) ++line;
    return *line == '\0';
}

enum class LineKind { COMMENT, HEADER, UNKNOWN_HEADER, MISPLACED_HEADER, BLANK, STRAY, KEY };

// What a line (NUL-terminated, final '\r' removed) is; a header makes its
// section `current`. A line no section can take (a bracketed line that is
// no header, a header after blanks, text before the first header) is one
// the reader cannot place: its keys would move to another section or
// vanish without a word.
LineKind classify(const char* line, const cfg::Section*& current) {
    if (line[0] == '#') return LineKind::COMMENT;
    if (line[0] == '[') {  // every header literal begins so
        const cfg::Section* next = matchHeader(line);
        if (next == nullptr) return LineKind::UNKNOWN_HEADER;
        current = next;
        return LineKind::HEADER;
    }
    if (isBlank(line[0]) || line[0] == '\xEF') {
        // A header after blanks, or after a byte-order mark that does not
        // begin the text (files joined into one).
        const char* text = line;
        while (isBlank(*text) || isByteOrderMark(text)) text += isBlank(*text) ? 1 : 3;
        if (*text == '[') return LineKind::MISPLACED_HEADER;
    }
    if (current) return LineKind::KEY;
    return isBlankLine(line) ? LineKind::BLANK : LineKind::STRAY;
}

}  // namespace

std::vector<ConfigKeyRole> configKeyRoles(const std::vector<std::string>& lines) {
    std::vector<ConfigKeyRole> roles;
    roles.reserve(lines.size());
    const cfg::Section* current = nullptr;
    for (const std::string& text : lines) {
        // The reader's line ends at a NUL; the first may begin with a mark.
        std::string line(roles.empty() ? withoutByteOrderMark(text.c_str()) : text.c_str());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ConfigKeyRole role = ConfigKeyRole::NONE;
        if (classify(line.c_str(), current) == LineKind::KEY) {
            if (const cfg::KeyRule* rule = current->match(line.c_str())) role = rule->role;
        }
        roles.push_back(role);
    }
    return roles;
}

ConfigParser::ConfigParser(const char* path) : m_strSource(path ? path : "") {
    auto file = std::make_shared<std::ifstream>(m_strSource);
    m_bOpenFailed = !file->is_open();
    m_spInput = std::move(file);
}

ConfigParser::ConfigParser(std::string text) : m_spInput(std::make_shared<std::istringstream>(std::move(text))) {}

ConfigParser::~ConfigParser() = default;

void ConfigParser::setInput(std::shared_ptr<std::istream> in, std::string source) {
    m_spInput = std::move(in);
    m_strSource = std::move(source);
    m_bOpenFailed = !m_spInput || m_spInput->fail();
}

bool ConfigParser::load(std::function<void()> hook) { return readText(std::move(hook), true); }

cfg::GraphParse& ConfigParser::graphParse() {
    if (!m_upGraphParse) m_upGraphParse = std::make_unique<cfg::GraphParse>();
    return *m_upGraphParse;
}

bool ConfigParser::readText(std::function<void()> hook, bool whole) {
    if (m_bOpenFailed || !m_spInput) {
        SORV_LOG_ERROR("Failed to open config file %s\n", m_strSource.c_str());
        return false;
    }
    std::istream& in = *m_spInput;
    in.clear();
    in.seekg(0);

    char line[kLineBufSize];
    int lineNo = 0;
    const cfg::Section* current = nullptr;
    cfg::TrainQueue train;
    cfg::KeyContext ctx{*this, 0, train};
    ctx.source = sourceName();

    for (;;) {
        in.getline(line, kLineBufSize);
        const std::streamsize got = in.gcount();
        if (in.fail()) {
            if (got == 0 && in.eof()) break;  // end of the text
            const char* source = sourceName();
            if (got < kLineBufSize - 1) {
                // Nothing or a short piece came back without a line end: the
                // stream itself failed (a directory, an I/O error).
                SORV_LOG_ERROR("Failed to read config file %s at line %d\n", source, lineNo + 1);
                return false;
            }
            SORV_LOG_ERROR("Line %d of %s is longer than %d characters\n", lineNo + 1, source, kLineBufSize - 1);
            return false;
        }
        ++lineNo;
        // The '\n' counts in gcount unless the text ended without one.
        const std::streamsize len = in.eof() ? got : got - 1;
        if (len > 0 && line[len - 1] == '\r') line[len - 1] = '\0';
        // A text saved with a byte-order mark reads as one saved without.
        const char* text = lineNo == 1 ? withoutByteOrderMark(line) : line;
        switch (classify(text, current)) {
            case LineKind::COMMENT:
            case LineKind::BLANK: continue;
            case LineKind::HEADER: current->enter(*this); continue;
            case LineKind::UNKNOWN_HEADER:
                // A misspelt header would leave its keys in the section before
                // it (or drop them before the first header), where they change
                // other stages or vanish without a word.
                SORV_LOG_ERROR("Unknown section %s at line %d of %s; the sections are %s\n", text, lineNo,
                               sourceName(), kSectionNames);
                return false;
            case LineKind::MISPLACED_HEADER:
                SORV_LOG_ERROR("Line %d of %s, \"%s\", has %s before its section header: a header begins in the "
                               "first column\n",
                               lineNo, sourceName(), text,
                               std::strstr(text, kByteOrderMark) != nullptr ? "a byte-order mark" : "blanks");
                return false;
            case LineKind::STRAY:
                SORV_LOG_ERROR("Line %d of %s, \"%s\", comes before the first section header: every key belongs "
                               "to a section (%s), and a comment begins with '#' in the first column\n",
                               lineNo, sourceName(), text, kSectionNames);
                return false;
            case LineKind::KEY:
                ctx.line = lineNo;
                ctx.text = text;
                if (!current->handleLine(ctx)) return false;
                continue;
        }
    }

    if (!cfg::checkTrainTargets(train)) return false;
    if (!cfg::imageDensityAllowed(m_iDensity, m_vImageInputTag.size())) {
        SORV_LOG_ERROR("Invalid System density! %s\n", cfg::imageDensityFault(m_iDensity).c_str());
        return false;
    }
    if (whole) {
        const std::string refusal = cfg::stageGraphRefusal(*this, graphParse());
        if (!refusal.empty()) {
            SORV_LOG_ERROR("%s\n", refusal.c_str());
            return false;
        }
    }
    mergeMultiDeviceConfig();
    if (hook) hook();
    for (auto& reg : train) reg();
    return true;
}

}  // namespace sorv
