// Fuzz target for the readers of compiled resources that the window system loads from a
// resource library: the .res image with its entries, and each dialog template in it (as
// the setup dialog's templates are read). Any input is either refused with a reason, or
// read into entries that lie inside the image and templates whose items lie inside their
// resource; a template read twice gives the same record.
//
//   resource_fuzz fuzz/resource_corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce_automation/dialog_template.h"

namespace {

using ce::automation::DialogTemplate;

constexpr WORD kDialogType = 5;  // RT_DIALOG

bool SameTemplate(const DialogTemplate& a, const DialogTemplate& b) {
    if (a.bytes != b.bytes || a.items.size() != b.items.size() || a.title != b.title ||
        a.typeface != b.typeface || a.style != b.style || a.extended != b.extended)
        return false;
    for (size_t i = 0; i < a.items.size(); ++i)
        if (a.items[i].id != b.items[i].id || a.items[i].class_name != b.items[i].class_name ||
            a.items[i].title != b.items[i].title ||
            a.items[i].creation_data != b.items[i].creation_data)
            return false;
    return true;
}

// A template of `size` bytes at `data`: refused with a reason, or read within its bytes.
void CheckTemplate(const uint8_t* data, size_t size) {
    DialogTemplate form;
    std::string error;
    if (!ce::automation::ParseDialogTemplate(data, size, &form, &error)) {
        if (error.empty()) __builtin_trap();
        return;
    }
    if (form.bytes > size) __builtin_trap();
    // The reader must not depend on bytes after the template: the same bytes alone read
    // the same.
    const std::vector<uint8_t> alone(data, data + form.bytes);
    DialogTemplate again;
    if (!ce::automation::ParseDialogTemplate(alone.data(), alone.size(), &again, &error))
        __builtin_trap();
    if (!SameTemplate(form, again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as a .res image.
    std::vector<ce::automation::ResourceEntry> entries;
    std::string error;
    if (ce::automation::ParseResourceImage(data, size, &entries, &error)) {
        for (const ce::automation::ResourceEntry& entry : entries) {
            if (entry.offset > size || entry.size > size - entry.offset) __builtin_trap();
            // A copy of exactly the resource's bytes, so that reading past them is caught.
            const std::vector<uint8_t> bytes(data + entry.offset, data + entry.offset + entry.size);
            if (entry.type.is_ordinal && entry.type.ordinal == kDialogType)
                CheckTemplate(bytes.data(), bytes.size());
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    // The input as a dialog template on its own.
    const std::vector<uint8_t> copy(data, data + size);
    CheckTemplate(copy.data(), copy.size());
    return 0;
}
