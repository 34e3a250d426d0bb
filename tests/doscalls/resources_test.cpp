// Resources compiled into the test program with os2_add_resource.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "os2/dos.h"
#include "os2/platform.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, the same as empty.bin would.
std::string SourceFile(const char* name) {
    std::ifstream in(std::string(AUDIGRAB_SOURCE_DIR) + "/tests/doscalls/data/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DosResource, ExactBytesAndSize) {
    // Module, type and id together make the key: the same empty.bin is found under three different
    // keys, one of them in module 7.
    const struct {
        HMODULE module;
        ULONG type, id;
        const char* file;
    } cases[] = {
        {0, 10, 1, "binary.bin"},
        {0, 10, 2, "empty.bin"},
        {0, 11, 1, "empty.bin"},
        {7, 10, 1, "empty.bin"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string expected = SourceFile(cases[i].file);
        // A value no resource has, so that an empty one passes only if the call really stores 0.
        ULONG size = 0xCCCCCCCCu;
        ASSERT_EQ(DosQueryResourceSize(cases[i].module, cases[i].type, cases[i].id, &size), 0u)
            << "case " << i;
        EXPECT_EQ(size, expected.size()) << "case " << i;
        void* p = nullptr;
        ASSERT_EQ(DosGetResource(cases[i].module, cases[i].type, cases[i].id, &p), 0u) << "case " << i;
        // An empty resource still has an address; only its size says that there is nothing to
        // read.
        ASSERT_NE(p, nullptr) << "case " << i;
        EXPECT_EQ(std::string(static_cast<const char*>(p), size), expected) << "case " << i;
        // Each get is paid back here. GetsAndFreesBalance counts on binary.bin having no gets left
        // open when it expects its third free to fail.
        EXPECT_EQ(DosFreeResource(p), 0u) << "case " << i;
    }
    // 770 bytes. This also catches a binary.bin that could not be read, which would otherwise be
    // compared as empty.
    EXPECT_EQ(SourceFile("binary.bin").size(), 3u * 256 + 2);  // the fixture itself
}

TEST(DosResource, Missing) {
    const struct {
        HMODULE module;
        // Keys that are near misses: {0, 10, 3} has a new id, {0, 12, 1} a new type, {1, 10, 1} a
        // new module. {7, 10, 2} exists in module 0 only, so a lookup must not fall back to
        // another module.
        ULONG type, id;
    } cases[] = {{0, 10, 3}, {0, 12, 1}, {1, 10, 1}, {7, 10, 2}, {0, 0, 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Markers: a failed call must leave the caller's variables untouched.
        void* p = reinterpret_cast<void*>(0x99);
        ULONG size = 0x99;
        EXPECT_EQ(DosGetResource(cases[i].module, cases[i].type, cases[i].id, &p),
                  static_cast<APIRET>(ERROR_FILE_NOT_FOUND)) << "case " << i;
        EXPECT_EQ(p, reinterpret_cast<void*>(0x99)) << "case " << i;
        EXPECT_EQ(DosQueryResourceSize(cases[i].module, cases[i].type, cases[i].id, &size),
                  static_cast<APIRET>(ERROR_FILE_NOT_FOUND)) << "case " << i;
        EXPECT_EQ(size, 0x99u) << "case " << i;
    }
    // The resource exists, so only the null result pointer can be the reason for the refusal.
    EXPECT_EQ(DosGetResource(0, 10, 1, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DosQueryResourceSize(0, 10, 1, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

// Every get needs its free; a free beyond the gets, or of another address, is refused.
TEST(DosResource, GetsAndFreesBalance) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(DosGetResource(0, 10, 1, &a), 0u);
    ASSERT_EQ(DosGetResource(0, 10, 1, &b), 0u);
    EXPECT_EQ(a, b);
    // Only the exact start address counts, and the refused free must not use up one of the two
    // gets.
    EXPECT_EQ(DosFreeResource(static_cast<char*>(a) + 1), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeResource(a), 0u);
    EXPECT_EQ(DosFreeResource(a), 0u);
    EXPECT_EQ(DosFreeResource(a), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeResource(nullptr), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
}

TEST(DosResource, RegisteredAtRunTime) {
    static const char data[] = "abc";
    PlatformRegisterResource(3, 20, 30, data, 3);
    ULONG size = 0;
    ASSERT_EQ(DosQueryResourceSize(3, 20, 30, &size), 0u);
    EXPECT_EQ(size, 3u);
    void* p = nullptr;
    ASSERT_EQ(DosGetResource(3, 20, 30, &p), 0u);
    // The address handed out is the registered one and no copy, so registered data must outlive
    // its use; here it is static.
    EXPECT_EQ(p, static_cast<const void*>(data));
    EXPECT_EQ(DosFreeResource(p), 0u);
    PlatformRegisterResource(3, 20, 31, nullptr, 3);  // nothing to register
    EXPECT_EQ(DosQueryResourceSize(3, 20, 31, &size), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
