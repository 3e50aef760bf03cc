// devsim reg: the device root's registry hive as a .reg file. "reg export [FILE]" writes
// the whole hive (to standard output without FILE or with "-"), or nothing when the hive
// cannot be read to the end; a FIFO or device named as FILE is written to, a regular file
// replaced atomically; "reg import FILE" applies a file, all of it or, when it is malformed,
// none of it.
#include <cstdio>
#include <string>

#include "ce/regfile.h"
#include "command.h"
#include "faults.h"
#include "output_file.h"
#include "session.h"

namespace devsim {
namespace {

constexpr const char* kUsage = "usage: devsim reg export [FILE] | devsim reg import FILE\n";

int RunReg(Context& context) {
    const auto& args = context.args;
    const bool do_export = !args.empty() && args[0] == "export" && args.size() <= 2;
    const bool do_import = args.size() == 2 && args[0] == "import";
    if (!do_export && !do_import) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Session session;
    if (!session.Open(context, do_export ? RootAccess::kReadOnlyOk : RootAccess::kWrite)) return 1;
    if (do_import) {
        std::string error;
        if (!ce::registry::ImportRegFile(args[1], &error)) {
            std::fprintf(stderr, "devsim: %s (nothing from this file was applied)%s\n",
                         error.c_str(), FullDiskNote(session.Root()).c_str());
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
    if (!WriteOutput(args.size() == 1 ? "-" : args[1], text, &error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

const Command reg{"reg", "export [FILE] | import FILE",
                  "writes the registry hive as a .reg file (standard output without FILE), "
                  "or applies one",
                  RunReg};

}  // namespace
}  // namespace devsim
