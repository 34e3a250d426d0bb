#include "ripjob.h"

#include <ebur128.h>
#include <nettle/md5.h>

#include <cmath>
#include <cstdio>

#include "accuraterip.h"
#include "pcmcrc.h"

namespace ag {

namespace {
constexpr double kReferenceLoudness = -18.0;  // ReplayGain 2.0, in LUFS
constexpr double kFullScale = 32768.0;
}  // namespace

struct AudioMeter::Impl {
    Impl(const RipTrack& t, bool loud, bool s, bool m) : ar(t.Frames(), t.arFirst, t.arLast), sums(s), md5(m) {
        // The histogram keeps the state's size fixed whatever the length.
        if (loud) state = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
        md5_init(&md5State);
    }
    PcmCrc crc;
    AccurateRipSum ar;
    uint16_t peak = 0;
    bool sums, md5;
    md5_ctx md5State;
    ebur128_state* state = nullptr;
};

AudioMeter::AudioMeter(const RipTrack& track, bool loudness, bool sums, bool md5)
    : impl_(new Impl(track, loudness, sums, md5)) {}

AudioMeter::~AudioMeter() {
    if (impl_->state) ebur128_destroy(&impl_->state);
    delete impl_;
}

void AudioMeter::Add(const uint8_t* pcm, size_t length) {
    if (impl_->state)
        ebur128_add_frames_short(impl_->state, reinterpret_cast<const short*>(pcm), length / 4);
    if (impl_->md5) md5_update(&impl_->md5State, length, pcm);
    if (!impl_->sums) return;
    impl_->crc.Add(pcm, length);
    impl_->ar.Add(pcm, length);
    const size_t samples = length / 2;
    uint16_t peak = impl_->peak;
    for (size_t i = 0; i < samples; ++i) {
        int v = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        uint16_t m = static_cast<uint16_t>(v < 0 ? -v : v);
        if (m > peak) peak = m;
    }
    impl_->peak = peak;
}

AudioMeasures AudioMeter::Result() const {
    AudioMeasures m;
    m.bytes = impl_->crc.bytes();
    m.crc = impl_->crc.value();
    m.arV1 = impl_->ar.v1();
    m.arV2 = impl_->ar.v2();
    m.peak = impl_->peak;
    double lufs = 0;
    if (impl_->state && ebur128_loudness_global(impl_->state, &lufs) == EBUR128_SUCCESS &&
        lufs > -HUGE_VAL) {
        m.loudness = lufs;
        m.hasLoudness = true;
    }
    return m;
}

void AudioMeter::Md5(uint8_t digest[16]) const {
    md5_ctx copy = impl_->md5State;  // md5_digest starts its context again
    md5_digest(&copy, MD5_DIGEST_SIZE, digest);
}

ebur128_state* AudioMeter::TakeLoudness() {
    ebur128_state* s = impl_->state;
    impl_->state = nullptr;
    return s;
}

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        job();
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

std::string GainText(double loudness) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f dB", kReferenceLoudness - loudness);
    return buf;
}

std::string PeakText(uint16_t peak) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.6f", peak / kFullScale);
    return buf;
}

}  // namespace ag
