// audigrab rip: a whole disc in one command. Every audio track (and the
// hidden track one audio) read in order through the IOProc's stream, checked
// by the vote, encoded and tagged on a pool of threads, with a cue sheet, a
// playlist and a log of what was read and how well.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ebur128.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "accuraterip.h"
#include "cli.h"
#include "cuesheet.h"
#include "libs/lazylib.h"
#include "pcmcrc.h"
#include "discinfo.h"
#include "flacsegment.h"
#include "names.h"
#include "profile.h"
#include "progress.h"
#include "ripjob.h"
#include "riplog.h"
#include "ripout.h"
#include "tags.h"
#include "trackfile.h"
#include "writers.h"

namespace ag {

namespace {

const char kHelp[] =
    "Usage: audigrab rip [OPTIONS] [DRIVE] [DIR]\n"
    "\n"
    "Rips every audio track of the disc in DRIVE (default: the drive the other\n"
    "commands use) into DIR (default: the current folder): one file per track,\n"
    "tagged, with a cue sheet, an M3U playlist and a log (rip.log) of the table\n"
    "of contents, the disc ids, and per track its CRCs, AccurateRip checksums\n"
    "and what the vote did. The hidden audio before track 1, when the disc has\n"
    "any, becomes track 00. A single argument is the drive when it ends in ':'\n"
    "(E:), else the folder.\n"
    "\n"
    "Options:\n"
    "  --format F          flac (default), wav, aiff, ogg (lossy) or raw\n"
    "  --compression N     FLAC level 0..8 (default 5)\n"
    "  --name TEMPLATE     file names (default \"%n - %t\"): %n number, %t title,\n"
    "                      %p performer, %a album, %A album performer, %% a %\n"
    "  --no-verify-reads   read every sector once (default: again, voting where reads differ)\n"
    "  --test              read each track twice (test and copy); CRCs must agree\n"
    "  --retries N         re-reads of a track whose reads disagree (default 2)\n"
    "  --offset N          the drive's read offset in samples (default 0)\n"
    "  --no-htoa           leave out the hidden audio before track 1\n"
    "  --title TEXT        the album's title (over the disc's own)\n"
    "  --artist TEXT       the album's performer (over the disc's own)\n"
    "  --tags FILE         KEY=VALUE lines for every file; KEY[N]=VALUE for track N\n"
    "  --accuraterip FILE  a database response (dBAR-....bin) to compare the rip with\n"
    "  --overwrite         redo tracks and replace files that are already there\n"
    "  -q, --quiet         no progress display\n"
    "\n"
    "The drive ripped becomes the remembered drive (VALMOR DRIVE-CDDA-DT), since\n"
    "the descriptors' streams open that one.\n"
    "\n"
    "Running rip again into the same folder keeps the tracks whose files still\n"
    "match the log. Exit status: 0 when every track was copied and its reads\n"
    "agreed, 1 otherwise (the log says which and why), 130 when interrupted.\n";

const std::vector<OptionDef> kOptions = {
    {"format", 0, true},      {"compression", 0, true}, {"name", 0, true},
    {"no-verify-reads", 0, false}, {"test", 0, false},  {"retries", 0, true},
    {"offset", 0, true},      {"no-htoa", 0, false},    {"title", 0, true},
    {"artist", 0, true},      {"tags", 0, true},        {"accuraterip", 0, true},
    {"overwrite", 0, false},  {"quiet", 'q', false},
};

constexpr const char* kLogName = "rip.log";
constexpr const char* kCueName = "rip.cue";
constexpr const char* kPlaylistName = "rip.m3u";
constexpr long kMaxRetries = 100;
constexpr long kMaxOffset = 5 * 588 * 75;  // five seconds of samples either way
constexpr uint32_t kReadBlock = kVoteChunk * 16;  // sectors per read of the rip
constexpr size_t kEncodeBlock = 1 << 20;          // bytes per step of an encoder
constexpr size_t kSegmentReadBytes = 1 << 18;     // bytes per step of a FLAC segment's encoder
// FLAC segments in memory at once (encoding, or encoded and waiting for the
// segment before them), per thread of the pool.
constexpr unsigned kSegmentsPerThread = 2;
constexpr int64_t kFramesPerSectorI = 588;

// Encoders: one per processor this process may run on.
unsigned EncoderThreads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Options {
    char letter = 0;
    std::string dir = ".";
    RipFormat format = RipFormat::kFlac;
    long level = 5;
    std::string pattern = "%n - %t";
    bool verify = true, test = false, htoa = true, overwrite = false, quiet = false;
    long retries = 2;
    long offset = 0;
    std::string title, artist, tagsFile, accurateRipFile;
    bool hasTitle = false, hasArtist = false;
};

bool NumberOption(const Args& args, const char* name, long lo, long hi, long* value) {
    if (!args.Has(name)) return true;
    long v = 0;
    if (!ParseInt(args.Get(name), &v) || v < lo || v > hi) {
        Usage("rip", "--%s needs a whole number from %ld to %ld, not '%s'", name, lo, hi,
              args.Get(name).c_str());
        return false;
    }
    *value = v;
    return true;
}

// Reads a --tags file: KEY=VALUE for every file, KEY[N]=VALUE for track N.
bool ReadTagsFile(const std::string& path, TagMap* disc, std::map<int, TagMap>* tracks,
                  std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? "" : line.substr(start, eq - start);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        int track = -1;
        size_t bracket = key.find('[');
        if (bracket != std::string::npos) {
            long n = -1;
            if (key.back() != ']' || !ParseInt(key.substr(bracket + 1, key.size() - bracket - 2), &n) ||
                n < 0 || n > 99)
                key.clear();
            else {
                track = static_cast<int>(n);
                key = key.substr(0, bracket);
            }
        }
        bool ok = !key.empty();
        for (char& c : key) {
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) ok = false;
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        if (!ok) {
            *error = path + ": line " + std::to_string(number) +
                     ": not KEY=VALUE or KEY[N]=VALUE (letters, digits, _ and - in KEY)";
            return false;
        }
        std::string value = line.substr(eq + 1);
        if (track < 0) (*disc)[key] = value;
        else (*tracks)[track][key] = value;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct TrackWork;

// FLAC segments waiting for a thread of the pool. A segment holds its slot
// from the moment it is handed to the pool until it is written into its file,
// so that at most `limit` segments' encodings are in memory at once, however
// long the tracks and however far the reader runs ahead (the PCM of the rest
// waits in the spool files). Slots go in the order segments are issued, so
// the segment every track's file waits for next always has one.
struct SegmentQueue {
    WorkerPool* pool = nullptr;
    unsigned limit = 1;
    std::mutex mutex;
    std::deque<std::pair<TrackWork*, uint32_t>> waiting;
    unsigned inFlight = 0;

    void Issue(TrackWork* w, uint32_t first, uint32_t end);
    void Settled();  // a segment is in its file (or dropped)

private:
    void Pump();  // with the mutex held
};

// The shared state of one rip.
struct Rip {
    Options opt;
    DiscInfo disc;
    std::vector<RipTrack> tracks;
    std::vector<AccurateRipEntry> accurateRip;
    bool accurateRipGiven = false;
    std::mutex mutex;             // guards the results the encoders write
    std::atomic<bool> stop{false};
    std::string fatal;            // why the rip stopped early ("" when it did not)
    bool interrupted = false;
    RipDisplay* display = nullptr;
    WorkerPool* pool = nullptr;
    SegmentQueue* segments = nullptr;
    std::string Path(const std::string& name) const { return opt.dir + "/" + name; }
};

// Spool of one track's PCM: an unnamed file in the rip folder (removed from
// the folder as soon as it is opened, so nothing is ever left behind).
int OpenSpool(const std::string& dir, std::string* error) {
    std::string tmpl = dir + "/.audigrab-spool.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = dir + ": cannot create a spool file: " + strerror(errno);
        return -1;
    }
    unlink(name.data());
    return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t length, std::string* error) {
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("cannot write the spool file: ") + strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads `length` bytes of the spool at `at`; false with `error`.
bool ReadSpoolAt(int spool, uint8_t* out, size_t length, uint64_t at, std::string* error) {
    for (size_t got = 0; got < length;) {
        ssize_t n = pread(spool, out + got, length - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? std::string("cannot read the spool file: ") + strerror(errno)
                           : std::string("the spool file ends early");
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// One attempt at a track's copy: its spool as the reader fills it, and the
// parts of its work, which start at once and follow the reader: the file's
// encoding (FLAC in segments on any threads of the pool, any other format in
// order on one), the sums (CRC, AccurateRip, peak and a FLAC file's MD5) and
// the loudness, each of the last two in read order on a thread of its own.
// The reader ends the attempt with Complete or Abandon (a retry, a read
// error, an interrupt); whichever part ends last then checks, tags and
// commits the file, or, abandoned, removes it.
struct TrackWork {
    TrackWork(Rip& r, RipTrack& track, int fd)
        : rip(r), t(track), spool(fd), flac(r.opt.format == RipFormat::kFlac),
          level(static_cast<int>(r.opt.level)), segmentBytes(FlacSegmentSamples(level) * 4),
          meter(track, false, true, flac), loudness(track, true, false) {}
    ~TrackWork() {
        close(spool);
        if (file) {
            std::string temp = file->tempPath();
            file.reset();  // removes the temporary file unless it was committed
            ForgetTemporaryFile(temp);
        }
    }

    // The reader's side.
    void Spooled(size_t bytes);
    void Complete();
    void Abandon();
    // Until the spool holds more than `at` bytes or the reader is done with
    // it: false when the attempt was abandoned, else the bytes there.
    bool WaitSpooled(uint64_t at, uint64_t* available);
    // A FLAC segment's encoding, written into the file in its turn.
    void Deposit(uint32_t index, bool ok, FlacSegment segment, std::string error);
    // The end of one of the four parts; the last one finishes the track (on
    // the pool when that is the reader, which is not held up by it) or,
    // abandoned, deletes the work.
    void PartDone(bool reader = false);

    Rip& rip;
    RipTrack& t;
    const int spool;
    const bool flac;
    const int level;
    const uint64_t segmentBytes;

    std::mutex mutex;  // guards what follows up to the parts' own results
    std::condition_variable grown;
    uint64_t spooled = 0;
    bool complete = false, abandoned = false;
    uint32_t issued = 0;        // FLAC segments handed to the queue
    struct Encoded {
        bool ok;
        FlacSegment segment;
        std::string error;
    };
    std::map<uint32_t, Encoded> encoded;  // segments waiting for their turn
    uint32_t written = 0;       // segments settled in order (in the file, or dropped)
    bool writing = false;       // a thread is writing segments into the file
    bool encodeEnded = false;
    std::atomic<bool> encodeFailed{false};  // the segments still to come are not worth encoding

    std::unique_ptr<TrackFile> file;
    std::string encodeError, measureError, loudnessError;  // each written by its own part only
    AudioMeter meter, loudness;
    std::atomic<int> pending{4};  // the reader, the encoding, the sums, the loudness
};

void FinishTrack(TrackWork* w);

void SegmentQueue::Issue(TrackWork* w, uint32_t first, uint32_t end) {
    if (first >= end) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (uint32_t i = first; i < end; ++i) waiting.emplace_back(w, i);
    Pump();
}

void SegmentQueue::Settled() {
    std::lock_guard<std::mutex> lock(mutex);
    --inFlight;
    Pump();
}

void EncodeSegment(TrackWork* w, uint32_t index);

void SegmentQueue::Pump() {
    while (inFlight < limit && !waiting.empty()) {
        auto [w, index] = waiting.front();
        waiting.pop_front();
        ++inFlight;
        pool->Submit([w = w, index = index] { EncodeSegment(w, index); });
    }
}

void TrackWork::Spooled(size_t bytes) {
    uint32_t first = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        spooled += bytes;
        // A segment goes once the spool holds more than it, so that the last
        // one, which may be short, goes only with Complete.
        if (flac && spooled > 0) {
            uint32_t ready = static_cast<uint32_t>((spooled - 1) / segmentBytes);
            first = issued;
            end = issued = std::max(issued, ready);
        }
    }
    grown.notify_all();
    rip.segments->Issue(this, first, end);
}

void TrackWork::Complete() {
    uint32_t first = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        complete = true;
        if (flac) {
            // At least one segment, so that a track of no samples still has its header.
            uint32_t total = static_cast<uint32_t>(std::max<uint64_t>(1, (spooled + segmentBytes - 1) / segmentBytes));
            first = issued;
            end = issued = total;
        }
    }
    grown.notify_all();
    rip.segments->Issue(this, first, end);
    PartDone(true);
}

void TrackWork::Abandon() {
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
        encodeFailed = true;
        if (flac && !writing && written == issued && !encodeEnded) idle = encodeEnded = true;
    }
    grown.notify_all();
    if (idle) PartDone();
    PartDone(true);
}

bool TrackWork::WaitSpooled(uint64_t at, uint64_t* available) {
    std::unique_lock<std::mutex> lock(mutex);
    grown.wait(lock, [&] { return spooled > at || complete || abandoned; });
    *available = spooled;
    return !abandoned;
}

void TrackWork::Deposit(uint32_t index, bool ok, FlacSegment segment, std::string error) {
    std::unique_lock<std::mutex> lock(mutex);
    encoded.emplace(index, Encoded{ok, std::move(segment), std::move(error)});
    if (writing) return;  // the thread writing takes it in its turn
    writing = true;
    for (auto next = encoded.find(written); next != encoded.end(); next = encoded.find(written)) {
        Encoded e = std::move(next->second);
        encoded.erase(next);
        const bool dropped = abandoned;
        lock.unlock();
        // The first failure is the track's; what follows it is not written.
        if (!dropped && encodeError.empty()) {
            if (!e.ok) {
                encodeError = e.error;
            } else {
                if (!file) {
                    file = TrackFile::Create(rip.Path(t.file), RipFormat::kFlac, t.Frames(), &encodeError);
                    // A forced end (a second signal) removes it too, while
                    // slots last; the clean-up before the next rip takes any other.
                    if (file) RegisterTemporaryFile(file->tempPath());
                }
                if (file) file->Append(e.segment, &encodeError);
            }
            if (!encodeError.empty()) encodeFailed = true;
        }
        e = Encoded();  // its memory goes before its slot does
        rip.segments->Settled();
        lock.lock();
        ++written;
    }
    writing = false;
    bool ended = (complete || abandoned) && written == issued && !encodeEnded;
    if (ended) encodeEnded = true;
    const bool kept = !abandoned;
    lock.unlock();
    if (!ended) return;
    // Every frame is in: the file goes to the disk while the sums and the
    // loudness may still run, leaving only the header to FinishTrack.
    if (kept && file && encodeError.empty()) file->Sync(&encodeError);
    PartDone();
}

void TrackWork::PartDone(bool reader) {
    if (--pending != 0) return;
    if (abandoned) delete this;
    else if (reader) rip.pool->Submit([this] { FinishTrack(this); });
    else FinishTrack(this);
}

// Reads one track off the disc with the offset applied: its CRC into `crc`
// when that is not null, its PCM into the spool of `work` when there is one.
// False with `error` on a read error.
bool ReadTrack(Rip& rip, DiscReader& reader, RipTrack& t, TrackWork* work, uint32_t* crc,
               VoteCounts* votes, std::string* error) {
    const int64_t offset = rip.opt.offset;
    const int64_t a = static_cast<int64_t>(t.firstSector) * kFramesPerSectorI + offset;
    const int64_t b = static_cast<int64_t>(t.endSector) * kFramesPerSectorI + offset;
    PcmCrc sum;
    std::vector<uint8_t> block(static_cast<size_t>(kReadBlock + 1) * kSectorBytes);
    int64_t frame = a;
    while (frame < b) {
        if (Interrupted() || rip.stop) {
            *error = Interrupted() ? "interrupted" : "stopped";
            return false;
        }
        int64_t sector = frame >= 0 ? frame / kFramesPerSectorI : (frame - kFramesPerSectorI + 1) / kFramesPerSectorI;
        int64_t skip = frame - sector * kFramesPerSectorI;  // frames into the first sector
        int64_t want = std::min<int64_t>(b - frame, static_cast<int64_t>(kReadBlock) * kFramesPerSectorI - skip);
        int64_t sectors = (skip + want + kFramesPerSectorI - 1) / kFramesPerSectorI;
        // Sectors before the disc's start are silence.
        int64_t lead = sector < 0 ? std::min<int64_t>(-sector, sectors) : 0;
        memset(block.data(), 0, static_cast<size_t>(lead) * kSectorBytes);
        if (sectors > lead &&
            !reader.Read(static_cast<uint32_t>(sector + lead), static_cast<uint32_t>(sectors - lead),
                         block.data() + lead * kSectorBytes, votes, error))
            return false;
        const uint8_t* pcm = block.data() + skip * 4;
        size_t bytes = static_cast<size_t>(want) * 4;
        if (crc) sum.Add(pcm, bytes);
        if (work) {
            if (!WriteAll(work->spool, pcm, bytes, error)) return false;
            work->Spooled(bytes);
        }
        frame += want;
        if (rip.display) rip.display->Advance(static_cast<uint64_t>(want));
    }
    if (crc) *crc = sum.value();
    return true;
}

// Reads the spool from its start in order as the reader fills it, handing
// each block to `use`; false with `error` on a read error, an interrupt or
// an abandoned attempt.
template <typename Use>
bool FollowSpool(TrackWork* w, std::string* error, Use use) {
    std::vector<uint8_t> buffer(kEncodeBlock);
    uint64_t at = 0;
    for (;;) {
        // Tracks already read are finished whatever stops the reader; only
        // an interrupt ends them.
        if (Interrupted()) {
            *error = "interrupted";
            return false;
        }
        uint64_t available = 0;
        if (!w->WaitSpooled(at, &available)) {
            *error = "abandoned";
            return false;
        }
        if (available == at) return true;  // complete, and all of it taken
        size_t n = static_cast<size_t>(std::min<uint64_t>(available - at, buffer.size()));
        if (!ReadSpoolAt(w->spool, buffer.data(), n, at, error)) return false;
        at += n;
        if (!use(buffer.data(), n, error)) return false;
    }
}

void FinishTrack(TrackWork* w) {
    Rip& rip = w->rip;
    RipTrack& t = w->t;
    AudioMeasures m = w->meter.Result();
    AudioMeasures loud = w->loudness.Result();
    m.loudness = loud.loudness;
    m.hasLoudness = loud.hasLoudness;
    std::string error = !w->encodeError.empty()  ? w->encodeError
                        : !w->measureError.empty() ? w->measureError
                                                   : w->loudnessError;
    bool ok = w->file && w->encodeError.empty() && w->measureError.empty() && w->loudnessError.empty();
    if (ok && w->flac) {
        uint8_t md5[kMd5Bytes];
        w->meter.Md5(md5);
        ok = w->file->Finish(&error, md5);
    }
    // The file gets exactly what was read, or nothing.
    if (ok && ((rip.opt.test && m.crc != t.copyCrc) || m.bytes != t.Frames() * 4)) {
        ok = false;
        error = "the audio given to the encoder is not the audio read";
    }
    if (ok) {
        TagMap tags = t.tags;
        if (m.hasLoudness) tags["REPLAYGAIN_TRACK_GAIN"] = GainText(m.loudness);
        tags["REPLAYGAIN_TRACK_PEAK"] = PeakText(m.peak);
        ok = WriteTags(w->file->tempPath(), rip.opt.format, tags, &error);
    }
    if (ok) ok = w->file->Commit(&error);
    {
        std::lock_guard<std::mutex> lock(rip.mutex);
        t.measured = m;
        if (!rip.opt.test) t.copyCrc = m.crc;
        if (ok) {
            t.state = RipTrack::kDone;
            t.loudness = w->loudness.TakeLoudness();
        } else {
            t.state = RipTrack::kFailed;
            t.error = error;
            t.status = "not written: " + error;
            if (rip.fatal.empty() && error != "interrupted") {
                rip.fatal = error;
                rip.stop = true;
            }
        }
    }
    if (rip.display) rip.display->State(t.number, ok ? "done" : "failed", ok ? &t : nullptr);
    delete w;  // removes the file unless it was committed
}

// Encodes FLAC segment `index` of the work's track from its spool (which
// holds it whole: segments are issued only then).
void EncodeSegment(TrackWork* w, uint32_t index) {
    Rip& rip = w->rip;
    FlacSegment segment;
    std::string error;
    bool ok = false;
    if (!w->encodeFailed && !Interrupted()) {
        if (index == 0 && rip.display) rip.display->State(w->t.number, "encoding");
        uint64_t begin = index * w->segmentBytes, end = 0;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            end = std::min(begin + w->segmentBytes, w->spooled);
        }
        FlacSegmentEncoder encoder;
        std::vector<uint8_t> pcm(static_cast<size_t>(std::min<uint64_t>(end - begin, kSegmentReadBytes)));
        ok = encoder.Start(w->level, w->segmentBytes / 4, index, w->t.Frames(), kFlacPadding, &error);
        for (uint64_t at = begin; ok && at < end && !w->encodeFailed && !Interrupted(); at += pcm.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, pcm.size()));
            ok = ReadSpoolAt(w->spool, pcm.data(), n, at, &error) && encoder.Add(pcm.data(), n, &error);
        }
        ok = ok && !w->encodeFailed && !Interrupted() && encoder.Finish(&segment, &error);
        if (!ok && !error.empty()) error = rip.Path(w->t.file) + ": " + error;
    }
    if (Interrupted()) error = "interrupted";  // as every part that an interrupt ends says
    w->Deposit(index, ok, std::move(segment), std::move(error));
}

// The encoding of a track in any format but FLAC: in order, as the reader
// fills the spool.
void EncodePart(TrackWork* w) {
    Rip& rip = w->rip;
    std::string error;
    if (rip.display) rip.display->State(w->t.number, "encoding");
    std::unique_ptr<TrackFile> file = TrackFile::Create(rip.Path(w->t.file), rip.opt.format, w->t.Frames(), &error);
    if (file) RegisterTemporaryFile(file->tempPath());
    bool ok = file != nullptr &&
              FollowSpool(w, &error, [&file](const uint8_t* pcm, size_t n, std::string* e) {
                  return file->Write(pcm, n, e);
              }) &&
              file->Finish(&error);
    if (!ok) w->encodeError = error;
    w->file = std::move(file);
    w->PartDone();
}

void MeasurePart(TrackWork* w, AudioMeter* meter, std::string* partError) {
    std::string error;
    bool ok = FollowSpool(w, &error, [meter](const uint8_t* pcm, size_t n, std::string*) {
        meter->Add(pcm, n);
        return true;
    });
    if (!ok) *partError = error;
    w->PartDone();
}

// Starts the work of an attempt at a track's copy: every part but the
// reader's waits on the pool for the spool to fill.
TrackWork* StartTrackWork(Rip& rip, RipTrack& t, int spool) {
    TrackWork* w = new TrackWork(rip, t, spool);
    if (!w->flac) rip.pool->Submit([w] { EncodePart(w); });
    rip.pool->Submit([w] { MeasurePart(w, &w->meter, &w->measureError); });
    rip.pool->Submit([w] { MeasurePart(w, &w->loudness, &w->loudnessError); });
    return w;
}

// A track kept from an earlier rip: its file decoded and measured again, so
// that the new log's numbers are those of the file. Runs on a worker thread.
struct DecodeSink {
    AudioMeter* meter;
};
void MeasureKept(Rip& rip, RipTrack& t, const LoggedTrack& logged) {
    AudioMeter meter(t, true);
    DecodeSink sink{&meter};
    std::string error;
    bool ok = DecodeTrackFile(
        rip.Path(t.file), rip.opt.format,
        [](const uint8_t* pcm, size_t length, void* user) { static_cast<DecodeSink*>(user)->meter->Add(pcm, length); },
        &sink, &error);
    AudioMeasures m = meter.Result();
    std::lock_guard<std::mutex> lock(rip.mutex);
    bool lossless = RipFormatIsLossless(rip.opt.format);
    if (ok && m.bytes == logged.bytes && (!lossless || m.crc == logged.copyCrc)) {
        t.state = RipTrack::kSkipped;
        t.measured = m;
        t.copyCrc = lossless ? m.crc : logged.copyCrc;
        if (!lossless) {
            t.measured.crc = logged.copyCrc;
            t.measured.arV1 = logged.arV1;
            t.measured.arV2 = logged.arV2;
        }
        t.status = logged.status;
        t.loudness = meter.TakeLoudness();
    }
}

}  // namespace

// --- the command ---------------------------------------------------------

namespace {

int Run(int argc, char** argv) {
    Args args;
    if (!ParseArgs("rip", argc, argv, 1, kOptions, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kRipCommand);
        return kExitOk;
    }
    Rip rip;
    Options& o = rip.opt;
    if (args.positional.size() > 2) return Usage("rip", "too many arguments");
    if (args.positional.size() == 2) {
        if (!ParseDriveName(args.positional[0], &o.letter))
            return Usage("rip", "'%s' is not a drive name such as E:", args.positional[0].c_str());
        o.dir = args.positional[1];
    } else if (args.positional.size() == 1) {
        const std::string& p = args.positional[0];
        if (p.size() == 2 && p[1] == ':') {
            if (!ParseDriveName(p, &o.letter))
                return Usage("rip", "'%s' is not a drive name such as E:", p.c_str());
        } else {
            o.dir = p;
        }
    }
    if (args.Has("format") && !ParseRipFormat(args.Get("format"), &o.format))
        return Usage("rip", "--format is flac, wav, aiff, ogg or raw, not '%s'", args.Get("format").c_str());
    if (!NumberOption(args, "compression", 0, 8, &o.level) ||
        !NumberOption(args, "retries", 0, kMaxRetries, &o.retries) ||
        !NumberOption(args, "offset", -kMaxOffset, kMaxOffset, &o.offset))
        return kExitUsage;
    if (args.Has("compression") && o.format != RipFormat::kFlac)
        return Usage("rip", "--compression is for --format flac");
    std::string error;
    if (args.Has("name")) o.pattern = args.Get("name");
    if (o.pattern.empty() || !CheckNameTemplate(o.pattern, &error))
        return Usage("rip", "%s", o.pattern.empty() ? "--name needs a template" : error.c_str());
    o.verify = !args.Has("no-verify-reads");
    o.test = args.Has("test");
    o.htoa = !args.Has("no-htoa");
    o.overwrite = args.Has("overwrite");
    o.quiet = args.Has("quiet");
    o.hasTitle = args.Has("title");
    o.title = args.Get("title");
    o.hasArtist = args.Has("artist");
    o.artist = args.Get("artist");
    TagMap fileDiscTags;
    std::map<int, TagMap> fileTrackTags;
    if (args.Has("tags") && !ReadTagsFile(args.Get("tags"), &fileDiscTags, &fileTrackTags, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    std::vector<uint8_t> dbar;
    if (args.Has("accuraterip")) {
        rip.accurateRipGiven = true;
        if (!ReadWholeFile(args.Get("accuraterip"), &dbar, &error) ||
            !ParseAccurateRipResponse(dbar.data(), dbar.size(), &rip.accurateRip, &error)) {
            if (error.find(args.Get("accuraterip")) != 0) error = args.Get("accuraterip") + ": " + error;
            Error("%s", error.c_str());
            return kExitFailure;
        }
    }
    if (!o.letter) o.letter = DefaultDrive();
    if (!o.letter) {
        Error("rip: no CD drive in the drive table");
        return kExitFailure;
    }

    // Loaded now, so that a library missing from the installation is named
    // before anything is read or written.
    if (!RequireLibrary(gEbur128, "rip") || !RequireLibrary(gNettle, "rip") ||
        !RequireLibrary(gZlib, "rip") ||
        (o.format == RipFormat::kFlac && !RequireLibrary(gFlac, "rip --format flac")) ||
        (o.format != RipFormat::kRaw && !RequireLibrary(gSndfile, "rip")))
        return kExitFailure;

    // The disc.
    if (!ReadDiscInfo(o.letter, &rip.disc, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    const DiscInfo& disc = rip.disc;
    std::vector<const DiscTrack*> audio = disc.AudioTracks();
    if (audio.empty()) {
        Error("%c: the disc has no audio tracks", o.letter);
        return kExitFailure;
    }
    if (rip.accurateRipGiven) {
        // Only entries of this very disc count.
        std::vector<AccurateRipEntry> mine;
        for (const AccurateRipEntry& e : rip.accurateRip)
            if (e.tracks == disc.ids.audioTracks && e.id1 == disc.ids.accurateRip1 &&
                e.id2 == disc.ids.accurateRip2 && Hex8(e.cddb) == disc.ids.cddb)
                mine.push_back(e);
        if (mine.empty()) {
            Error("%s: the response is for another disc (this disc is %s)", args.Get("accuraterip").c_str(),
                  disc.ids.AccurateRipId().c_str());
            return kExitFailure;
        }
        rip.accurateRip = mine;
    }

    // The album's texts: the disc's own, then the tags file, then the options.
    std::string album = disc.title, albumArtist = disc.performer;
    if (fileDiscTags.count("ALBUM")) album = fileDiscTags["ALBUM"];
    if (fileDiscTags.count("ALBUMARTIST")) albumArtist = fileDiscTags["ALBUMARTIST"];
    if (o.hasTitle) album = o.title;
    if (o.hasArtist) albumArtist = o.artist;

    // The plan: one file per audio track, track 00 for the hidden audio.
    const DiscTrack* firstAudio = audio.front();
    if (o.htoa && firstAudio->number == 1 && disc.htoaSectors > 0) {
        RipTrack t;
        t.number = 0;
        t.endSector = firstAudio->start;
        t.firstSector = t.endSector - disc.htoaSectors;
        t.arApplies = false;
        rip.tracks.push_back(t);
    }
    for (const DiscTrack* d : audio) {
        RipTrack t;
        t.number = d->number;
        t.firstSector = d->start;
        t.endSector = d->end;
        t.gapSectors = TrackGapSectors(*d, d == firstAudio);
        t.arFirst = d == firstAudio;
        t.arLast = d == audio.back();
        t.title = d->title;
        t.performer = d->performer;
        t.songwriter = d->songwriter;
        t.isrc = d->isrc;
        rip.tracks.push_back(t);
    }
    int trackTotal = static_cast<int>(audio.size());
    std::map<std::string, int> names;
    for (RipTrack& t : rip.tracks) {
        TagMap& extra = fileTrackTags[t.number];
        if (extra.count("TITLE")) t.title = extra["TITLE"];
        if (extra.count("ARTIST")) t.performer = extra["ARTIST"];
        NameFields f;
        f.number = t.number;
        f.title = t.title;
        f.performer = t.performer.empty() ? albumArtist : t.performer;
        f.album = album;
        f.albumPerformer = albumArtist;
        std::string base = TrackFileName(o.pattern, f);
        if (names.count(base)) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, " (%02d)", t.number);
            base += suffix;
        }
        names[base] = t.number;
        t.file = base + RipFormatExtension(o.format);
        // Tags: what is known, the tags file over it.
        TagMap& g = t.tags;
        if (t.number > 0) g["TRACKNUMBER"] = std::to_string(t.number);
        else g["TRACKNUMBER"] = "0";
        g["TRACKTOTAL"] = std::to_string(trackTotal);
        g["TITLE"] = t.title.empty() && t.number == 0 ? "Hidden track" : t.title;
        g["ARTIST"] = t.performer.empty() ? albumArtist : t.performer;
        g["COMPOSER"] = t.songwriter;
        g["ALBUM"] = album;
        g["ALBUMARTIST"] = albumArtist;
        g["ISRC"] = t.isrc;
        g["CATALOGNUMBER"] = disc.catalog;
        g["MUSICBRAINZ_DISCID"] = disc.ids.musicBrainz;
        g["CDDB_DISCID"] = disc.ids.cddb;
        for (const auto& [k, v] : fileDiscTags) g[k] = v;
        if (o.hasTitle) g["ALBUM"] = o.title;
        if (o.hasArtist) g["ALBUMARTIST"] = o.artist;
        for (const auto& [k, v] : extra) g[k] = v;
    }

    // The folder: what an earlier rip left, what would be overwritten.
    if (!MakeDirs(o.dir, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    RipLogContents previous;
    bool havePrevious = false;
    if (Exists(rip.Path(kLogName))) {
        std::vector<uint8_t> bytes;
        std::string why;
        havePrevious = ReadWholeFile(rip.Path(kLogName), &bytes, &why) &&
                       ParseRipLog(bytes.data(), bytes.size(), &previous, &why) && previous.digestMatches;
        if (!havePrevious && !o.overwrite) {
            Error("%s: exists and is not an unchanged rip log; --overwrite replaces it",
                  rip.Path(kLogName).c_str());
            return kExitFailure;
        }
    }
    for (const char* own : {kCueName, kPlaylistName}) {
        if (Exists(rip.Path(own)) && !havePrevious && !o.overwrite) {
            Error("%s: exists and no rip log says it is a rip's; --overwrite replaces it",
                  rip.Path(own).c_str());
            return kExitFailure;
        }
    }
    bool sameDisc = havePrevious && previous.accurateRipId == disc.ids.AccurateRipId() &&
                    previous.format == RipFormatName(o.format);
    {
        WorkerPool pool(EncoderThreads());
        for (RipTrack& t : rip.tracks) {
            if (!Exists(rip.Path(t.file)) || o.overwrite || !sameDisc) continue;
            for (const LoggedTrack& l : previous.tracks)
                if (l.number == t.number && l.file == t.file && l.status == "copy OK")
                    pool.Submit([&rip, &t, l] { MeasureKept(rip, t, l); });
        }
        pool.Wait();
    }
    for (const RipTrack& t : rip.tracks) {
        if (t.state != RipTrack::kSkipped && Exists(rip.Path(t.file)) && !o.overwrite) {
            Error("%s: exists and does not match the folder's rip log; --overwrite replaces it",
                  rip.Path(t.file).c_str());
            return kExitFailure;
        }
    }

    // The IOProc opens the drive the profile remembers, so the stream reads
    // the rip's own drive only once that is the one remembered (as naming a
    // drive to `descriptors` does); another drive's disc is never read.
    {
        const char name[3] = {o.letter, ':', '\0'};
        std::string remembered;
        char letter = 0;
        if (!(ProfileGet(kAppValmor, kKeyDrive, &remembered) && ParseDriveName(remembered, &letter) &&
              letter == o.letter) &&
            !ProfileSet(kAppValmor, kKeyDrive, name)) {
            Error("%s: cannot remember the drive in the profile %s, which the stream opens", name,
                  ProfilePath().c_str());
            return kExitFailure;
        }
    }

    // The descriptors the rip reads through, one per audio track.
    std::vector<AudioSegment> segments;
    if (!rip.tracks.empty() && rip.tracks[0].number == 0)
        segments.push_back({rip.tracks[0].firstSector, rip.tracks[0].endSector, ""});
    for (const DiscTrack* d : audio) {
        char name[32];
        snprintf(name, sizeof name, "TRACK%02d.CDA", d->number);
        std::string text = "[TYPE]\nAudio Disc Direct Sector Feed\n[TRACK]\n" + std::to_string(d->number) +
                           "\n[DIALOG]\n0\n";
        if (!WriteTextFile(rip.Path(name), text, &error)) {
            Error("%s", error.c_str());
            return kExitFailure;
        }
        segments.push_back({d->start, d->end, rip.Path(name)});
    }

    RemoveStaleTemporaryFiles(o.dir);
    printf("%s\n", disc.ids.musicBrainzUrl.c_str());
    fflush(stdout);
    InstallInterruptHandler();

    // Read in order; encode on the pool.
    uint64_t totalFrames = 0;
    for (const RipTrack& t : rip.tracks)
        if (t.state != RipTrack::kSkipped) totalFrames += t.Frames() * (o.test ? 2 : 1);
    RipDisplay display(totalFrames, !o.quiet && Progress::StderrIsTerminal());
    rip.display = &display;
    for (const RipTrack& t : rip.tracks)
        display.State(t.number, t.state == RipTrack::kSkipped ? "kept" : "waiting");
    {
        // The queue outlives the pool, whose threads use it to the end.
        SegmentQueue flacSegments;
        WorkerPool pool(EncoderThreads());
        flacSegments.pool = &pool;
        flacSegments.limit = kSegmentsPerThread * EncoderThreads();
        rip.pool = &pool;
        rip.segments = &flacSegments;
        DiscReader reader(o.letter, segments, o.verify);
        for (RipTrack& t : rip.tracks) {
            if (t.state == RipTrack::kSkipped) continue;
            if (rip.stop || Interrupted()) break;
            display.State(t.number, "reading");
            auto started = std::chrono::steady_clock::now();
            TrackWork* work = nullptr;
            bool ok = false;
            for (t.attempts = 1; t.attempts <= 1 + o.retries; ++t.attempts) {
                t.votes = VoteCounts();
                t.hasTestCrc = false;
                // A copy read again is not the one kept.
                if (work) work->Abandon();
                work = nullptr;
                uint32_t crc = 0;
                VoteCounts votes;
                ok = true;
                if (o.test) {
                    ok = ReadTrack(rip, reader, t, nullptr, &crc, &votes, &error);
                    t.hasTestCrc = ok;
                    t.testCrc = crc;
                }
                if (ok) {
                    int spool = OpenSpool(o.dir, &error);
                    ok = spool >= 0;
                    if (ok) work = StartTrackWork(rip, t, spool);
                    // The copy's CRC is the encoders' (of the spool they
                    // read) unless a test pass needs it here to compare.
                    ok = ok && ReadTrack(rip, reader, t, work, o.test ? &t.copyCrc : nullptr, &votes, &error);
                }
                t.votes = votes;
                if (!ok) break;
                bool agreed = !o.test || t.testCrc == t.copyCrc;
                if (agreed && votes.sectorsUndecided == 0) break;
                reader.Reset();
            }
            if (t.attempts > 1 + o.retries) t.attempts = 1 + static_cast<int>(o.retries);
            t.readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (!ok) {
                if (work) work->Abandon();
                t.state = RipTrack::kFailed;
                t.error = error;
                bool gone = Interrupted() || error == "interrupted";
                uint32_t status = 0;
                if (error == "stopped") {
                    t.state = RipTrack::kPending;
                    t.status = "";
                    break;
                }
                std::string fatal;
                if (gone) {
                    rip.interrupted = true;
                    t.status = "not written: interrupted";
                } else if (DriveStatus(o.letter, &status) != 0 ||
                           (status & (CD_STATUS_DOOR_OPEN | CD_STATUS_NO_DISC))) {
                    t.status = "not written: the disc was taken out (" + error + ")";
                    fatal = "the disc was taken out during track " + std::to_string(t.number);
                } else if (error.find("spool") != std::string::npos) {
                    t.status = "not written: " + error;
                    fatal = error;
                } else {
                    t.status = "not written: read error: " + error;
                }
                display.State(t.number, "failed");
                if (!fatal.empty()) {
                    std::lock_guard<std::mutex> lock(rip.mutex);  // the encoders set it too
                    if (rip.fatal.empty()) rip.fatal = fatal;
                }
                if (gone || !fatal.empty()) {
                    rip.stop = true;
                    break;
                }
                reader.Reset();
                continue;
            }
            if (t.votes.sectorsUndecided) {
                work->Abandon();
                t.state = RipTrack::kFailed;
                t.status = "not written: read errors the vote could not settle (" +
                           std::to_string(t.votes.sectorsUndecided) + " sectors)";
                display.State(t.number, "failed");
                continue;
            }
            t.status = t.hasTestCrc && t.testCrc != t.copyCrc ? "copy differs" : "copy OK";
            work->Complete();
        }
        pool.Wait();
        rip.pool = nullptr;
        rip.segments = nullptr;
    }
    if (Interrupted()) rip.interrupted = true;
    display.Finish();

    // The album's gain, once every track is there.
    bool complete = true;
    for (const RipTrack& t : rip.tracks)
        if (t.state != RipTrack::kDone && t.state != RipTrack::kSkipped) complete = false;
    std::string albumGain, albumPeak;
    {
        std::vector<ebur128_state*> states;
        uint16_t peak = 0;
        for (const RipTrack& t : rip.tracks) {
            if (t.loudness) states.push_back(t.loudness);
            peak = std::max(peak, t.measured.peak);
        }
        double lufs = 0;
        if (complete && !states.empty() &&
            ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) == EBUR128_SUCCESS &&
            lufs > -HUGE_VAL)
            albumGain = GainText(lufs);
        if (complete) albumPeak = PeakText(peak);
        for (RipTrack& t : rip.tracks)
            if (t.loudness) ebur128_destroy(&t.loudness);
    }
    if (complete && !albumPeak.empty()) {
        for (RipTrack& t : rip.tracks) {
            TagMap album{{"REPLAYGAIN_ALBUM_GAIN", albumGain}, {"REPLAYGAIN_ALBUM_PEAK", albumPeak}};
            if (!WriteTags(rip.Path(t.file), o.format, album, &error)) {
                t.status = "copy OK; " + error;
                complete = false;
            }
        }
    }

    // The outputs beside the files.
    RipSummary summary = Summarize(rip.tracks, rip.accurateRip, rip.accurateRipGiven);
    std::string logText = FormatRipLog(disc, rip.tracks, RipLogSettings{o.letter, o.offset, o.verify, o.test,
                                       static_cast<int>(o.retries), RipFormatName(o.format),
                                       static_cast<int>(o.level), o.pattern},
                                       rip.accurateRip, rip.accurateRipGiven, albumGain, albumPeak,
                                       rip.interrupted ? "interrupted" : rip.fatal);
    bool written = WriteTextFile(rip.Path(kLogName), SealLog(logText), &error);
    if (!written) Error("%s", error.c_str());
    if (complete && written) {
        written = WriteTextFile(rip.Path(kCueName), FormatRipCue(disc, rip.tracks, album, albumArtist,
                                RipFormatName(o.format)), &error) &&
                  WriteTextFile(rip.Path(kPlaylistName), FormatRipPlaylist(rip.tracks, albumArtist), &error);
        if (!written) Error("%s", error.c_str());
    }
    fprintf(stderr, "%s", summary.text.c_str());
    if (rip.interrupted) {
        Error("rip: interrupted; the tracks finished are kept, the log says which");
        return kExitInterrupted;
    }
    if (!rip.fatal.empty()) Error("rip: %s", rip.fatal.c_str());
    return written && summary.allGood && complete ? kExitOk : kExitFailure;
}

}  // namespace

const Command kRipCommand = {"rip", Run, "rip a whole disc: verified, tagged, with cue sheet and log", kHelp};

}  // namespace ag
