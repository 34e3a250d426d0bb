// Sector sources (sources.h): raw sample files through pread, decoded audio
// files through libsndfile, and the lookup of the files an image names.
#include "sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace cdromdrv {
namespace {

constexpr uint32_t kStereoFrameBytes = 4;
constexpr int kCdRate = 44100;
constexpr int kCdChannels = 2;
// Frames decoded per libsndfile call: a bounded scratch buffer whatever the request.
constexpr size_t kDecodeChunkFrames = 588 * 16;

// Opens a regular file for reading without blocking (a FIFO named by a
// hostile sheet must not hang the open); -1 and the reason otherwise.
int OpenRegular(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = ErrnoText(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = ErrnoText(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "a directory, not a file" : "a device or pipe, not a file";
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Turns n bytes of 16-bit samples round in place (big-endian to
// little-endian): a block of kSwapWords words at a time (a sector is 36
// blocks and a quarter), then a word, then two bytes at a time.
constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
constexpr size_t kSwapWords = 8;

uint64_t SwappedWord(uint64_t w) { return (w & kLowBytes) << 8 | ((w >> 8) & kLowBytes); }

void SwapSampleBytes(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + kSwapWords * sizeof(uint64_t) <= n; i += kSwapWords * sizeof(uint64_t)) {
        uint64_t w[kSwapWords];
        memcpy(w, p + i, sizeof w);
        for (uint64_t& x : w) x = SwappedWord(x);
        memcpy(p + i, w, sizeof w);
    }
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        w = SwappedWord(w);
        memcpy(p + i, &w, sizeof w);
    }
    for (; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

// How long a read of a raw file stands as proof that the file still holds
// those bytes, in memory: the duplicate filter compares a chunk a few
// microseconds after the stream read it. Anything slower (a preempted
// thread; a caller doing something else in between, such as shrinking the
// file, which takes far longer) compares through a read instead.
constexpr int64_t kReadProofNanoseconds = 20000;

int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The bytes of a raw file that the calling thread read last, whole: which
// source (by its number, never reused, so that a source freed and another
// made in its memory is never taken for it), which range of the file, and
// when the read ended. Initial-exec, as the test drive's request word and
// for the same reason: this module is dlopen'ed, and a dynamic TLS block
// ends a sanitized process.
struct ReadRecord {
    uint64_t source;
    uint64_t begin, end;
    int64_t at;
};

ReadRecord& LastRead() {
    static thread_local ReadRecord record __attribute__((tls_model("initial-exec"))) = {0, 0, 0, 0};
    return record;
}

uint64_t NewSourceNumber() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

struct RawSource : SectorSource {
    int fd = -1;
    bool bigEndian = false;
    uint64_t base = 0;
    uint64_t bytes = 0;
    FileStamp stamp;
    const uint64_t number = NewSourceNumber();
    // A read-only mapping of the file up to the source's end, made at the
    // first compare in place (streams without a duplicate filter never map) and kept
    // for the source's life: it is the page cache's own pages, shared by
    // every stream on the drive, and costs address space and page tables,
    // not a copy. Null when the file cannot be mapped. `mapped` is set, with
    // release, once the attempt is over: a compare looks at it alone (one
    // load, where std::call_once sets thread-locals up on every call).
    std::mutex mapMutex;
    std::atomic<bool> mapped{false};
    const uint8_t* map = nullptr;
    size_t mapBytes = 0;
    // Set by the first compare: from then on each read notes what it read for
    // the compare after it (until then reads pay nothing for it).
    std::atomic<bool> compared{false};

    ~RawSource() override {
        if (map) munmap(const_cast<uint8_t*>(map), mapBytes);
        if (fd >= 0) close(fd);
    }
    uint64_t Bytes() const override { return bytes; }
    const FileStamp& Stamp() const override { return stamp; }
    APIRET Read(uint64_t offset, size_t n, uint8_t* out) override {
        LastRead().source = 0;
        if (offset > bytes || n > bytes - offset) return ERROR_READ_FAULT;
        uint8_t* p = out;
        uint64_t at = base + offset;
        for (size_t left = n; left;) {
            ssize_t got = pread(fd, p, left, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return ERROR_READ_FAULT;  // an error, or the file shrank
            p += got;
            at += static_cast<uint64_t>(got);
            left -= static_cast<size_t>(got);
        }
        if (compared.load(std::memory_order_relaxed))
            LastRead() = ReadRecord{number, base + offset, base + offset + n, NowNanoseconds()};
        if (bigEndian) SwapSampleBytes(out, n);
        return NO_ERROR;
    }
    // The duplicate filter's repeated read of the bytes a stream has just
    // read: a comparison with the file's pages in place of a second copy out
    // of the kernel. A page of the mapping raises SIGBUS where the file no
    // longer reaches, or where its reading from the disk fails, so the
    // mapping is looked at only for bytes this thread has just read whole
    // (JustRead): the file reached that far a moment ago, and the pages are
    // in memory. Anything else, and byte-swapped files, compare through a
    // read, whose failures are return codes.
    APIRET Compare(uint64_t offset, size_t n, const uint8_t* expected, uint8_t* room, bool* same) override {
        if (offset > bytes || n > bytes - offset) return ERROR_READ_FAULT;
        const uint64_t at = base + offset;
        if (!compared.load(std::memory_order_relaxed)) compared.store(true, std::memory_order_relaxed);
        if (bigEndian || !JustRead(at, n)) return SectorSource::Compare(offset, n, expected, room, same);
        if (!mapped.load(std::memory_order_acquire)) Map();
        if (!map) return SectorSource::Compare(offset, n, expected, room, same);
        *same = memcmp(expected, map + at, n) == 0;
        return NO_ERROR;
    }

    // Maps the file, once: the first caller tries, the others wait for it.
    void Map() {
        std::lock_guard<std::mutex> lock(mapMutex);
        if (mapped.load(std::memory_order_relaxed)) return;
        uint64_t length = base + bytes;
        void* p = length == 0 || length > SIZE_MAX
                      ? MAP_FAILED
                      : mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            map = static_cast<const uint8_t*>(p);
            mapBytes = static_cast<size_t>(length);
        }
        mapped.store(true, std::memory_order_release);
    }

    // Whether this thread's last read was of this source, covered the file's
    // bytes [at, at + n) and ended within kReadProofNanoseconds; used once.
    // The file can still shrink between that read and the comparison (a
    // window of microseconds: the duplicate filter compares straight after
    // the stream's read). A stat before each comparison would narrow the
    // window, not close it, at a system call per chunk, which on a machine
    // with today's mitigations costs about what the comparison does.
    bool JustRead(uint64_t at, size_t n) const {
        ReadRecord& r = LastRead();
        bool just = r.source == number && r.begin <= at && at + n <= r.end &&
                    NowNanoseconds() - r.at <= kReadProofNanoseconds;
        r.source = 0;
        return just;
    }
};

struct DecodedSource : SectorSource {
    std::mutex mutex;
    SNDFILE* file = nullptr;
    uint64_t frames = 0;
    uint64_t position = 0;  // the decoder's frame; UINT64_MAX after a failed read
    std::vector<short> scratch;
    FileStamp stamp;

    ~DecodedSource() override {
        if (file) sf_close(file);
    }
    uint64_t Bytes() const override { return frames * kStereoFrameBytes; }
    const FileStamp& Stamp() const override { return stamp; }
    APIRET Read(uint64_t offset, size_t n, uint8_t* out) override {
        if (offset % kStereoFrameBytes || n % kStereoFrameBytes) return ERROR_READ_FAULT;
        uint64_t frame = offset / kStereoFrameBytes, count = n / kStereoFrameBytes;
        if (frame > frames || count > frames - frame) return ERROR_READ_FAULT;
        std::lock_guard<std::mutex> lock(mutex);
        if (position != frame) {
            if (sf_seek(file, static_cast<sf_count_t>(frame), SEEK_SET) != static_cast<sf_count_t>(frame)) {
                position = UINT64_MAX;
                return ERROR_READ_FAULT;
            }
            position = frame;
        }
        scratch.resize(kDecodeChunkFrames * kCdChannels);
        while (count) {
            sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(count, kDecodeChunkFrames));
            sf_count_t got = sf_readf_short(file, scratch.data(), want);
            if (got != want) {
                position = UINT64_MAX;  // the file shrank or cannot be decoded here
                return ERROR_READ_FAULT;
            }
            for (sf_count_t i = 0; i < got * kCdChannels; ++i) {
                uint16_t v = static_cast<uint16_t>(scratch[static_cast<size_t>(i)]);
                *out++ = static_cast<uint8_t>(v);
                *out++ = static_cast<uint8_t>(v >> 8);
            }
            position += static_cast<uint64_t>(got);
            count -= static_cast<uint64_t>(got);
        }
        return NO_ERROR;
    }
};

constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveExtensible = 0xFFFE;
constexpr int kMaxWaveChunks = 64;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Where the samples of a WAV file of CD audio (PCM, 16-bit little-endian
// stereo, 44 100 Hz) lie, so that they are read as a raw file is: the byte
// offset and length of its data chunk (cut to the file's size). False for
// any other file, which libsndfile then decodes.
bool FindCdWaveData(int fd, uint64_t fileSize, uint64_t* offset, uint64_t* length) {
    uint8_t head[12];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return false;
    uint64_t at = sizeof head;
    bool cdFormat = false;
    for (int i = 0; i < kMaxWaveChunks && at + 8 <= fileSize; ++i) {
        uint8_t chunk[8];
        if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof chunk)) return false;
        uint64_t size = Le32(chunk + 4), body = at + sizeof chunk;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof fmt));
            if (want < 16 || pread(fd, fmt, want, static_cast<off_t>(body)) != static_cast<ssize_t>(want)) return false;
            uint16_t tag = Le16(fmt);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID's first two bytes name PCM.
            if (tag == kWaveExtensible && want >= 26) tag = Le16(fmt + 24);
            cdFormat = tag == kWavePcm && Le16(fmt + 2) == kCdChannels && Le32(fmt + 4) == kCdRate &&
                       Le16(fmt + 12) == kCdChannels * 2 && Le16(fmt + 14) == 16;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!cdFormat) return false;
            *offset = body;
            *length = std::min<uint64_t>(size, fileSize - std::min(fileSize, body));
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

// The sample width of a libsndfile format in words, for a refusal.
std::string Width(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    }
    return "compressed";
}

// Lossy formats have no sample width of their own: decoded to 16 bits, they
// are taken like 16-bit audio.
bool IsCdWidth(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

// The one entry of `dir` ("" or ending in "/") named `name` in another case
// (ASCII letters), or "" when none or several match.
std::string MatchIgnoringCase(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::string();
    std::string found;
    int matches = 0;
    while (struct dirent* e = readdir(d)) {
        if (SameIgnoringCase(name, e->d_name)) {
            found = e->d_name;
            ++matches;
        }
    }
    closedir(d);
    return matches == 1 ? dir + found : std::string();
}

// The path found for `path`: itself, else its last component in its folder in
// another case; "" when neither.
std::string Find(const std::string& path) {
    if (Exists(path)) return path;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::string();
    return MatchIgnoringCase(dir, last);
}

}  // namespace

namespace {

FileStamp FromStat(const std::string& path, bool ok, const struct stat& st) {
    FileStamp s;
    s.path = path;
    if (ok) {
        s.ok = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
    }
    return s;
}

}  // namespace

FileStamp FileStamp::Of(const std::string& path) {
    struct stat st;
    bool ok = stat(path.c_str(), &st) == 0;
    return FromStat(path, ok, st);
}

FileStamp FileStamp::OfFd(int fd, const std::string& path) {
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    return FromStat(path, ok, st);
}

bool FileStamp::operator==(const FileStamp& o) const {
    return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
}

APIRET SectorSource::Compare(uint64_t offset, size_t n, const uint8_t* expected, uint8_t* room, bool* same) {
    APIRET rc = Read(offset, n, room);
    if (rc) return rc;
    *same = memcmp(expected, room, n) == 0;
    return NO_ERROR;
}

std::shared_ptr<SectorSource> OpenRawSource(const std::string& path, bool bigEndian, uint64_t base,
                                            std::string* why) {
    int fd = OpenRegular(path, why);
    if (fd < 0) return nullptr;
    auto source = std::make_shared<RawSource>();
    source->fd = fd;
    source->bigEndian = bigEndian;
    source->base = base;
    source->stamp = FileStamp::OfFd(fd, path);
    uint64_t size = static_cast<uint64_t>(source->stamp.size);
    if (base > size) {
        *why = "offset " + std::to_string(base) + " lies past the file's end (" + std::to_string(size) + " bytes)";
        return nullptr;
    }
    source->bytes = (size - base) / kStereoFrameBytes * kStereoFrameBytes;
    return source;
}

std::shared_ptr<SectorSource> OpenDecodedSource(const std::string& path, std::string* why) {
    int fd = OpenRegular(path, why);
    if (fd < 0) return nullptr;
    FileStamp stamp = FileStamp::OfFd(fd, path);
    uint64_t dataAt = 0, dataBytes = 0;
    if (FindCdWaveData(fd, static_cast<uint64_t>(stamp.size), &dataAt, &dataBytes)) {
        // A WAV file of CD audio costs what a raw file does.
        auto raw = std::make_shared<RawSource>();
        raw->fd = fd;
        raw->base = dataAt;
        raw->bytes = dataBytes / kStereoFrameBytes * kStereoFrameBytes;
        raw->stamp = stamp;
        return raw;
    }
    SF_INFO info = {};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!file) {
        *why = std::string("not an audio file libsndfile reads (") + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    if (info.channels != kCdChannels || info.samplerate != kCdRate || !IsCdWidth(info.format) || info.frames < 0) {
        *why = "not 16-bit stereo 44 100 Hz audio: " + Width(info.format) + ", " + std::to_string(info.channels) +
               (info.channels == 1 ? " channel, " : " channels, ") + std::to_string(info.samplerate) + " Hz";
        sf_close(file);
        return nullptr;
    }
    if (!info.seekable) {
        *why = "the audio file cannot be sought in";
        sf_close(file);
        return nullptr;
    }
    auto source = std::make_shared<DecodedSource>();
    source->file = file;
    source->frames = static_cast<uint64_t>(info.frames);
    source->stamp = stamp;
    return source;
}

std::string ResolveImageFile(const std::string& sheetDir, const std::string& name) {
    if (name.empty()) return sheetDir;
    std::string asWritten = name[0] == '/' ? name : sheetDir + name;
    std::string found = Find(asWritten);
    if (!found.empty()) return found;
    bool windows = name.find('\\') != std::string::npos ||
                   (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'));
    if (!windows) return asWritten;
    std::string slashed = name;
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    bool drive = slashed.size() >= 2 && slashed[1] == ':';
    if (!drive) {
        found = Find(slashed[0] == '/' ? slashed : sheetDir + slashed);
        if (!found.empty()) return found;
    }
    size_t cut = slashed.find_last_of("/:");
    std::string last = cut == std::string::npos ? slashed : slashed.substr(cut + 1);
    found = last.empty() ? std::string() : Find(sheetDir + last);
    return found.empty() ? asWritten : found;
}

}  // namespace cdromdrv
