#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace ag {

namespace {
constexpr int kDefaultWidth = 80;
constexpr int kBarMin = 10;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

int TerminalWidth() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return kDefaultWidth;
}

std::string Clock(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}
}  // namespace

Progress::Progress(std::string label, uint64_t total, uint32_t bytesPerSecond, bool enabled)
    : label_(std::move(label)), total_(total), bytesPerSecond_(bytesPerSecond), enabled_(enabled) {
    start_ = lastDraw_ = std::chrono::steady_clock::now();
}

Progress::~Progress() { Finish(); }

bool Progress::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string Progress::FormatLine(const std::string& label, uint64_t done, uint64_t total,
                                 double seconds, uint32_t bytesPerSecond, int width) {
    double rate = seconds > 0 ? done / seconds : 0;
    char tail[160];
    char speed[48] = "";
    if (bytesPerSecond && rate > 0) snprintf(speed, sizeof speed, " %5.1fx", rate / bytesPerSecond);
    std::string left = total && rate > 0 && done <= total ? Clock((total - done) / rate) : "--:--";
    if (total) {
        snprintf(tail, sizeof tail, " %3d%% %7.1f/%.1f MB %6.1f MB/s%s %s left",
                 static_cast<int>(done * 100 / total), done / 1e6, total / 1e6, rate / 1e6, speed,
                 left.c_str());
    } else {
        snprintf(tail, sizeof tail, " %7.1f MB %6.1f MB/s%s", done / 1e6, rate / 1e6, speed);
    }
    std::string name = label;
    int room = width - 1 - static_cast<int>(std::string(tail).size()) - kBarMin - 3;
    if (room < 8) room = 8;
    if (static_cast<int>(name.size()) > room) name = "..." + name.substr(name.size() - (room - 3));
    int bar = width - 1 - static_cast<int>(name.size()) - 3 - static_cast<int>(std::string(tail).size());
    if (bar < kBarMin) bar = kBarMin;
    std::string line = name + " [";
    int filled = total ? static_cast<int>(static_cast<double>(bar) * (done > total ? total : done) / total) : 0;
    line.append(filled, '#');
    line.append(bar - filled, '.');
    line += "]";
    line += tail;
    return line;
}

void Progress::Update(uint64_t done) {
    done_ = done;
    if (!enabled_ || finished_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    Draw(false);
}

void Progress::Finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    Draw(true);
}

void Progress::Draw(bool final) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = FormatLine(label_, done_, total_, seconds, bytesPerSecond_, TerminalWidth());
    fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
    fflush(stderr);
}

}  // namespace ag
