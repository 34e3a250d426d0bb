// Throughput of a stream read whole in 64 KiB requests through mmioRead,
// from an image in the page cache, as a ratio to reading the same bytes from
// the BIN file with read() in 64 KiB requests in the same run (the open and
// the close are timed apart: they are paid once a stream, not per byte). Then
// what each filter and the effect path cost, as the time of the filtered
// stream over the time of the unfiltered stream in the same rounds: the
// duplicate filter (it must read twice, nothing else may cost), the noise
// filter, both, and the SWAP effect. Every variant is read once per round,
// in an order that turns round by round. A variant's cost is the median over
// the rounds of its time over the unfiltered stream's time in the same round,
// so that what a busy machine does to a round weighs on both sides of its
// ratio (a ratio of two bests lets one lucky round of the unfiltered stream
// decide every cost); the range of those ratios is printed beside it.
// Throughputs are the best of kRounds. Then the memory one open stream costs: resident memory and memory
// objects of 64 streams held open at once, per stream. Exits 1 when a target
// is missed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os2/mmio.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

constexpr uint32_t kTrackSectors = 4500;  // one minute of audio, 10.6 MB
constexpr LONG kRequest = 64 * 1024;
constexpr int kRounds = 41;
constexpr int kOpenStreams = 64;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Best time of kRounds for reading the BIN's bytes whole.
double PlainRead(const std::string& bin, size_t bytes, std::vector<char>& buf, int rounds = kRounds)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        int fd = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        auto t0 = std::chrono::steady_clock::now();
        size_t total = 0;
        ssize_t n;
        while (total < bytes && (n = read(fd, buf.data(), kRequest)) > 0)
            total += (size_t)n;
        auto t1 = std::chrono::steady_clock::now();
        close(fd);
        if (total != bytes)
            return -1;
        best = std::min(best, Seconds(t0, t1));
    }
    return best;
}

// The drive requests a stream of kRequest-byte reads makes: whole sectors
// for what each request still needs, in chunks of at most 20 sectors, the
// rest of the last sector carried to the next request. As byte offset and
// length in the BIN.
std::vector<std::pair<size_t, size_t>> StreamChunks(size_t bytes)
{
    constexpr size_t kSector = fixtures::kSectorBytes, kMostSectors = 20;
    std::vector<std::pair<size_t, size_t>> chunks;
    size_t read = 0, carried = 0;
    while (read < bytes) {
        size_t got = std::min(carried, (size_t)kRequest);
        carried -= got;
        size_t sectors = ((size_t)kRequest - got + kSector - 1) / kSector;
        sectors = std::min(sectors, (bytes - read) / kSector);
        for (size_t done = 0; done < sectors;) {
            size_t n = std::min(kMostSectors, sectors - done);
            chunks.push_back({read, n * kSector});
            read += n * kSector;
            got += n * kSector;
            done += n;
        }
        if (got > (size_t)kRequest)
            carried += got - (size_t)kRequest;
    }
    return chunks;
}

// How PlainChunks reads each chunk: once; again with pread into a second
// buffer and compared; or compared with a read-only mapping of the BIN, as
// the drive's read-and-compare does for a raw image.
enum Again { kOnce, kPreadAgain, kCompareMapped };

// Best time of `rounds` for reading the stream's chunks from the BIN with
// pread, each once or also again as `again` says: what the duplicate filter
// cannot do without, with nothing of the stream around it. `image` is the
// BIN mapped (kCompareMapped), kept from call to call as the drive keeps its
// mapping.
double PlainChunks(const std::string& bin, const std::vector<std::pair<size_t, size_t>>& chunks,
                   Again again, const char* image = nullptr, int rounds = kRounds)
{
    std::vector<char> first(kRequest), second(kRequest);
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        int fd = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (again == kCompareMapped && !image))
            return -1;
        bool ok = true;
        size_t differ = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& [offset, length] : chunks) {
            ok = ok && pread(fd, first.data(), length, (off_t)offset) == (ssize_t)length;
            if (again == kPreadAgain) {
                ok = ok && pread(fd, second.data(), length, (off_t)offset) == (ssize_t)length;
                differ += memcmp(first.data(), second.data(), length) != 0;
            } else if (again == kCompareMapped) {
                differ += memcmp(first.data(), image + offset, length) != 0;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        close(fd);
        if (!ok || differ)
            return -1;
        best = std::min(best, Seconds(t0, t1));
    }
    return best;
}

struct StreamTimes {
    double read = 1e300;  // best time for reading the stream whole, open to end
    double open = 1e300;  // best time of mmioOpen plus mmioClose around it
};

// Best times of kRounds: reading the descriptor's stream whole once it is
// open (the throughput), and opening plus closing it (a cost paid once per
// stream, reported on its own).
StreamTimes StreamRead(const std::string& descriptor, size_t bytes, std::vector<char>& buf,
                       int rounds = kRounds)
{
    StreamTimes best;
    for (int r = 0; r < rounds; ++r) {
        std::string name = descriptor;
        MMIOINFO info;
        memset(&info, 0, sizeof info);
        auto t0 = std::chrono::steady_clock::now();
        HMMIO h = mmioOpen(name.data(), &info, MMIO_READ);
        if (!h)
            return StreamTimes{-1, -1};
        auto t1 = std::chrono::steady_clock::now();
        size_t total = 0;
        LONG n;
        while ((n = mmioRead(h, buf.data(), kRequest)) > 0)
            total += (size_t)n;
        auto t2 = std::chrono::steady_clock::now();
        mmioClose(h, 0);
        auto t3 = std::chrono::steady_clock::now();
        if (total != bytes)
            return StreamTimes{-1, -1};
        best.read = std::min(best.read, Seconds(t1, t2));
        best.open = std::min(best.open, Seconds(t0, t1) + Seconds(t2, t3));
    }
    return best;
}

long ResidentKiB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main()
{
    fixtures::TempDir dir;
    setenv("MMPM2_INI", AUDIGRAB_BUILD_DIR "/lib/mmpm2.ini", 0);
    setenv("USER_INI", dir.File("user.ini").c_str(), 1);
    fixtures::ImageLayout plan;
    plan.tracks.resize(1);
    plan.tracks[0].sectors = kTrackSectors;
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    fixtures::UseDrives(dir.path, {{'E', "image", image.cuePath}});
    const size_t bytes = (size_t)kTrackSectors * fixtures::kSectorBytes;

    struct Variant {
        const char* name;
        const char* keys;
        double plainTarget;  // least throughput against the plain read; 0: none
        double costTarget;   // most time against the unfiltered stream; 0: none
    } variants[] = {
        {"no filters", "", 0.50, 0},
        {"duplicate filter", "[DUPLICATEFILTER]\n1\n", 0.25, 1.3},
        {"noise filter", "[NOIZEFILTER]\n1\n", 0, 1.3},
        {"duplicate + noise filter", "[DUPLICATEFILTER]\n1\n[NOIZEFILTER]\n1\n", 0, 0},
        {"effect SWAP", "[EFFECTFOURCC]\nSWAP\n", 0, 1.5},
    };
    constexpr size_t kVariants = std::size(variants);
    std::vector<char> buf(kRequest);
    // warm the page cache and the drive's backend
    PlainRead(image.binPaths[0], bytes, buf);
    std::string plainDescriptor = dir.File("plain.CDA");
    fixtures::WriteText(plainDescriptor, "[TYPE]\nCDDA\n[TRACK]\n1\n");
    if (StreamRead(plainDescriptor, bytes, buf).read < 0) {
        fprintf(stderr, "the stream could not be read whole\n");
        return 1;
    }

    printf("track of %u sectors (%.1f MB), requests of %ld bytes, %d interleaved rounds "
           "(throughput: the best; cost: the median of the rounds' ratios)\n",
           kTrackSectors, bytes / 1e6, (long)kRequest, kRounds);
    std::string descriptors[kVariants];
    for (size_t v = 0; v < kVariants; ++v) {
        descriptors[v] = dir.File("v" + std::to_string(v) + ".CDA");
        fixtures::WriteText(descriptors[v], std::string("[TYPE]\nCDDA\n[TRACK]\n1\n") + variants[v].keys);
    }
    double plain = 1e300, chunksOnce = 1e300, chunksTwice = 1e300, chunksMapped = 1e300;
    const std::vector<std::pair<size_t, size_t>> chunks = StreamChunks(bytes);
    int binFd = open(image.binPaths[0].c_str(), O_RDONLY | O_CLOEXEC);
    void* binMap = binFd < 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ, MAP_SHARED, binFd, 0);
    if (binMap == MAP_FAILED) {
        fprintf(stderr, "the BIN cannot be mapped\n");
        return 1;
    }
    StreamTimes best[kVariants];
    std::vector<double> times[kVariants];
    for (int r = 0; r < kRounds; ++r) {
        double p = PlainRead(image.binPaths[0], bytes, buf, 1);
        double once = PlainChunks(image.binPaths[0], chunks, kOnce, nullptr, 1);
        double twice = PlainChunks(image.binPaths[0], chunks, kPreadAgain, nullptr, 1);
        double mapped = PlainChunks(image.binPaths[0], chunks, kCompareMapped, (const char*)binMap, 1);
        if (p < 0 || once < 0 || twice < 0 || mapped < 0) {
            fprintf(stderr, "plain read failed\n");
            return 1;
        }
        plain = std::min(plain, p);
        chunksOnce = std::min(chunksOnce, once);
        chunksTwice = std::min(chunksTwice, twice);
        chunksMapped = std::min(chunksMapped, mapped);
        for (size_t k = 0; k < kVariants; ++k) {
            const size_t v = (k + (size_t)r) % kVariants;
            StreamTimes t = StreamRead(descriptors[v], bytes, buf, 1);
            if (t.read < 0) {
                fprintf(stderr, "%s: read failed\n", variants[v].name);
                return 1;
            }
            best[v].read = std::min(best[v].read, t.read);
            best[v].open = std::min(best[v].open, t.open);
            times[v].push_back(t.read);
        }
    }
    int missed = 0;
    for (size_t v = 0; v < kVariants; ++v) {
        const Variant& var = variants[v];
        double ratio = plain / best[v].read;
        std::vector<double> costs;
        for (int r = 0; r < kRounds; ++r)
            costs.push_back(times[v][r] / times[0][r]);
        std::sort(costs.begin(), costs.end());
        double cost = costs[costs.size() / 2];
        printf("%-26s stream %7.0f MB/s  vs plain read %.2f", var.name, bytes / best[v].read / 1e6, ratio);
        if (var.plainTarget > 0) {
            bool met = ratio >= var.plainTarget;
            missed += !met;
            printf(" (target >= %.2f: %s)", var.plainTarget, met ? "met" : "NOT met");
        }
        if (v > 0) {
            printf("  cost %.2fx unfiltered (rounds %.2f-%.2f)", cost, costs.front(), costs.back());
            if (var.costTarget > 0) {
                bool met = cost <= var.costTarget;
                missed += !met;
                printf(" (target <= %.2f: %s)", var.costTarget, met ? "met" : "NOT met");
            }
        }
        printf("  open+close %.2f ms\n", best[v].open * 1e3);
    }
    printf("plain read of the BIN: %.0f MB/s\n", bytes / plain / 1e6);
    // The least the duplicate filter can cost: the unfiltered stream plus the
    // second read of every chunk and one comparison, nothing else; by pread
    // into a second buffer (what a copy costs), and by the comparison with a
    // mapping of the BIN that the drive makes for a raw image.
    printf("the stream's %zu chunks read from the BIN with pread twice and compared: %.2fx once; "
           "the least a duplicate filter can cost that way: %.2fx unfiltered\n",
           chunks.size(), chunksTwice / chunksOnce,
           (best[0].read + chunksTwice - chunksOnce) / best[0].read);
    printf("the stream's %zu chunks read with pread and compared with a mapping of the BIN: %.2fx once; "
           "the least a duplicate filter can cost: %.2fx unfiltered\n",
           chunks.size(), chunksMapped / chunksOnce,
           (best[0].read + chunksMapped - chunksOnce) / best[0].read);

    // memory of open streams, each read once so that it holds carried bytes
    std::vector<HMMIO> open;
    std::vector<MMIOINFO> infos(kOpenStreams);
    long rss0 = ResidentKiB();
    ULONG objects0 = PlatformMemoryObjectCount();
    ULONG handles0 = PlatformOpenDriveHandleCount();
    for (int i = 0; i < kOpenStreams; ++i) {
        std::string name = plainDescriptor;
        memset(&infos[i], 0, sizeof(MMIOINFO));
        HMMIO h = mmioOpen(name.data(), &infos[i], MMIO_READ);
        if (!h)
            break;
        mmioRead(h, buf.data(), 1000);
        open.push_back(h);
    }
    long rss1 = ResidentKiB();
    ULONG objects1 = PlatformMemoryObjectCount();
    ULONG handles1 = PlatformOpenDriveHandleCount();
    for (HMMIO h : open)
        mmioClose(h, 0);
    printf("one open stream: %.1f KiB resident, %.1f memory objects, %.1f drive handles "
           "(%zu streams held open)\n",
           (double)(rss1 - rss0) / (double)open.size(),
           (double)(objects1 - objects0) / (double)open.size(),
           (double)(handles1 - handles0) / (double)open.size(), open.size());
    printf("after closing them: %lu memory objects more than before\n",
           (unsigned long)(PlatformMemoryObjectCount() - objects0));
    munmap(binMap, bytes);
    close(binFd);
    return missed ? 1 : 0;
}
