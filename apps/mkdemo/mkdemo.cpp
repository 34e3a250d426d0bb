// audigrab-mkdemo: writes the demo disc, a cue sheet and its BIN file with a
// few short tracks of synthetic music and one data track at the end.
//
// The output is the same on every machine: the music is computed in integer
// arithmetic only (phase accumulators, a rational sine approximation, linear
// envelopes), so its bytes and checksums never depend on a math library.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audigrab/crc32.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kFramesPerSector = 588;
constexpr uint32_t kSectorsPerSecond = 75;
constexpr uint32_t kLeadIn = 150;  // 00:02:00, where the program area starts
constexpr uint32_t kDataSectors = 150;
constexpr uint32_t kUserData = 2048;
constexpr uint32_t kHalfTurn = 1u << 31;  // a phase of pi

// Equal-tempered notes C3 (MIDI 48) to C6 (MIDI 84), in millihertz.
const uint32_t kNoteMilliHz[] = {
    130813, 138591, 146832, 155563, 164814, 174614, 184997, 195998, 207652, 220000, 233082, 246942,
    261626, 277183, 293665, 311127, 329628, 349228, 369994, 391995, 415305, 440000, 466164, 493883,
    523251, 554365, 587330, 622254, 659255, 698456, 739989, 783991, 830609, 880000, 932328, 987767,
    1046502,
};
constexpr int kLowestNote = 48;
constexpr int kNoteCount = sizeof kNoteMilliHz / sizeof kNoteMilliHz[0];

// sin(phase) scaled to +-32767, from Bhaskara's rational approximation
// (error below 0.2 %), in integers only.
int32_t Sine(uint32_t phase) {
    const bool negative = phase >= kHalfTurn;
    const int64_t p = (phase & (kHalfTurn - 1)) >> 16;  // 0 .. 32767 over a half turn
    const int64_t h = 1 << 15;
    const int64_t t = p * (h - p);
    const int64_t v = 4 * t * 32767 / (5 * h * h / 4 - t);
    return static_cast<int32_t>(negative ? -v : v);
}

struct Note {
    uint32_t start;   // sample frame
    uint32_t length;  // sample frames
    int note;         // MIDI number, 48 .. 84
    int32_t level;    // 0 .. 4096
    int32_t pan;      // 0 left .. 256 right
    bool bell;        // fast decay instead of a sustained organ tone
};

struct Track {
    const char* title;
    uint32_t sectors;
    std::vector<Note> notes;
};

constexpr uint32_t Beat(uint32_t numerator, uint32_t denominator) {
    return kRate * numerator / denominator;
}

// Mixes one note into the stereo accumulator (left, right interleaved).
void Render(const Note& n, std::vector<int32_t>* mix) {
    const uint64_t milliHz = kNoteMilliHz[n.note - kLowestNote];
    const uint32_t step = static_cast<uint32_t>((milliHz << 32) / (uint64_t(kRate) * 1000));
    const uint32_t attack = kRate / 100;
    const uint32_t release = kRate / 20;
    uint32_t phase = 0;
    const size_t frames = mix->size() / 2;
    for (uint32_t i = 0; i < n.length && n.start + i < frames; ++i, phase += step) {
        int64_t env;  // 0 .. 4096
        if (i < attack) env = 4096LL * i / attack;
        else if (n.bell) env = 4096LL * (n.length - i) / (n.length - attack);
        else if (n.length - i < release) env = 4096LL * (n.length - i) / release;
        else env = 4096 - 1024LL * (i - attack) / n.length;
        // Fundamental with a second and third harmonic: a soft organ timbre.
        int64_t s = 4 * int64_t(Sine(phase)) + 2 * Sine(phase * 2) + Sine(phase * 3);
        s = s * env / 4096 * n.level / 4096 / 7;
        (*mix)[2 * (n.start + i)] += static_cast<int32_t>(s * (256 - n.pan) / 256);
        (*mix)[2 * (n.start + i) + 1] += static_cast<int32_t>(s * n.pan / 256);
    }
}

void Chord(std::vector<Note>* notes, uint32_t start, uint32_t length, std::initializer_list<int> keys,
           int32_t level, bool bell) {
    int32_t pan = 64;
    for (int k : keys) {
        notes->push_back({start, length, k, level, pan, bell});
        pan += 64;
    }
}

std::vector<Track> Compose() {
    std::vector<Track> tracks;
    const uint32_t eighth = Beat(1, 4);  // 120 beats a minute

    Track a{"Arpeggios in C major", 300, {}};  // 4 s
    const int progression[4][4] = {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
    for (int bar = 0; bar < 4; ++bar)
        for (int i = 0; i < 4; ++i)
            a.notes.push_back({(bar * 4u + i) * eighth, eighth, progression[bar][i], 3000, 48 + 48 * i, false});
    tracks.push_back(a);

    Track b{"Chords", 375, {}};  // 5 s
    const uint32_t bar = Beat(5, 4);
    Chord(&b.notes, 0 * bar, bar, {48, 64, 67, 72}, 1800, false);
    Chord(&b.notes, 1 * bar, bar, {55, 62, 67, 71}, 1800, false);
    Chord(&b.notes, 2 * bar, bar, {57, 60, 64, 69}, 1800, false);
    Chord(&b.notes, 3 * bar, bar, {53, 60, 65, 69}, 1800, false);
    tracks.push_back(b);

    Track c{"Minor arpeggios", 263, {}};  // 3.5 s and one sector: a track that ends mid-second
    const int minor[] = {57, 60, 64, 69, 72, 69, 64, 60};
    const uint32_t sixteenth = Beat(1, 8);
    for (uint32_t i = 0; i * sixteenth < 263 * kFramesPerSector; ++i)
        c.notes.push_back({i * sixteenth, sixteenth, minor[i % 8] - static_cast<int>(i / 16 % 2) * 5, 2800,
                           static_cast<int32_t>(i % 8 < 4 ? 80 : 176), false});
    tracks.push_back(c);

    Track d{"Bells", 450, {}};  // 6 s
    const int bells[][3] = {{72, 76, 79}, {71, 74, 79}, {69, 72, 76}, {67, 71, 74}, {65, 69, 72}, {67, 72, 76}};
    for (uint32_t i = 0; i < 6; ++i) {
        Chord(&d.notes, i * Beat(1, 1), Beat(1, 1), {bells[i][0], bells[i][1], bells[i][2]}, 2200, true);
        d.notes.push_back({i * Beat(1, 1), Beat(1, 1), bells[i][0] - 12, 2600, 128, true});
    }
    tracks.push_back(d);
    return tracks;
}

std::vector<uint8_t> RenderTrack(const Track& t) {
    const size_t frames = size_t(t.sectors) * kFramesPerSector;
    std::vector<int32_t> mix(frames * 2, 0);
    for (const Note& n : t.notes) Render(n, &mix);
    std::vector<uint8_t> bytes(frames * 4);
    for (size_t i = 0; i < mix.size(); ++i) {
        int32_t v = mix[i] < -32768 ? -32768 : mix[i] > 32767 ? 32767 : mix[i];
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return bytes;
}

uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// A Mode 1 raw sector: sync, header with its address, user data; the error
// correction bytes stay zero (nothing in this system reads data sectors).
void DataSector(uint32_t sector, uint8_t* out) {
    memset(out, 0, kSectorBytes);
    out[0] = 0x00;
    memset(out + 1, 0xFF, 10);
    out[11] = 0x00;
    out[12] = Bcd(sector / 4500);
    out[13] = Bcd(sector / 75 % 60);
    out[14] = Bcd(sector % 75);
    out[15] = 1;
    char text[kUserData];
    int n = snprintf(text, sizeof text, "AUDIGRAB DEMO DISC - DATA TRACK - SECTOR %u\n", sector);
    for (uint32_t i = 0; i < kUserData; ++i) out[16 + i] = static_cast<uint8_t>(text[i % n]);
}

std::string Msf(uint32_t frames) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60, frames % 75);
    return buf;
}

int Usage() {
    fprintf(stderr,
            "Usage: audigrab-mkdemo DIR\n"
            "Writes DIR/demo.cue and DIR/demo.bin: four short tracks of synthetic\n"
            "music and a data track. Prints each track with its CRC-32.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Usage();
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        Usage();
        return 0;
    }
    const std::string dir = argv[1];
    const std::string binPath = dir + "/demo.bin", cuePath = dir + "/demo.cue";
    const std::string binTmp = binPath + ".tmp", cueTmp = cuePath + ".tmp";

    std::vector<Track> tracks = Compose();
    for (const Track& t : tracks)
        for (const Note& n : t.notes)
            if (n.note < kLowestNote || n.note >= kLowestNote + kNoteCount) {
                fprintf(stderr, "audigrab-mkdemo: note %d of \"%s\" is outside the note table\n", n.note, t.title);
                return 1;
            }
    FILE* bin = fopen(binTmp.c_str(), "wb");
    if (!bin) {
        fprintf(stderr, "audigrab-mkdemo: %s: %s\n", binTmp.c_str(), strerror(errno));
        return 1;
    }
    std::string cue = "REM The audigrab demo disc: synthetic music, then a data track.\n"
                      "TITLE \"audigrab demo disc\"\n"
                      "FILE \"demo.bin\" BINARY\n";
    bool ok = true;
    uint32_t offset = 0;  // sectors from the start of the file
    int number = 1;
    printf("%5s  %-5s  %-8s  %7s  %8s  %s\n", "Track", "Type", "Start", "Sectors", "CRC-32", "Title");
    for (const Track& t : tracks) {
        std::vector<uint8_t> audio = RenderTrack(t);
        ok = ok && fwrite(audio.data(), 1, audio.size(), bin) == audio.size();
        ag::Crc32 crc;
        crc.Add(audio.data(), audio.size());
        char line[160];
        snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    TITLE \"%s\"\n    INDEX 01 %s\n", number, t.title,
                 Msf(offset).c_str());
        cue += line;
        printf("%5d  %-5s  %-8s  %7u  %08x  %s\n", number, "audio", Msf(offset + kLeadIn).c_str(), t.sectors,
               crc.value(), t.title);
        offset += t.sectors;
        ++number;
    }
    {
        char line[96];
        snprintf(line, sizeof line, "  TRACK %02d MODE1/2352\n    INDEX 01 %s\n", number, Msf(offset).c_str());
        cue += line;
        std::vector<uint8_t> sector(kSectorBytes);
        for (uint32_t s = 0; s < kDataSectors; ++s) {
            DataSector(offset + s + kLeadIn, sector.data());
            ok = ok && fwrite(sector.data(), 1, kSectorBytes, bin) == kSectorBytes;
        }
        printf("%5d  %-5s  %-8s  %7u  %8s  %s\n", number, "data", Msf(offset + kLeadIn).c_str(), kDataSectors,
               "", "(data)");
        offset += kDataSectors;
    }
    ok = (fclose(bin) == 0) && ok;
    FILE* c = ok ? fopen(cueTmp.c_str(), "wb") : nullptr;
    ok = c && fwrite(cue.data(), 1, cue.size(), c) == cue.size();
    if (c) ok = (fclose(c) == 0) && ok;
    ok = ok && rename(binTmp.c_str(), binPath.c_str()) == 0 && rename(cueTmp.c_str(), cuePath.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "audigrab-mkdemo: cannot write %s: %s\n", dir.c_str(), strerror(errno));
        remove(binTmp.c_str());
        remove(cueTmp.c_str());
        return 1;
    }
    printf("lead-out %s, %u seconds; wrote %s\n", Msf(offset + kLeadIn).c_str(), offset / kSectorsPerSecond,
           cuePath.c_str());
    return 0;
}
