// The installed layout: libos2mmio, the IOProc modules and their registry in
// one folder, the registry naming the modules by relative paths. An
// installed libos2mmio must find the CDDA IOProc with no MMPM2_INI set and no
// registry in the user's configuration.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "os2/mmio.h"

namespace fs = std::filesystem;

namespace {

typedef PMMIOPROC (*InstallIOProcFn)(FOURCC, PMMIOPROC, ULONG);
typedef APIRET (*RegistryPathFn)(char*, ULONG);

TEST(Installed, FindsItsIOProcsWithoutAnyVariable) {
    const fs::path build = AUDIGRAB_BUILD_DIR;
    const fs::path prefix = build / "install-test";
    const fs::path libdir = prefix / AUDIGRAB_INSTALL_LIBDIR;
    fs::remove_all(prefix);
    std::string cmd = std::string("\"") + AUDIGRAB_CMAKE_COMMAND + "\" --install \"" + build.string() +
                      "\" --prefix \"" + prefix.string() + "\" > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

    const fs::path home = prefix / "home";
    fs::create_directories(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    unsetenv("MMPM2_INI");

    void* lib = dlopen((libdir / "libos2mmio.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto install = reinterpret_cast<InstallIOProcFn>(dlsym(lib, "mmioInstallIOProc"));
    auto registryPath = reinterpret_cast<RegistryPathFn>(dlsym(lib, "PlatformIOProcRegistryPath"));
    ASSERT_NE(install, nullptr);
    ASSERT_NE(registryPath, nullptr);

    char path[4096];
    ASSERT_EQ(registryPath(path, sizeof path), 0u);
    EXPECT_EQ(fs::path(path), fs::canonical(libdir) / "mmpm2.ini");

    PMMIOPROC cdda = install(mmioFOURCC('C', 'D', 'D', 'A'), nullptr, MMIO_FINDPROC);
    ASSERT_NE(cdda, nullptr);
    Dl_info dl{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(cdda), &dl), 0);
    EXPECT_EQ(fs::canonical(dl.dli_fname), fs::canonical(libdir / "audigrab.so"))
        << "the installed module, not the build's";
    char name[64] = {};
    EXPECT_EQ(cdda(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<LPARAM>(name), sizeof name), 29);
    EXPECT_STREQ(name, "Audio Disc Direct Sector Feed");
    fs::remove_all(prefix);
}

}  // namespace
