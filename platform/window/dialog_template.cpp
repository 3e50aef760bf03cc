// Readers of the resource compiler's binary formats: dialog templates (DLGTEMPLATE and
// DLGTEMPLATEEX with their items) and .res images. Every field is read through a bounds
// check, so a truncated or garbled resource is refused with the offset where it broke.
#include "ce_automation/dialog_template.h"

#include <cstring>

#include "ce/strings.h"
#include "ce/window_styles.h"

namespace ce::automation {
namespace {

// A cursor over bytes it does not own, so the buffer must outlive it. The rule it keeps is pos_ <=
// size_. A read that fails returns false and records the reason, which lets callers chain reads
// with || and stop at the first failure.
class Reader {
  public:
    Reader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    bool Word(WORD* value) { return Bytes(value, 2); }
    bool Dword(DWORD* value) { return Bytes(value, 4); }
    // The field is signed 16-bit and is widened with its sign: the word 0xFFF6 comes out as -10,
    // not 65526.
    bool Short(int* value) {
        int16_t v = 0;
        if (!Bytes(&v, 2)) return false;
        *value = v;
        return true;
    }
    bool Byte(uint8_t* value) { return Bytes(value, 1); }
    bool Bytes(void* out, size_t n) {
        // Comparing n with what is left, not pos_ + n with size_, cannot wrap around. With size 10
        // and position 8, a read of 4 fails as 4 > 2, and the position stays where it was.
        if (n > size_ - pos_) return Fail("cut short");
        // Copied rather than cast, because a field can lie at an address unsuitable for its type.
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // A zero-terminated UTF-16 string.
    bool String(std::u16string* out) {
        out->clear();
        for (;;) {
            WORD c = 0;
            if (!Word(&c)) return Fail("string without its terminating zero");
            if (c == 0) return true;
            out->push_back(static_cast<char16_t>(c));
        }
    }
    // A menu, class or title: nothing (0x0000), an ordinal (0xFFFF, id) or a string.
    bool StringOrOrdinal(std::u16string* text, WORD* ordinal) {
        WORD first = 0;
        const size_t start = pos_;
        if (!Word(&first)) return false;
        *ordinal = 0;
        text->clear();
        if (first == 0) return true;
        if (first == 0xFFFF) return Word(ordinal);
        // The word just read was the first character of a string, so step back and let String read
        // it again.
        pos_ = start;
        return String(text);
    }
    bool AlignTo4(size_t origin = 0) {
        const size_t rel = pos_ - origin;
        // Rounds up relative to origin, not to the memory address: from origin 0, position 18
        // becomes 20 and 20 stays 20.
        const size_t padded = origin + ((rel + 3) & ~size_t{3});
        if (padded > size_) return Fail("padding past the end");
        pos_ = padded;
        return true;
    }
    bool Fail(const char* why) {
        // The first failure wins. An outer reader may call Fail again on its way out without
        // hiding the place where the data really broke.
        if (error_.empty()) error_ = std::string(why) + " at byte " + std::to_string(pos_);
        return false;
    }
    size_t pos() const { return pos_; }
    // Not checked here: the caller must pass a position no larger than size(), because the
    // subtraction in Bytes relies on it.
    void seek(size_t pos) { pos_ = pos; }
    size_t size() const { return size_; }
    const std::string& error() const { return error_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::string error_;
};

std::u16string PredefinedClass(WORD ordinal) {
    switch (ordinal) {
        case 0x80:
            return u"Button";
        case 0x81:
            return u"Edit";
        case 0x82:
            return u"Static";
        case 0x83:
            return u"ListBox";
        case 0x84:
            return u"ScrollBar";
        case 0x85:
            return u"ComboBox";
        default:
            // Other ordinals become a name such as "#134" for 0x86. Parsing still succeeds; it is
            // Build that refuses a class it does not know.
            return u"#" + ce::FromUtf8(std::to_string(ordinal));
    }
}

bool ReadItem(Reader& in, bool extended, TemplateItem* item) {
    // Items start on a 4-byte boundary. Aligning before the item, not after it, covers the gap
    // behind the header too and asks for no padding after the last item.
    if (!in.AlignTo4()) return false;
    if (extended) {
        // The extended format puts a help id first and has the extended style before the style;
        // the old format has them the other way round.
        if (!in.Dword(&item->help_id) || !in.Dword(&item->ex_style) || !in.Dword(&item->style))
            return false;
    } else {
        if (!in.Dword(&item->style) || !in.Dword(&item->ex_style)) return false;
    }
    if (!in.Short(&item->x) || !in.Short(&item->y) || !in.Short(&item->cx) || !in.Short(&item->cy))
        return false;
    if (extended) {
        // The id takes 32 bits in the extended format and 16 in the old one, so reading the wrong
        // width would shift the fields that follow.
        if (!in.Dword(&item->id)) return false;
    } else {
        WORD id = 0;
        if (!in.Word(&id)) return false;
        item->id = id;
    }
    std::u16string class_name;
    if (!in.StringOrOrdinal(&class_name, &item->class_ordinal)) return false;
    // An ordinal takes precedence over a name. An ordinal of 0 (0xFFFF, 0x0000) leaves the name
    // empty as well and is refused as a control without a class.
    if (item->class_ordinal != 0)
        item->class_name = PredefinedClass(item->class_ordinal);
    else if (class_name.empty())
        return in.Fail("control without a class");
    else
        item->class_name = class_name;
    if (!in.StringOrOrdinal(&item->title, &item->title_ordinal)) return false;
    WORD extra = 0;
    if (!in.Word(&extra)) return false;
    // The count includes itself in the old format when non-zero.
    const size_t extra_bytes = extended ? extra : (extra >= 2 ? extra - 2u : 0u);
    if (extra_bytes > 0) {
        item->creation_data.resize(extra_bytes);
        if (!in.Bytes(item->creation_data.data(), extra_bytes)) return false;
    }
    return true;
}

}  // namespace

bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out, std::string* error) {
    DialogTemplate t;
    Reader in(data, size);
    auto fail = [&] {
        if (error) *error = "dialog template: " + in.error();
        return false;
    };
    if (!data) {
        in.Fail("no template");
        return fail();
    }
    WORD version = 0, signature = 0;
    if (!in.Word(&version) || !in.Word(&signature)) return fail();
    WORD count = 0;
    if (version == 1 && signature == 0xFFFF) {
        t.extended = true;
        if (!in.Dword(&t.help_id) || !in.Dword(&t.ex_style) || !in.Dword(&t.style)) return fail();
    } else {
        in.seek(0);
        if (!in.Dword(&t.style) || !in.Dword(&t.ex_style)) return fail();
    }
    if (!in.Word(&count) || !in.Short(&t.x) || !in.Short(&t.y) || !in.Short(&t.cx) ||
        !in.Short(&t.cy))
        return fail();
    if (!in.StringOrOrdinal(&t.menu, &t.menu_ordinal) ||
        !in.StringOrOrdinal(&t.window_class, &t.class_ordinal) || !in.String(&t.title))
        return fail();
    if (t.style & DS_SETFONT) {
        t.has_font = true;
        if (!in.Word(&t.point_size)) return fail();
        if (t.extended && (!in.Word(&t.weight) || !in.Byte(&t.italic) || !in.Byte(&t.charset)))
            return fail();
        if (!in.String(&t.typeface)) return fail();
    }
    // Items are added as they are read: a garbled count in a short template costs nothing.
    for (WORD i = 0; i < count; ++i) {
        TemplateItem item;
        if (!ReadItem(in, t.extended, &item)) return fail();
        t.items.push_back(std::move(item));
    }
    t.bytes = in.pos();
    *out = std::move(t);
    return true;
}

namespace {

// Unlike StringOrOrdinal, a leading zero word is an empty string here, not an absent name. Text is
// case-folded on reading so that Same can compare it by plain equality.
bool ReadResourceName(Reader& in, ResourceName* name) {
    std::u16string text;
    WORD ordinal = 0;
    WORD first = 0;
    const size_t start = in.pos();
    if (!in.Word(&first)) return false;
    if (first == 0xFFFF) {
        if (!in.Word(&ordinal)) return false;
        name->is_ordinal = true;
        name->ordinal = ordinal;
        return true;
    }
    in.seek(start);
    if (!in.String(&text)) return false;
    name->is_ordinal = false;
    name->text = ce::FoldCase(text);
    return true;
}

}  // namespace

// Walks the entries and records where their data lies, as offsets from the start of the image; the
// data is not copied. An image of size 0 gives an empty list, and a failure leaves *out untouched.
bool ParseResourceImage(const void* data, size_t size, std::vector<ResourceEntry>* out,
                        std::string* error) {
    std::vector<ResourceEntry> entries;
    Reader in(data, size);
    auto fail = [&] {
        if (error) *error = "resource image: " + in.error();
        return false;
    };
    if (!data && size > 0) {
        in.Fail("no image");
        return fail();
    }
    while (in.pos() < size) {
        const size_t start = in.pos();
        DWORD data_size = 0, header_size = 0;
        if (!in.Dword(&data_size) || !in.Dword(&header_size)) return fail();
        // 32 is the smallest header: 8 bytes of sizes, two ordinal names of 4 bytes each and 16
        // bytes of fixed fields. This check has to come first, or the subtraction in the next one
        // could wrap.
        if (header_size < 32 || header_size > size - start) {
            in.Fail("resource header of a wrong size");
            return fail();
        }
        if (data_size > size - start - header_size) {
            in.Fail("resource data past the end");
            return fail();
        }
        // A reader limited to the header keeps an unterminated name from running on into the
        // resource data. Its positions count from the start of the entry, and seek(8) skips the
        // two sizes already read.
        Reader header(static_cast<const uint8_t*>(data) + start, header_size);
        header.seek(8);
        ResourceEntry entry;
        DWORD data_version = 0, version = 0, characteristics = 0;
        WORD memory_flags = 0;
        if (!ReadResourceName(header, &entry.type) || !ReadResourceName(header, &entry.name) ||
            !header.AlignTo4() || !header.Dword(&data_version) || !header.Word(&memory_flags) ||
            !header.Word(&entry.language) || !header.Dword(&version) ||
            !header.Dword(&characteristics)) {
            // Turns the position within the header into one within the image, so the message names
            // the right byte.
            in.seek(start + header.pos());
            in.Fail("malformed resource header");
            return fail();
        }
        entry.offset = start + header_size;
        entry.size = data_size;
        // The file starts with an empty entry of type 0 that only marks the format.
        const bool marker = data_size == 0 && entry.type.is_ordinal && entry.type.ordinal == 0;
        if (!marker) entries.push_back(std::move(entry));
        size_t next = start + header_size + data_size;
        // Entries are padded to 4 bytes: an end at 70 moves on to 72. The last entry may lack its
        // padding, hence the limit to size.
        next = (next + 3) & ~size_t{3};
        in.seek(next > size ? size : next);
    }
    *out = std::move(entries);
    return true;
}

}  // namespace ce::automation
