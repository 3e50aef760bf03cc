// Writing and reading a soak's results.
#include "soak/soak_report.h"

#include <cinttypes>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/output_file.h"

namespace devsim {
namespace {

using Json = nlohmann::ordered_json;

// Turns each finished seed into one JSON line, reads such lines back with strict checks, and
// renders a list of records as a JUnit XML document. SoakResultFiles drives the writers: Open
// stores the campaign, shard and paths, Add keeps each record and appends its line, and Finish
// rebuilds the whole XML from the kept records. ParseSeedLine mirrors SeedLine, so a change to a
// member's name, type or format has to be made in both. Open comes before Add, because the lines
// carry the campaign and shard it stored.
std::string Number(double value, const char* format = "%g") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The length of the UTF-8 sequence at text[i], or 0 where the bytes are not one.
size_t Utf8Length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3 bytes. A stray
    // continuation byte such as 0x82 matches no pattern and gives 0.
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The size test comes before the loop below, so a sequence cut off by the end of the text is
    // never read past it. Leads 0xC0 and 0xC1 could only spell values below 0x80 in two bytes,
    // which UTF-8 forbids.
    if (n == 0 || i + n > text.size() || (n == 2 && lead < 0xC2)) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

// Text in an XML attribute or element: the five special characters escaped, and what XML
// cannot hold at all (control characters, bytes that are not UTF-8) as "?".
std::string Xml(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t n = Utf8Length(text, i);
        // Only one byte is skipped after a bad one, so valid text right behind it survives: byte
        // 0xFF followed by "a" gives "?a". A carriage return counts as a control character here.
        if (n == 0 || (n == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')) {
            out += '?';
            ++i;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// Members of a parsed line, each checked for its type; the first missing or mistyped one
// is named in *error.
class Fields {
  public:
    Fields(const Json& object, std::string* error) : object_(object), error_(error) {}
    const Json* Get(const char* name, bool (Json::*is)() const, const char* what) {
        const auto it = object_.find(name);
        if (it == object_.end() || !((*it).*is)()) {
            // An earlier message is kept, so the caller has to clear *error before the first read.
            if (error_->empty()) *error_ = std::string("no ") + what + " \"" + name + "\"";
            return nullptr;
        }
        return &*it;
    }
    uint64_t Whole(const char* name) {
        // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused
        // here.
        const Json* v = Get(name, &Json::is_number_unsigned, "whole number");
        return v ? v->get<uint64_t>() : 0;
    }
    double Real(const char* name) {
        const Json* v = Get(name, &Json::is_number, "number");
        return v ? v->get<double>() : 0;
    }
    std::string Text(const char* name) {
        const Json* v = Get(name, &Json::is_string, "text");
        return v ? v->get<std::string>() : std::string();
    }

  private:
    const Json& object_;
    std::string* error_;
};

// The length and digit tests run first so that std::stoull cannot throw: 16 hexadecimal digits
// always fit 64 bits. Uppercase digits are refused, as TraceHashText writes lowercase, and *value
// stays untouched on failure.
bool ParseHex(const std::string& text, uint64_t* value) {
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    *value = std::stoull(text, nullptr, 16);
    return true;
}

}  // namespace

// Pads with zeros because ParseHex demands exactly 16 digits: 255 becomes "00000000000000ff".
std::string TraceHashText(uint64_t hash) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

std::string SoakCampaign::Describe() const {
    // The upper seed is inclusive, hence the -1: first 1 with 100 seeds reads "seeds 1 to 100".
    return "seeds " + std::to_string(first) + " to " + std::to_string(first + seeds - 1) + ", " +
           Number(days) + " device days each, schedule " + schedule;
}

// The ordered JSON type keeps members in the order they are inserted here, and the events in the
// record's order.
std::string SeedLine(const SeedRecord& record, const SoakCampaign& campaign, const SoakShard& shard) {
    Json events = Json::object();
    for (const auto& [kind, count] : record.events) events[kind] = count;
    Json line = {
        {"seed", record.seed},
        {"schedule", record.schedule},
        {"device_days", record.device_days},
        {"events", events},
        {"result", record.passed ? "passed" : "failed"},
    };
    // Present only for a failed seed; ParseSeedLine likewise asks for it only then.
    if (!record.passed) line["failure"] = record.failure;
    line["host_seconds"] = record.host_seconds;
    line["trace_hash"] = TraceHashText(record.trace_hash);
    line["trace_events"] = record.trace_events;
    line["replay"] = record.replay;
    line["campaign"] = {{"first", campaign.first},
                        {"seeds", campaign.seeds},
                        {"days", campaign.days},
                        {"schedule", campaign.schedule}};
    line["shard"] = shard.Text();
    // Indent -1 keeps everything on one line, with newlines inside strings escaped, so one record
    // is one line. The replace handler substitutes bytes that are not UTF-8, where the default
    // would throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ReadSeedLine> ParseSeedLine(const std::string& line, std::string* error) {
    error->clear();
    // With exceptions turned off, malformed text comes back as a discarded value, tested next.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    ReadSeedLine read;
    SeedRecord& r = read.record;
    Fields fields(json, error);
    r.seed = fields.Whole("seed");
    r.schedule = fields.Text("schedule");
    r.device_days = fields.Real("device_days");
    if (const Json* events = fields.Get("events", &Json::is_object, "object")) {
        for (const auto& [kind, count] : events->items()) {
            if (!count.is_number_unsigned()) {
                *error = "the count of \"" + kind + "\" is no whole number";
                return std::nullopt;
            }
            r.events.emplace_back(kind, count.get<uint64_t>());
        }
    }
    const std::string result = fields.Text("result");
    r.passed = result == "passed";
    // Missing members read as empty text, so the empty-error guard keeps the message about the
    // missing member from being replaced by one about its value. The hash check below does the
    // same.
    if (error->empty() && !r.passed && result != "failed") *error = "the result \"" + result + "\"";
    if (!r.passed) r.failure = fields.Text("failure");
    r.host_seconds = fields.Real("host_seconds");
    const std::string hash = fields.Text("trace_hash");
    if (error->empty() && !ParseHex(hash, &r.trace_hash))
        *error = "the trace hash \"" + hash + "\" is not 16 hexadecimal digits";
    r.trace_events = fields.Whole("trace_events");
    r.replay = fields.Text("replay");
    if (const Json* campaign = fields.Get("campaign", &Json::is_object, "object")) {
        // Shares the same error text, so a bad campaign member is caught by the one check after
        // the shard is read.
        Fields c(*campaign, error);
        read.campaign.first = c.Whole("first");
        read.campaign.seeds = c.Whole("seeds");
        read.campaign.days = c.Real("days");
        read.campaign.schedule = c.Text("schedule");
    }
    const std::string shard = fields.Text("shard");
    if (!error->empty()) return std::nullopt;
    std::string shard_error;
    const std::optional<SoakShard> parsed = ChooseSoakShard(shard, 0, &shard_error);
    if (!parsed) {
        *error = "the shard \"" + shard + "\"";
        return std::nullopt;
    }
    read.shard = *parsed;
    // Subtracting after the lower bound is checked avoids the overflow that first + seeds could
    // hit. With first 1 and 100 seeds, seed 100 gives 99 and passes, while seed 101 gives 100 and
    // is refused.
    if (read.campaign.seeds == 0 || r.seed < read.campaign.first ||
        r.seed - read.campaign.first >= read.campaign.seeds) {
        *error = "seed " + std::to_string(r.seed) + " is not one of its campaign's (" +
                 read.campaign.Describe() + ")";
        return std::nullopt;
    }
    return read;
}

std::string JUnitText(const std::string& suite, const SoakCampaign& campaign,
                      const std::vector<SeedRecord>& records) {
    // Totals are needed before any test case is written, because the opening tags carry them. The
    // time is the sum of the seeds' host seconds.
    size_t failures = 0;
    double seconds = 0;
    for (const SeedRecord& r : records) {
        failures += r.passed ? 0 : 1;
        seconds += r.host_seconds;
    }
    const std::string counts = "tests=\"" + std::to_string(records.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\"";
    const std::string time = "time=\"" + Number(seconds, "%.3f") + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"devsim soak\" " + counts + " " + time + ">\n";
    xml += "  <testsuite name=\"" + Xml(suite) + "\" " + counts + " skipped=\"0\" " + time + ">\n";
    xml += "    <properties>\n";
    xml += "      <property name=\"first\" value=\"" + std::to_string(campaign.first) + "\"/>\n";
    xml += "      <property name=\"seeds\" value=\"" + std::to_string(campaign.seeds) + "\"/>\n";
    xml += "      <property name=\"days\" value=\"" + Number(campaign.days) + "\"/>\n";
    xml += "      <property name=\"schedule\" value=\"" + Xml(campaign.schedule) + "\"/>\n";
    xml += "    </properties>\n";
    for (const SeedRecord& r : records) {
        xml += "    <testcase classname=\"devsim.soak\" name=\"seed " + std::to_string(r.seed) +
               "\" time=\"" + Number(r.host_seconds, "%.3f") + "\">\n";
        // Left unescaped here; Xml is applied once, where the text is placed in an element.
        const std::string about = "schedule " + r.schedule + ", " + Number(r.device_days, "%.4f") +
                                  " device days, trace " + TraceHashText(r.trace_hash) + " (" +
                                  std::to_string(r.trace_events) + " events)\nreplay: " + r.replay;
        if (!r.passed)
            xml += "      <failure message=\"" + Xml(r.failure) + "\" type=\"failed\">" +
                   Xml(r.failure + "\n" + about) + "</failure>\n";
        else
            xml += "      <system-out>" + Xml(about) + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

SoakResultFiles::~SoakResultFiles() {
    std::string error;
    // A destructor cannot return the error, so it goes to stderr. If Finish already wrote every
    // record, this call does nothing.
    if (!Finish(&error)) std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
    if (report_) std::fclose(report_);
}

bool SoakResultFiles::Open(const std::string& report_path, const std::string& junit_path,
                           const SoakCampaign& campaign, const SoakShard& shard, std::string* error) {
    campaign_ = campaign;
    shard_ = shard;
    report_path_ = report_path;
    junit_path_ = junit_path;
    if (!report_path.empty()) {
        report_ = std::fopen(report_path.c_str(), "w");
        if (!report_) {
            *error = "cannot write \"" + report_path + "\": " + std::strerror(errno);
            return false;
        }
    }
    if (!junit_path.empty()) {
        written_ = 0;
        // Writes a complete document with no test cases. Since written_ matches the empty list, a
        // Finish without any Add has nothing more to write.
        return WriteOutput(junit_path, JUnitText(SuiteName(), campaign_, records_), error);
    }
    return true;
}

bool SoakResultFiles::Add(const SeedRecord& record, std::string* error) {
    // Kept before the line is written, so the JUnit file still includes a seed whose line failed.
    records_.push_back(record);
    if (!report_) return true;
    const std::string line = SeedLine(record, campaign_, shard_) + "\n";
    // fputs may only fill the buffer; the flush pushes the line out and brings a write error to
    // light now.
    if (std::fputs(line.c_str(), report_) < 0 || std::fflush(report_) != 0) {
        *error = "cannot write \"" + report_path_ + "\": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SoakResultFiles::Finish(std::string* error) {
    // Comparing counts is enough because records are only ever appended.
    if (junit_path_.empty() || written_ == records_.size()) return true;
    if (!WriteOutput(junit_path_, JUnitText(SuiteName(), campaign_, records_), error)) return false;
    // Set only after a successful write, so a failed one is tried again by the next call.
    written_ = records_.size();
    return true;
}

std::string SoakResultFiles::SuiteName() const {
    const SeedBlock block = ShardSeeds(campaign_.first, campaign_.seeds, shard_);
    // An empty block has no last seed to name. Otherwise the range is inclusive: a block starting
    // at 26 with 25 seeds reads "seeds 26 to 50".
    std::string name = block.seeds == 0 ? std::string("devsim soak, no seeds")
                                        : "devsim soak, seeds " + std::to_string(block.first) +
                                              " to " + std::to_string(block.first + block.seeds - 1);
    if (shard_.Sharded())
        name += " (shard " + shard_.Text() + " of seeds " + std::to_string(campaign_.first) +
                " to " + std::to_string(campaign_.first + campaign_.seeds - 1) + ")";
    return name;
}

}  // namespace devsim
