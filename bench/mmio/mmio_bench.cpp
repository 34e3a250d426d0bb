// What MMIO costs on top of the bytes it moves. Each pair reads the same
// bytes the same way, once through MMIO and once without it (the baseline):
//   MemcpyBaseline / MmioReadMemory: a 4 MiB memory block, read in requests
//     of 4 bytes (the per-call cost), one sector, and 20 sectors;
//   DosReadBaseline / MmioReadDos: a 4 MiB file, the same requests;
//   CopyBaseline / EffectChunk: one chunk written into a memory file and
//     the file rewound (mmioGetInfo, mmioSetInfo, mmioSeek to 0), as the
//     effect chain does per chunk, against copying the chunk once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os2/dos.h"
#include "os2/mmio.h"

namespace {

constexpr LONG kFileBytes = 4 << 20;
constexpr LONG kSector = 2352;
constexpr LONG kChunk = 20 * kSector;

void RequestArgs(benchmark::internal::Benchmark* b) {
    b->Arg(4)->Arg(kSector)->Arg(kChunk);
}

std::vector<char>& Block() {
    static std::vector<char> block = [] {
        std::vector<char> b(kFileBytes);
        for (LONG i = 0; i < kFileBytes; ++i) b[i] = static_cast<char>(i * 13);
        return b;
    }();
    return block;
}

const std::string& FilePath() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/mmio-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        (void)!write(fd, Block().data(), Block().size());
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    LONG n = static_cast<LONG>(state.range(0));
    std::vector<char> out(n);
    LONG pos = 0;
    for (auto _ : state) {
        if (pos + n > kFileBytes) pos = 0;
        memcpy(out.data(), Block().data() + pos, n);
        pos += n;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_MemcpyBaseline)->Apply(RequestArgs);

void BM_MmioReadMemory(benchmark::State& state) {
    LONG n = static_cast<LONG>(state.range(0));
    std::vector<char> out(n);
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = Block().data();
    info.cchBuffer = kFileBytes;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    LONG pos = 0;
    for (auto _ : state) {
        if (pos + n > kFileBytes) {
            mmioSeek(h, 0, SEEK_SET);
            pos = 0;
        }
        pos += mmioRead(h, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    mmioClose(h, 0);
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_MmioReadMemory)->Apply(RequestArgs);

void BM_DosReadBaseline(benchmark::State& state) {
    LONG n = static_cast<LONG>(state.range(0));
    std::vector<char> out(n);
    HFILE hf = 0;
    ULONG action = 0, got = 0, at = 0;
    DosOpen(FilePath().c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
            OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
    LONG pos = 0;
    for (auto _ : state) {
        if (pos + n > kFileBytes) {
            DosSetFilePtr(hf, 0, FILE_BEGIN, &at);
            pos = 0;
        }
        DosRead(hf, out.data(), n, &got);
        pos += static_cast<LONG>(got);
        benchmark::DoNotOptimize(out.data());
    }
    DosClose(hf);
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_DosReadBaseline)->Apply(RequestArgs);

void BM_MmioReadDos(benchmark::State& state) {
    LONG n = static_cast<LONG>(state.range(0));
    std::vector<char> out(n);
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    HMMIO h = mmioOpen(const_cast<char*>(FilePath().c_str()), &info, MMIO_READ);
    LONG pos = 0;
    for (auto _ : state) {
        if (pos + n > kFileBytes) {
            mmioSeek(h, 0, SEEK_SET);
            pos = 0;
        }
        pos += mmioRead(h, out.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    mmioClose(h, 0);
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_MmioReadDos)->Apply(RequestArgs);

void BM_CopyBaseline(benchmark::State& state) {
    std::vector<char> block(0xA0000);
    for (auto _ : state) {
        memcpy(block.data(), Block().data(), kChunk);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_CopyBaseline);

void BM_EffectChunk(benchmark::State& state) {
    std::vector<char> block(0xA0000);
    MMIOINFO io{};
    io.fccIOProc = FOURCC_MEM;
    io.pchBuffer = block.data();
    io.cchBuffer = static_cast<LONG>(block.size());
    HMMIO h = mmioOpen(nullptr, &io, MMIO_CREATE | MMIO_WRITE | MMIO_NOIDENTIFY);
    for (auto _ : state) {
        mmioWrite(h, Block().data(), kChunk);
        MMIOINFO info;
        mmioGetInfo(h, &info, 0);
        mmioSetInfo(h, &info, 0);
        mmioSeek(h, 0, SEEK_SET);
        benchmark::ClobberMemory();
    }
    mmioClose(h, 0);
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_EffectChunk);

}  // namespace

BENCHMARK_MAIN();
