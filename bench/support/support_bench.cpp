// AllocBlock + FreeBlock against malloc + memset of the same size (the
// baseline), and against a fresh anonymous mapping per block (what a memory
// object costs without reuse). Each variant then writes the whole block once,
// as the read path does with the audio it receives.
//
// Keyed text: the lookup of the last key of a large document against a plain
// read of the same file, on ordinary text and on text made of "[" bytes (the
// worst case of the heading search).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/keyedtext.h"
#include "support/syscall.h"

namespace {

constexpr ULONG kSector = 2352;
constexpr ULONG kReadSectors = 20;
constexpr ULONG kSizes[] = {
    1024,                                  // a small record
    sizeof(KeyedText),                     // a document
    kReadSectors * kSector,                // one read of 20 sectors
    65536 + kReadSectors * kSector,        // the read path's block: 64 KiB + 20 sectors
    1u << 20,                              // a picture
};

void SizeArgs(benchmark::internal::Benchmark* b) {
    for (ULONG s : kSizes) b->Arg(s);
}

void BM_MallocMemset(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0)) + kBlockExtra;
    for (auto _ : state) {
        void* p = malloc(size);
        memset(p, 0, size);
        benchmark::DoNotOptimize(p);
        memset(p, 0x5A, size);
        benchmark::ClobberMemory();
        free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MallocMemset)->Apply(SizeArgs);

void BM_AllocBlock(benchmark::State& state) {
    ULONG size = static_cast<ULONG>(state.range(0));
    for (auto _ : state) {
        void* p = AllocBlock(size);
        benchmark::DoNotOptimize(p);
        memset(p, 0x5A, size + kBlockExtra);
        benchmark::ClobberMemory();
        FreeBlock(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(size + kBlockExtra));
}
BENCHMARK(BM_AllocBlock)->Apply(SizeArgs);

void BM_FreshMapping(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0)) + kBlockExtra;
    for (auto _ : state) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        benchmark::DoNotOptimize(p);
        memset(p, 0x5A, size);
        benchmark::ClobberMemory();
        munmap(p, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FreshMapping)->Apply(SizeArgs);

constexpr size_t kDocumentSize = 16u << 20;

std::string WriteDocument(bool brackets) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                       (brackets ? "/bench-keyed-brackets.txt" : "/bench-keyed-text.txt");
    std::string line = "[KEY] some value of an ordinary descriptor line\r\n";
    std::string body;
    body.reserve(kDocumentSize + 64);
    while (body.size() < kDocumentSize) body += brackets ? std::string(4096, '[') : line;
    body += "[LASTKEYINTHEDOCUMENT]\r\nfound\r\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t written = write(fd, body.data(), body.size());
    close(fd);
    return written == static_cast<ssize_t>(body.size()) ? path : std::string();
}

void BM_PlainRead(benchmark::State& state) {
    std::string path = WriteDocument(state.range(0) != 0);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        char* buffer = static_cast<char*>(calloc(1, kDocumentSize + 4096));
        ssize_t n = read(fd, buffer, kDocumentSize + 4096);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(memchr(buffer, 0, kDocumentSize + 4096));
        free(buffer);
        close(fd);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The file part of a lookup alone: size, open, block, read, release.
void BM_ReadWholeFile(benchmark::State& state) {
    std::string path = WriteDocument(state.range(0) != 0);
    for (auto _ : state) {
        char* text = ReadWholeFile(path.c_str());
        benchmark::DoNotOptimize(text);
        FreeBlock(text);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_ReadWholeFile)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_KeyLookup(benchmark::State& state) {
    std::string path = WriteDocument(state.range(0) != 0);
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    if (!doc) {
        state.SkipWithError("document not loaded");
        return;
    }
    for (auto _ : state) {
        const char* value = GetKeyText(doc, "LASTKEYINTHEDOCUMENT");
        benchmark::DoNotOptimize(value);
    }
    if (strcmp(doc->value, "found") != 0) state.SkipWithError("wrong value");
    FreeKeyedText(doc);
    unlink(path.c_str());
}
BENCHMARK(BM_KeyLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
