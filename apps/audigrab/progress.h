// A one-line progress bar on stderr: done and total, rate (as a multiple of
// the CD's real-time rate and in MB/s) and the time left. Draws only when
// stderr is a terminal; on a pipe or a file it stays silent.
#ifndef APPS_AUDIGRAB_PROGRESS_H
#define APPS_AUDIGRAB_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace ag {

class Progress {
public:
    // `label` names what is being done (the file); `total` bytes, 0 when
    // unknown; `bytesPerSecond` is the audio's real-time rate (0: unknown),
    // used to show the rate as a speed factor. `enabled` false silences it.
    Progress(std::string label, uint64_t total, uint32_t bytesPerSecond, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Reports `done` bytes; redraws at most ten times a second.
    void Update(uint64_t done);
    // Draws the final state and ends the line (also called by the destructor).
    void Finish();

    bool enabled() const { return enabled_; }

    // True when progress should be drawn by default: stderr is a terminal.
    static bool StderrIsTerminal();

    // Formats a line without drawing it; exposed for tests of the layout.
    static std::string FormatLine(const std::string& label, uint64_t done, uint64_t total,
                                  double seconds, uint32_t bytesPerSecond, int width);

private:
    void Draw(bool final);

    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    uint32_t bytesPerSecond_;
    bool enabled_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace ag

#endif
