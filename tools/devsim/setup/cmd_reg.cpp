// devsim reg: the device root's registry hive as a .reg file. "reg export [FILE]" writes
// the whole hive (to standard output without FILE or with "-"), or nothing when the hive
// cannot be read to the end; a FIFO or device named as FILE is written to, a regular file
// replaced atomically; "reg import FILE" applies a file, all of it or, when it is malformed,
// none of it.
#include <cstdio>
#include <memory>
#include <string>

#include "ce/regfile.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/faults.h"
#include "cli/output_file.h"
#include "device/session.h"

namespace devsim {
namespace {

int RunImport(Context& context, const std::string& file) {
    Session session;
    if (!session.Open(context, RootAccess::kWrite)) return 1;
    std::string error;
    if (!ce::registry::ImportRegFile(file, &error)) {
        std::fprintf(stderr, "devsim: %s (nothing from this file was applied)%s\n",
                     error.c_str(), FullDiskNote(session.Root()).c_str());
        return 1;
    }
    std::printf("imported %s into %s\n", file.c_str(), session.HivePath().c_str());
    return 0;
}

int RunExport(Context& context, const std::string& file) {
    Session session;
    if (!session.Open(context, RootAccess::kReadOnlyOk)) return 1;
    std::string text, error;
    if (!ce::registry::ExportRegText(&text, &error)) {
        // A partial hive is no export: nothing is written, and any old file stays.
        std::fprintf(stderr, "devsim: %s (nothing was exported)\n", error.c_str());
        return 1;
    }
    if (!WriteOutput(file, text, &error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

Runner DeclareReg(CLI::App& app) {
    struct Files {
        std::string export_to = "-", import_from;
    };
    auto files = std::make_shared<Files>();
    app.require_subcommand(1);
    CLI::App* to = app.add_subcommand("export", "writes the hive as a .reg file");
    AddName(*to, "FILE", "FILE", &files->export_to,
            "where the .reg file goes: standard output without it or with \"-\"; a FIFO or "
            "device is written to, a regular file replaced atomically");
    CLI::App* from = app.add_subcommand(
        "import", "applies a .reg file to the hive: all of it or, when it is malformed, none");
    AddName(*from, "FILE", "FILE", &files->import_from, "the .reg file")->required();
    return [files, from](Context& context) {
        return from->parsed() ? RunImport(context, files->import_from)
                              : RunExport(context, files->export_to);
    };
}

const Command reg{"reg",
                  "writes the registry hive as a .reg file (standard output without FILE), "
                  "or applies one",
                  DeclareReg};

}  // namespace
}  // namespace devsim
