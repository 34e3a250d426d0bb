/*
 * Creates a uniquely named directory, lets a test place files in it by name, and deletes the whole
 * tree when the object goes out of scope.
 */
#include "tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ana-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make files read-only or unreadable; make them removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Errors go into ec and are ignored, since throwing from a destructor would end the
        // program.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::Path(const std::string& name) const { return path + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
    std::string p = Path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}
