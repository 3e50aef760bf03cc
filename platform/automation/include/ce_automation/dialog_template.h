// Dialog templates and resource images read into plain records, for the window system,
// for tests that check a compiled resource, and for front ends that draw a dialog.
//
// The formats are the resource compiler's: a dialog template is a DLGTEMPLATE or a
// DLGTEMPLATEEX with its item list (each item DWORD-aligned; menu, class and title as a
// 0xFFFF-prefixed ordinal or a zero-terminated UTF-16 string); a .res image is a sequence
// of resource headers and their data, each DWORD-aligned.
//
//   ce::automation::DialogTemplate form;
//   std::string error;
//   if (!ce::automation::ParseDialogTemplate(bytes, size, &form, &error)) Fail(error);
//   for (const auto& item : form.items) Show(item.id, item.class_name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce/types.h"

namespace ce::automation {

struct TemplateItem {
    DWORD style = 0;
    DWORD ex_style = 0;
    DWORD help_id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    DWORD id = 0;                      // 16 bits in a DLGTEMPLATE, 32 in a DLGTEMPLATEEX
    // "Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox" for the predefined
    // class ordinals (0x80 to 0x85); otherwise the name as the template spells it.
    std::u16string class_name;
    WORD class_ordinal = 0;  // 0 when the class is given by name
    std::u16string title;
    WORD title_ordinal = 0;  // a resource id instead of a title (an icon), or 0
    std::vector<uint8_t> creation_data;
};

struct DialogTemplate {
    bool extended = false;  // DLGTEMPLATEEX
    DWORD style = 0;
    DWORD ex_style = 0;
    DWORD help_id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::u16string menu;
    WORD menu_ordinal = 0;
    std::u16string window_class;
    WORD class_ordinal = 0;
    std::u16string title;
    bool has_font = false;  // DS_SETFONT
    WORD point_size = 0;
    WORD weight = 0;
    uint8_t italic = 0;
    uint8_t charset = 0;
    std::u16string typeface;
    std::vector<TemplateItem> items;
    size_t bytes = 0;  // how many bytes the template took
};

// Reads a template of at most `size` bytes. False, with the reason and byte offset in
// *error, when it is cut short or malformed.
bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out, std::string* error);

// A resource name or type: an ordinal, or a string (upper-cased, as names compare
// without case).
struct ResourceName {
    bool is_ordinal = true;
    WORD ordinal = 0;
    std::u16string text;
};

struct ResourceEntry {
    ResourceName type;
    ResourceName name;
    WORD language = 0;
    size_t offset = 0;  // of the data in the image
    size_t size = 0;
};

// Reads the entries of a .res image (the empty entry that starts the file is left out).
// False, with the reason in *error, for a malformed image.
bool ParseResourceImage(const void* data, size_t size, std::vector<ResourceEntry>* out,
                        std::string* error);

}  // namespace ce::automation
