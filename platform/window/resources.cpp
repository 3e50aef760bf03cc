// Resource libraries: LoadLibraryW finds the library by file name in the driver folder,
// loads it and reads its embedded .res image into an index; FindResourceW, LoadResource
// and LoadStringW answer from that index.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/resources.h"
#include "ce/strings.h"
#include "ce_automation/dialog_template.h"
#include "window/window_internal.h"

namespace ce::window {
namespace {

// The address of this object is the HMODULE, and the addresses of its entries are the HRSRC
// handles, so entries must not change once the module is loaded. image points into the library's
// own memory and is valid until dlclose.
struct Module {
    std::string path;
    void* library = nullptr;
    int references = 0;
    const uint8_t* image = nullptr;
    size_t image_size = 0;
    std::vector<ce::automation::ResourceEntry> entries;
};

struct Modules {
    ce::kernel::HostMutex mutex;
    // Held by pointer so that a growing vector does not move the modules and break the handles
    // given out.
    std::vector<std::unique_ptr<Module>> loaded;
};
Modules& TheModules() {
    // Never deleted, so it can still be used while other static objects are being destroyed at
    // exit.
    static auto* modules = new Modules;
    return *modules;
}

// Compares the handle without following it, so a stale or made-up one is simply not found. The
// caller holds the mutex.
Module* FindModuleLocked(HMODULE handle) {
    for (const auto& m : TheModules().loaded)
        if (m.get() == handle) return m.get();
    return nullptr;
}

// A name as FindResourceW takes it: MAKEINTRESOURCEW(id), "#id", or a string.
ce::automation::ResourceName NameOf(LPCWSTR name) {
    ce::automation::ResourceName out;
    if (IS_INTRESOURCE(name)) {
        // Relies on a new ResourceName being an ordinal; the text path at the end clears the flag.
        out.ordinal = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
        return out;
    }
    std::u16string text(name);
    if (text.size() > 1 && text[0] == u'#') {
        unsigned long value = 0;
        bool digits = true;
        for (size_t i = 1; i < text.size(); ++i) {
            // Testing value before it is multiplied keeps it from overflowing on a long run of
            // digits. "#12" gives ordinal 12, while "#70000" passes the loop, fails the range
            // check below and is looked up as text.
            if (text[i] < u'0' || text[i] > u'9' || value > 0xFFFF) {
                digits = false;
                break;
            }
            value = value * 10 + (text[i] - u'0');
        }
        if (digits && value <= 0xFFFF) {
            out.ordinal = static_cast<WORD>(value);
            return out;
        }
    }
    out.is_ordinal = false;
    // Folded just as ReadResourceName folds the names in the image, which Same needs for its plain
    // comparison.
    out.text = ce::FoldCase(text);
    return out;
}

bool Same(const ce::automation::ResourceName& a, const ce::automation::ResourceName& b) {
    return a.is_ordinal == b.is_ordinal &&
           (a.is_ordinal ? a.ordinal == b.ordinal : a.text == b.text);
}

const ce::automation::ResourceEntry* EntryLocked(HMODULE module, HRSRC resource, Module** owner) {
    Module* m = FindModuleLocked(module);
    if (!m) return nullptr;
    for (const auto& entry : m->entries)
        if (reinterpret_cast<HRSRC>(const_cast<ce::automation::ResourceEntry*>(&entry)) ==
            resource) {
            *owner = m;
            return &entry;
        }
    return nullptr;
}

}  // namespace

size_t ResourceBytesAt(const void* address) {
    const auto* p = static_cast<const uint8_t*>(address);
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    for (const auto& m : modules.loaded)
        for (const auto& entry : m->entries) {
            const uint8_t* begin = m->image + entry.offset;
            if (p >= begin && p < begin + entry.size)
                return static_cast<size_t>(begin + entry.size - p);
        }
    return 0;
}

}  // namespace ce::window

using namespace ce::window;

CE_EXPORT HMODULE LoadLibraryW(LPCWSTR file_name) {
    if (!file_name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = ce::devices::FindDriverLibrary(file_name);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Modules& modules = TheModules();
    // Held across the search, dlopen and the insertion, so two threads loading the same file
    // cannot create two modules for it.
    std::lock_guard guard(modules.mutex);
    for (const auto& m : modules.loaded)
        if (m->path == path) {
            ++m->references;
            return m.get();
        }
    auto m = std::make_unique<Module>();
    m->path = path;
    // RTLD_NOW brings unresolved symbols to light here instead of at a later call. RTLD_LOCAL
    // keeps the image symbols, named alike in different libraries, out of the global scope.
    m->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->library) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    const auto* image = static_cast<const uint8_t*>(dlsym(m->library, CE_RESOURCE_IMAGE_SYMBOL));
    const auto* size = static_cast<const size_t*>(dlsym(m->library, CE_RESOURCE_IMAGE_SIZE_SYMBOL));
    // A library without the two symbols still loads; it just has no entries to find.
    if (image && size) {
        std::string error;
        if (!ce::automation::ParseResourceImage(image, *size, &m->entries, &error)) {
            // Module has no destructor that closes the library, so it must be closed by hand
            // before the object is dropped.
            dlclose(m->library);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        m->image = image;
        m->image_size = *size;
    }
    m->references = 1;
    modules.loaded.push_back(std::move(m));
    return modules.loaded.back().get();
}

// Each successful LoadLibraryW needs its own call. The last one unloads the library, and with it
// go the resource handles and the pointers from LoadResource.
CE_EXPORT BOOL FreeLibrary(HMODULE module) {
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    auto it = std::find_if(modules.loaded.begin(), modules.loaded.end(),
                           [module](const auto& m) { return m.get() == module; });
    if (it == modules.loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--(*it)->references == 0) {
        // Closed before the erase, which destroys the Module holding the library handle.
        dlclose((*it)->library);
        modules.loaded.erase(it);
    }
    return TRUE;
}

CE_EXPORT HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    Module* m = FindModuleLocked(module);
    if (!m) {
        // A null module does not stand for the program itself here: it has no resources and gets
        // an error of its own.
        SetLastError(module ? ERROR_INVALID_HANDLE : ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const auto wanted_type = NameOf(type), wanted_name = NameOf(name);
    bool type_found = false;
    for (const auto& entry : m->entries) {
        if (!Same(entry.type, wanted_type)) continue;
        // Remembered so that the error can tell a missing type from a missing name. The first
        // entry that matches wins, whatever its language.
        type_found = true;
        if (Same(entry.name, wanted_name))
            return reinterpret_cast<HRSRC>(const_cast<ce::automation::ResourceEntry*>(&entry));
    }
    SetLastError(type_found ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

CE_EXPORT HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    Module* owner = nullptr;
    const auto* entry = EntryLocked(module, resource, &owner);
    if (!entry) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Points straight into the library's image: nothing is copied or needs freeing. The cast only
    // suits the return type, so treat the bytes as read-only.
    return const_cast<uint8_t*>(owner->image + entry->offset);
}

// LoadResource already returns the address of the data, so there is nothing left to do.
CE_EXPORT LPVOID LockResource(HGLOBAL loaded) {
    return loaded;
}

CE_EXPORT DWORD SizeofResource(HMODULE module, HRSRC resource) {
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    Module* owner = nullptr;
    const auto* entry = EntryLocked(module, resource, &owner);
    if (!entry) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(entry->size);
}

CE_EXPORT int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity) {
    if (!buffer || capacity < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Strings come in blocks of 16: block id / 16 + 1 holds string id, each as a length
    // word and that many characters.
    Modules& modules = TheModules();
    std::lock_guard guard(modules.mutex);
    Module* m = FindModuleLocked(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        if (capacity > 0) buffer[0] = 0;
        return 0;
    }
    // String 35 is in block 35 / 16 + 1 = 3, at index 35 & 15 = 3.
    const WORD block = static_cast<WORD>((id >> 4) + 1);
    for (const auto& entry : m->entries) {
        if (!entry.type.is_ordinal || entry.type.ordinal != 6 || !entry.name.is_ordinal ||
            entry.name.ordinal != block)
            continue;
        const uint8_t* data = m->image + entry.offset;
        size_t at = 0;
        for (UINT index = 0; index < 16; ++index) {
            WORD length = 0;
            // A block that ends too early only stops this inner loop; the search goes on with the
            // next entry.
            if (at + 2 > entry.size) break;
            std::memcpy(&length, data + at, 2);
            at += 2;
            if (at + size_t{length} * 2 > entry.size) break;
            if (index == (id & 15)) {
                // A length of zero marks an unused slot, so the string counts as not found in this
                // block.
                if (length == 0) break;
                // With a capacity of 0 the buffer is really a pointer variable, which receives the
                // address of the characters in the image. They have no terminating zero, so the
                // caller must go by the returned length.
                if (capacity == 0) {
                    const WCHAR* text = reinterpret_cast<const WCHAR*>(data + at);
                    std::memcpy(buffer, &text, sizeof text);
                    return length;
                }
                // Leaves room for the terminating zero: a string of 10 in a buffer of 4 is cut to
                // 3 characters, and 3 is returned.
                const int n = std::min<int>(length, capacity - 1);
                std::memcpy(buffer, data + at, static_cast<size_t>(n) * 2);
                buffer[n] = 0;
                return n;
            }
            // Strings have no fixed positions, so the ones before the wanted index must be stepped
            // over one by one.
            at += size_t{length} * 2;
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (capacity > 0) buffer[0] = 0;
    return 0;
}
