// devsim reg: the device root's registry hive as a .reg file. "reg export [FILE]" writes
// the whole hive (to standard output without FILE), or nothing when the hive cannot be
// read to the end; "reg import FILE" applies a file, all of it or, when it is malformed,
// none of it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/regfile.h"
#include "command.h"
#include "session.h"

namespace devsim {
namespace {

constexpr const char* kUsage = "usage: devsim reg export [FILE] | devsim reg import FILE\n";

// Writes beside the target and renames, so that a failed export leaves any old file whole.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "devsim: cannot write \"%s\"\n", temporary.c_str());
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::fprintf(stderr, "devsim: cannot write \"%s\": %s\n", path.c_str(),
                     error.message().c_str());
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

int RunReg(Context& context) {
    const auto& args = context.args;
    const bool do_export = !args.empty() && args[0] == "export" && args.size() <= 2;
    const bool do_import = args.size() == 2 && args[0] == "import";
    if (!do_export && !do_import) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Session session;
    if (!session.Open(context)) return 1;
    if (do_import) {
        std::string error;
        if (!ce::registry::ImportRegFile(args[1], &error)) {
            std::fprintf(stderr, "devsim: %s (nothing from this file was applied)\n",
                         error.c_str());
            return 1;
        }
        std::printf("imported %s into %s\n", args[1].c_str(), session.HivePath().c_str());
        return 0;
    }
    std::string text, error;
    if (!ce::registry::ExportRegText(&text, &error)) {
        // A partial hive is no export: nothing is written, and any old file stays.
        std::fprintf(stderr, "devsim: %s (nothing was exported)\n", error.c_str());
        return 1;
    }
    if (args.size() == 1) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return WriteFileAtomically(args[1], text) ? 0 : 1;
}

const Command reg{"reg", "export [FILE] | import FILE",
                  "writes the registry hive as a .reg file (standard output without FILE), "
                  "or applies one",
                  RunReg};

}  // namespace
}  // namespace devsim
