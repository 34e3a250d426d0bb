// The module audigrab-taglib.so: the tags of a rip's files through TagLib,
// loaded by tags.cpp when a command first reads or writes tags, so that
// only those commands load TagLib. Exports the two functions below, with
// the contracts of WriteTags and ReadTags in tags.h.
#include "tags.h"

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <memory>
#include <mutex>

namespace ag {

namespace {

// TagLib is not safe to use from two threads at once (its tables are shared
// between objects and copied on write without a lock), and the encoders tag
// their files in parallel: every use of it here holds this lock, which costs
// little beside the encoding.
std::mutex g_tagLib;

// The file opened by TagLib as its format, or null with `error` set when
// TagLib cannot read it. The caller holds g_tagLib.
std::unique_ptr<TagLib::File> OpenFile(const std::string& path, RipFormat format, std::string* error) {
    std::unique_ptr<TagLib::File> file;
    switch (format) {
        case RipFormat::kFlac: file = std::make_unique<TagLib::FLAC::File>(path.c_str()); break;
        case RipFormat::kWav: file = std::make_unique<TagLib::RIFF::WAV::File>(path.c_str()); break;
        case RipFormat::kAiff: file = std::make_unique<TagLib::RIFF::AIFF::File>(path.c_str()); break;
        case RipFormat::kOgg: file = std::make_unique<TagLib::Ogg::Vorbis::File>(path.c_str()); break;
        case RipFormat::kRaw: break;
    }
    if (!file || !file->isValid()) {
        *error = path + ": cannot open the file for its tags";
        return nullptr;
    }
    return file;
}

}  // namespace

}  // namespace ag

using ag::RipFormat;
using ag::TagMap;

extern "C" __attribute__((visibility("default"))) bool AudigrabWriteTags(const std::string& path,
                                                                        RipFormat format,
                                                                        const TagMap& tags,
                                                                        std::string* error) {
    if (format == RipFormat::kRaw) return true;
    std::lock_guard<std::mutex> lock(ag::g_tagLib);
    std::unique_ptr<TagLib::File> file = ag::OpenFile(path, format, error);
    if (!file) return false;
    TagLib::PropertyMap properties = file->properties();
    for (const auto& [key, value] : tags) {
        TagLib::String name(key, TagLib::String::UTF8);
        properties.erase(name);
        if (!value.empty()) properties.insert(name, TagLib::StringList(TagLib::String(value, TagLib::String::UTF8)));
    }
    TagLib::PropertyMap refused = file->setProperties(properties);
    if (!file->save()) {
        *error = path + ": cannot write the tags";
        return false;
    }
    if (!refused.isEmpty()) {
        *error = path + ": the format cannot hold the tags " + refused.toString().to8Bit(true);
        return false;
    }
    return true;
}

extern "C" __attribute__((visibility("default"))) bool AudigrabReadTags(const std::string& path,
                                                                       RipFormat format,
                                                                       TagMap* tags,
                                                                       std::string* error) {
    tags->clear();
    if (format == RipFormat::kRaw) return true;
    std::lock_guard<std::mutex> lock(ag::g_tagLib);
    std::unique_ptr<TagLib::File> file = ag::OpenFile(path, format, error);
    if (!file) return false;
    TagLib::PropertyMap properties = file->properties();
    for (const auto& [key, values] : properties)
        if (!values.isEmpty()) (*tags)[key.upper().to8Bit(true)] = values.front().to8Bit(true);
    return true;
}
