// Overlaps reading the stream with writing the output: the caller fills
// buffers from the stream while a thread of the pipeline hands the filled
// ones to the AudioWriter, so a copy costs about the slower of the two, not
// their sum.
//
// Each side is woken only when a batch of buffers is ready for it (half the
// ring), not for every buffer: a reader and a writer that wake each other
// per buffer end up taking turns on one processor, and the copy then costs
// the sum of the two halves again.
#ifndef APPS_AUDIGRAB_PIPELINE_H
#define APPS_AUDIGRAB_PIPELINE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "writers.h"

namespace ag {

class WritePipeline {
public:
    // `writer` must outlive the pipeline; `buffers` (at least 2) of
    // `bufferSize` bytes each, touched once here so that no page of them
    // faults while the stream is read.
    WritePipeline(AudioWriter* writer, size_t buffers, size_t bufferSize);
    ~WritePipeline();  // stops the thread; pending buffers are dropped
    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;

    // A free buffer to fill, waiting for one; null once writing has failed.
    std::vector<uint8_t>* Acquire();
    // Queues `length` bytes of a buffer from Acquire for writing.
    void Submit(std::vector<uint8_t>* buffer, size_t length);
    // Returns an acquired buffer unused.
    void Release(std::vector<uint8_t>* buffer);
    // Waits until everything queued is written. False with the writer's
    // error when a write failed.
    bool Drain(std::string* error);
    bool failed();

private:
    void Loop();

    struct Job {
        std::vector<uint8_t>* buffer;
        size_t length;
    };
    AudioWriter* writer_;
    std::vector<std::vector<uint8_t>> storage_;
    size_t batch_;  // buffers that make a wake-up worth its cost
    std::mutex mutex_;
    std::condition_variable readerWake_;  // Acquire and Drain wait here
    std::condition_variable writerWake_;  // the thread waits here
    std::vector<std::vector<uint8_t>*> free_;
    std::deque<Job> queue_;
    bool readerWaiting_ = false;
    bool writerWaiting_ = false;
    bool draining_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace ag

#endif
