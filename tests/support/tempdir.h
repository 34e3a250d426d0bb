// A temporary directory for one test, removed with everything in it.
#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H

#include <string>

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` inside the directory.
    std::string Path(const std::string& name) const;
    // Writes `bytes` (NUL bytes included) as file `name`; returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

    std::string path;
};

#endif
