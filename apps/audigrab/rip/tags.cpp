// WriteTags and ReadTags, answered by the module audigrab-taglib.so (TagLib),
// loaded on the first call: commands that never tag a file never load TagLib.
#include "tags.h"

#include <dlfcn.h>

#include <mutex>

#include "libs/lazylib.h"

namespace ag {

namespace {

constexpr const char* kModule = "audigrab-taglib.so";

using WriteFunction = bool (*)(const std::string&, RipFormat, const TagMap&, std::string*);
using ReadFunction = bool (*)(const std::string&, RipFormat, TagMap*, std::string*);

struct TagModule {
    WriteFunction write = nullptr;
    ReadFunction read = nullptr;
    std::string problem;  // why the module cannot be had, or empty
};

// Loaded once per process, on first use; thread-safe.
const TagModule& Module() {
    static const TagModule module = [] {
        TagModule m;
        void* handle = LoadToolModule(kModule, &m.problem);
        if (!handle) return m;
        m.write = reinterpret_cast<WriteFunction>(dlsym(handle, "AudigrabWriteTags"));
        m.read = reinterpret_cast<ReadFunction>(dlsym(handle, "AudigrabReadTags"));
        if (!m.write || !m.read) m.problem = std::string(kModule) + ": not the tool's tag module";
        return m;
    }();
    return module;
}

}  // namespace

bool WriteTags(const std::string& path, RipFormat format, const TagMap& tags, std::string* error) {
    if (format == RipFormat::kRaw) return true;
    const TagModule& m = Module();
    if (!m.write) {
        *error = path + ": cannot write the tags: " + m.problem;
        return false;
    }
    return m.write(path, format, tags, error);
}

bool ReadTags(const std::string& path, RipFormat format, TagMap* tags, std::string* error) {
    tags->clear();
    if (format == RipFormat::kRaw) return true;
    const TagModule& m = Module();
    if (!m.read) {
        *error = path + ": cannot read the tags: " + m.problem;
        return false;
    }
    return m.read(path, format, tags, error);
}

}  // namespace ag
