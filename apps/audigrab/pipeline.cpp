#include "pipeline.h"

namespace ag {

WritePipeline::WritePipeline(AudioWriter* writer, size_t buffers, size_t bufferSize)
    : writer_(writer),
      storage_(buffers < 2 ? 2 : buffers, std::vector<uint8_t>(bufferSize)),
      batch_(storage_.size() / 2) {
    for (auto& b : storage_) free_.push_back(&b);
    thread_ = std::thread([this] { Loop(); });
}

WritePipeline::~WritePipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    writerWake_.notify_one();
    thread_.join();
}

std::vector<uint8_t>* WritePipeline::Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failed_ && free_.empty()) {
        // Let the writer know that the reader is stalled, so that it hands
        // back a batch now rather than waiting for the next one to fill.
        if (writerWaiting_ && !queue_.empty()) writerWake_.notify_one();
        readerWaiting_ = true;
        readerWake_.wait(lock, [this] { return failed_ || free_.size() >= batch_; });
        readerWaiting_ = false;
    }
    if (failed_) return nullptr;
    std::vector<uint8_t>* b = free_.back();
    free_.pop_back();
    return b;
}

void WritePipeline::Submit(std::vector<uint8_t>* buffer, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({buffer, length});
    if (writerWaiting_ && queue_.size() >= batch_) writerWake_.notify_one();
}

void WritePipeline::Release(std::vector<uint8_t>* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(buffer);
}

bool WritePipeline::Drain(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    writerWake_.notify_one();
    readerWaiting_ = true;
    readerWake_.wait(lock, [this] { return failed_ || (queue_.empty() && !busy_); });
    readerWaiting_ = false;
    if (failed_) *error = error_;
    return !failed_;
}

bool WritePipeline::failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

void WritePipeline::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!stop_ && queue_.empty()) {
            writerWaiting_ = true;
            // A stalled reader (no free buffer) also counts as a full batch.
            writerWake_.wait(lock, [this] {
                return stop_ || queue_.size() >= batch_ ||
                       (!queue_.empty() && (draining_ || readerWaiting_));
            });
            writerWaiting_ = false;
        }
        if (stop_) return;
        Job job = queue_.front();
        queue_.pop_front();
        busy_ = true;
        bool ok = true;
        std::string error;
        if (!failed_) {
            lock.unlock();
            ok = writer_->Write(job.buffer->data(), job.length, &error);
            lock.lock();
        }
        busy_ = false;
        free_.push_back(job.buffer);
        if (!ok && !failed_) {
            failed_ = true;
            error_ = error;
            queue_.clear();
        }
        if (readerWaiting_ &&
            (failed_ || free_.size() >= batch_ || (draining_ && queue_.empty())))
            readerWake_.notify_one();
    }
}

}  // namespace ag
