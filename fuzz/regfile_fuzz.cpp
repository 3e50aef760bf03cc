// Fuzz target for the .reg reader. Any input is either refused with "fuzz.reg:LINE: ..."
// and leaves the hive as it was (empty), or applied; an applied hive exports to text that
// reads back into the same hive.
//
//   regfile_fuzz fuzz/regfile_corpus
#include <cstddef>
#include <cstdint>
#include <string>

#include "ce/hive.h"
#include "ce/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ce::registry::UseMemoryHive();
    const std::string empty = ce::registry::ExportRegText();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (!ce::registry::ImportRegText(text, "fuzz.reg", &error)) {
        if (error.rfind("fuzz.reg:", 0) != 0) __builtin_trap();
        if (ce::registry::ExportRegText() != empty) __builtin_trap();  // something applied
        return 0;
    }
    const std::string exported = ce::registry::ExportRegText();
    ce::registry::UseMemoryHive();
    if (!ce::registry::ImportRegText(exported, "export.reg", &error)) __builtin_trap();
    if (ce::registry::ExportRegText() != exported) __builtin_trap();
    return 0;
}
