// The work of one output file of a rip, shared by the reader (the rip's main
// thread) and the pool of encoding threads: its place on the disc, its
// metadata, and what was measured of the audio that went into it.
#ifndef APPS_AUDIGRAB_RIP_RIPJOB_H
#define APPS_AUDIGRAB_RIP_RIPJOB_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discreader.h"
#include "tags.h"
#include "trackfile.h"

#include <ebur128.h>

namespace ag {

// What was measured of a track's PCM, in one pass over it.
struct AudioMeasures {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    uint32_t arV1 = 0, arV2 = 0;
    uint16_t peak = 0;        // highest absolute sample (32768 for -32768)
    double loudness = 0;      // LUFS, integrated
    bool hasLoudness = false;
};

struct RipTrack {
    int number = 0;                 // 0: the hidden track one audio
    uint32_t firstSector = 0;       // the track's sectors on the disc, [first, end)
    uint32_t endSector = 0;
    uint32_t gapSectors = 0;        // its pregap (INDEX 00 to INDEX 01)
    bool arFirst = false, arLast = false, arApplies = true;
    std::string title, performer, songwriter, isrc;
    std::string file;               // name in the rip folder
    TagMap tags;

    // Results.
    enum State { kPending, kSkipped, kDone, kFailed } state = kPending;
    std::string status;             // "copy OK", "copy differs" ...
    bool hasTestCrc = false;
    uint32_t testCrc = 0;
    uint32_t copyCrc = 0;           // of the PCM the reader handed over
    AudioMeasures measured;         // of the audio that went into the file
    VoteCounts votes;
    double readSeconds = 0;
    int attempts = 0;
    ebur128_state* loudness = nullptr;  // kept for the album's gain
    std::string error;

    uint64_t Frames() const { return static_cast<uint64_t>(endSector - firstSector) * 588; }
};

// Measures PCM as it passes: CRC-32, AccurateRip sums, peak, loudness.
class AudioMeter {
public:
    // `sums`: CRC, AccurateRip and peak; `md5`: the MD5 a FLAC file's
    // STREAMINFO holds; `loudness`: the loudness state (the costliest part,
    // so a rip runs it on a thread of its own).
    AudioMeter(const RipTrack& track, bool loudness, bool sums = true, bool md5 = false);
    ~AudioMeter();
    AudioMeter(const AudioMeter&) = delete;
    AudioMeter& operator=(const AudioMeter&) = delete;
    void Add(const uint8_t* pcm, size_t length);
    AudioMeasures Result() const;
    // The MD5 of the bytes so far (with `md5` on).
    void Md5(uint8_t digest[16]) const;
    // Hands the loudness state over (for the album's gain); null without one.
    ebur128_state* TakeLoudness();

private:
    struct Impl;
    Impl* impl_;
};

// A fixed pool of threads running queued jobs. Submit never blocks; the
// queue holds only small records (the audio waits in spool files).
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();  // waits for every job
    void Submit(std::function<void()> job);
    void Wait();    // until the queue is empty and every job has ended

private:
    void Loop();
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> queue_;
    unsigned busy_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The ReplayGain 2.0 gain for a loudness (-18 LUFS reference), "-3.21 dB".
std::string GainText(double loudness);
// A peak as ReplayGain writes it, "0.987654".
std::string PeakText(uint16_t peak);

}  // namespace ag

#endif
