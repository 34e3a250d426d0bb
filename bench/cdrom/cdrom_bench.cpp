// The cost of a 20-sector ReadLong on an image drive, as a ratio to reading
// the same bytes from the BIN file with pread in the same run. The image is
// opened and parsed once per process, so a request on an open record costs
// the packet checks, the handle lookup and the copy; a by-name request adds
// an open and a close of the drive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

constexpr ULONG kSectors = 20;
constexpr ULONG kBytes = kSectors * 2352;
constexpr ULONG kDiscSectors = 4000;
constexpr int kRounds = 7;
constexpr int kRequests = 2000;

template <typename F>
double BestNsPerRequest(F&& request) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            if (!request(static_cast<ULONG>(i * kSectors % (kDiscSectors - kSectors)))) return -1;
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kRequests);
    }
    return best;
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    fixtures::ImageLayout plan;
    plan.tracks.resize(2);
    plan.tracks[0].sectors = kDiscSectors / 2;
    plan.tracks[1].sectors = kDiscSectors / 2;
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    fixtures::UseDrives(dir.path, {{'E', "image", image.cuePath}});

    std::vector<uint8_t> buf(kBytes);
    int fd = open(image.binPaths[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    CdDevice dev = {};
    if (OpenDrive("E:", &dev) != 0) {
        fprintf(stderr, "OpenDrive failed\n");
        return 1;
    }
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);

    auto plain = [&](ULONG offset) {
        return pread(fd, buf.data(), kBytes, static_cast<off_t>(offset) * 2352) == static_cast<ssize_t>(kBytes);
    };
    auto onRecord = [&](ULONG offset) {
        return ReadLong(&dev, 1, SectorToMsf(150 + offset), kSectors, buf.data(), kBytes) == 0;
    };
    auto named = [&](ULONG offset) {
        return ReadLong(&byName, 1, SectorToMsf(150 + offset), kSectors, buf.data(), kBytes) == 0;
    };
    // Warm the page cache and the driver before measuring.
    BestNsPerRequest(plain);
    double base = BestNsPerRequest(plain);
    double onHandle = BestNsPerRequest(onRecord);
    double onName = BestNsPerRequest(named);
    CloseDrive(&dev);
    close(fd);
    if (base <= 0 || onHandle <= 0 || onName <= 0) {
        fprintf(stderr, "a request failed\n");
        return 1;
    }
    printf("20-sector read, best of %d rounds of %d requests\n", kRounds, kRequests);
    printf("  pread of the BIN file    %9.0f ns  1.00\n", base);
    printf("  ReadLong, open record    %9.0f ns  %.2f\n", onHandle, onHandle / base);
    printf("  ReadLong, by name        %9.0f ns  %.2f\n", onName, onName / base);
    return 0;
}
