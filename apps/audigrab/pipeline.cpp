#include "pipeline.h"

namespace ag {

WritePipeline::WritePipeline(AudioWriter* writer, size_t buffers, size_t bufferSize)
    : writer_(writer), storage_(buffers, std::vector<uint8_t>(bufferSize)) {
    for (auto& b : storage_) free_.push_back(&b);
    thread_ = std::thread([this] { Loop(); });
}

WritePipeline::~WritePipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

std::vector<uint8_t>* WritePipeline::Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || !free_.empty(); });
    if (failed_) return nullptr;
    std::vector<uint8_t>* b = free_.back();
    free_.pop_back();
    return b;
}

void WritePipeline::Submit(std::vector<uint8_t>* buffer, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({buffer, length});
    }
    changed_.notify_all();
}

void WritePipeline::Release(std::vector<uint8_t>* buffer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(buffer);
    }
    changed_.notify_all();
}

bool WritePipeline::Drain(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || (queue_.empty() && !busy_); });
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
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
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
        changed_.notify_all();
    }
}

}  // namespace ag
