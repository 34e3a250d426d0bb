/*
 * Builds disc test data in which audio and data sectors carry their own sector number, plus the
 * surroundings for reading it. WriteCueImage lays the pattern out as BIN files with a CUE sheet
 * and returns the layout, from which DiscImage recomputes the expected bytes. Other helpers render
 * a scripted test drive as text, install a drive table through OS2_DRIVES, and hold a temporary
 * directory or an LC_CTYPE locale for an object's lifetime. The locale and the drive table are
 * process-wide state.
 */
#include "tests/common/fixtures.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os2/platform.h"

namespace fixtures {

uint16_t PatternLeft(uint32_t sector, uint32_t frame) {
    return static_cast<uint16_t>(sector & 0xFFFF);
}

// The frame takes the low 10 bits and sector bits 16 to 21 sit above it; the left sample holds the
// low 16. Sector 70000 gives left 4464 and right 1024 plus the frame. The cast drops higher bits,
// so numbers are unique only below 4194304.
uint16_t PatternRight(uint32_t sector, uint32_t frame) {
    return static_cast<uint16_t>(frame | ((sector >> 16) << 10));
}

void PatternSector(uint32_t sector, uint8_t* out) {
    for (uint32_t f = 0; f < kFramesPerSector; ++f) {
        uint16_t l = PatternLeft(sector, f), r = PatternRight(sector, f);
        out[4 * f] = l & 0xFF;
        out[4 * f + 1] = l >> 8;
        out[4 * f + 2] = r & 0xFF;
        out[4 * f + 3] = r >> 8;
    }
}

// Inverts the pattern from any single four-byte frame, so a misplaced read can be traced to its
// origin. A null frame pointer skips that output. Silence decodes as sector 0, frame 0.
uint32_t PatternSectorOf(const uint8_t* s, uint32_t* frame) {
    uint32_t left = s[0] | (s[1] << 8), right = s[2] | (s[3] << 8);
    if (frame) *frame = right & 0x3FF;
    return left | ((right >> 10) << 16);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "audigrab-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy. On failure
    // path stays empty, which the destructor and CtypeLocale both test.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // The error_code overloads report failure without throwing; an exception escaping a destructor
    // would end the program.
    std::error_code ec;
    // Tests make files read-only or unreadable; make them removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
    std::string p = File(name);
    if (!WriteText(p, bytes)) throw std::runtime_error("cannot write " + p);
    return p;
}

// The name must hold a dot: "ja_JP.SJIS" is split into -i ja_JP and -f SJIS. If any step fails,
// the process locale stays as it was.
CtypeLocale::CtypeLocale(const std::string& name) {
    size_t dot = name.find('.');
    if (dir_.path.empty() || dot == std::string::npos) return;
    const std::string make = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " " +
                             dir_.File(name) + " >/dev/null 2>&1";
    if (system(make.c_str()) != 0) return;
    // The old values are copied into members because setenv and a later setlocale may invalidate
    // the returned pointers.
    const char* locpath = getenv("LOCPATH");
    hadLocpath_ = locpath != nullptr;
    if (locpath) savedLocpath_ = locpath;
    const char* before = setlocale(LC_CTYPE, nullptr);
    savedLocale_ = before ? before : "C";
    // glibc searches LOCPATH for compiled locales, so it has to be set before setlocale is asked
    // for the new name.
    setenv("LOCPATH", dir_.path.c_str(), 1);
    made_ = setlocale(LC_CTYPE, name.c_str()) != nullptr;
    if (!made_) {
        if (hadLocpath_) setenv("LOCPATH", savedLocpath_.c_str(), 1);
        else unsetenv("LOCPATH");
    }
}

CtypeLocale::~CtypeLocale() {
    // Without made_ there is nothing left to undo. The member dir_ is destroyed after this body,
    // so the compiled locale stays on disk until the switch back.
    if (!made_) return;
    setlocale(LC_CTYPE, savedLocale_.c_str());
    if (hadLocpath_) setenv("LOCPATH", savedLocpath_.c_str(), 1);
    else unsetenv("LOCPATH");
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts 75 frames to the second and 4500 to the minute: 4730 becomes 01:03:05.
std::string Msf(uint32_t frames) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return buf;
}

namespace {

// Packs two decimal digits into one byte, 59 becoming 0x59; only values up to 99 fit.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// A raw data sector: sync, BCD header with the mode, then the pattern.
void DataSector(uint32_t sector, int mode, uint8_t* out) {
    // The pattern goes first because the 16 header bytes then overwrite its first four frames.
    // PatternSectorOf therefore works on a data sector only from byte 16 on.
    PatternSector(sector, out);
    out[0] = 0;
    memset(out + 1, 0xFF, 10);
    out[11] = 0;
    out[12] = Bcd(sector / 4500);
    out[13] = Bcd((sector / 75) % 60);
    out[14] = Bcd(sector % 75);
    out[15] = static_cast<uint8_t>(mode);
}

}  // namespace

// Relies on tracks being in ascending order, since the last start not beyond the sector wins. A
// gap before a track's start thus counts to the previous track. Null before the first start and
// from leadOut on.
const DiscImage::Track* DiscImage::TrackAt(uint32_t sector) const {
    const Track* found = nullptr;
    for (const Track& t : tracks) {
        if (sector >= t.start) found = &t;
    }
    return sector < leadOut ? found : nullptr;
}

// The end is exclusive and includes the next track's gap. An unknown number gives 0.
uint32_t DiscImage::TrackEnd(int number) const {
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].number == number) {
            return i + 1 < tracks.size() ? tracks[i + 1].start : leadOut;
        }
    }
    return 0;
}

void DiscImage::ExpectedSector(uint32_t sector, uint8_t* out) const {
    // The track whose region (PREGAP, INDEX 00, INDEX 01 on) holds the sector.
    const Track* owner = nullptr;
    for (const Track& t : tracks) {
        if (sector >= t.pregapStart) owner = &t;
    }
    // Sectors between pregapStart and index0 come from a PREGAP command and have no bytes in any
    // file, so silence is expected.
    if (!owner || sector >= leadOut || sector < owner->index0) {
        memset(out, 0, kSectorBytes);
        return;
    }
    if (owner->data && sector < owner->start) {
        // A data track's own gap lies in the span of the audio track before
        // it, which the drive delivers as silence.
        memset(out, 0, kSectorBytes);
    } else if (owner->data) {
        DataSector(sector, 1, out);
    } else {
        PatternSector(sector, out);
    }
}

std::vector<uint8_t> DiscImage::Expected(uint32_t firstSector, uint32_t count) const {
    // Widening count first keeps the byte size from overflowing 32 bits.
    std::vector<uint8_t> out(static_cast<size_t>(count) * kSectorBytes);
    for (uint32_t i = 0; i < count; ++i) ExpectedSector(firstSector + i, &out[i * kSectorBytes]);
    return out;
}

// Tracks two positions: sector runs along the disc, while INDEX times are relative to the current
// file. After a 300-sector first track without gaps, a track in the same file with pregap 150 and
// index0 75 gets INDEX 00 at 00:04:00 and INDEX 01 at 00:05:00, but starts at kLeadIn + 525.
DiscImage WriteCueImage(const std::string& dir, const ImageLayout& plan) {
    DiscImage image;
    image.firstTrack = plan.firstTrack;
    image.cuePath = dir + "/" + plan.name + ".cue";
    std::ostringstream cue;
    std::vector<std::vector<uint8_t>> files;
    int currentFile = -1;
    uint32_t sector = kLeadIn;
    int number = plan.firstTrack;
    for (const ImageTrack& t : plan.tracks) {
        // Each change of file adds one binPaths entry, later paired with files by position, so
        // file numbers in the plan must start at 0 and rise by one.
        if (t.file != currentFile) {
            currentFile = t.file;
            while (static_cast<int>(files.size()) <= currentFile) files.emplace_back();
            std::string bin = plan.name + (currentFile ? "-" + std::to_string(currentFile + 1) : "") + ".bin";
            image.binPaths.push_back(dir + "/" + bin);
            bool motorola = currentFile < static_cast<int>(plan.motorola.size()) && plan.motorola[currentFile];
            cue << "FILE \"" << bin << "\" " << (motorola ? "MOTOROLA" : "BINARY") << "\n";
        }
        std::vector<uint8_t>& file = files[currentFile];
        bool motorola = currentFile < static_cast<int>(plan.motorola.size()) && plan.motorola[currentFile];
        char num[8];
        snprintf(num, sizeof num, "%02d", number);
        cue << "  TRACK " << num << " " << (t.data ? t.mode : std::string("AUDIO")) << "\n";
        if (!t.flags.empty()) cue << "    FLAGS " << t.flags << "\n";
        DiscImage::Track info{};
        info.number = number;
        info.data = t.data;
        info.file = currentFile;
        info.pregapStart = sector;
        if (t.pregap) cue << "    PREGAP " << Msf(t.pregap) << "\n";
        sector += t.pregap;
        info.index0 = sector;
        // Must be taken before this track's sectors are appended.
        uint32_t fileFrames = static_cast<uint32_t>(file.size() / kSectorBytes);
        if (t.index0) cue << "    INDEX 00 " << Msf(fileFrames) << "\n";
        cue << "    INDEX 01 " << Msf(fileFrames + t.index0) << "\n";
        sector += t.index0;
        info.start = sector;
        sector += t.sectors;
        uint8_t buf[kSectorBytes];
        int dataMode = t.mode.rfind("MODE2", 0) == 0 ? 2 : 1;
        // Starting at index0 leaves the PREGAP out of the file, although it has already advanced
        // the disc position.
        for (uint32_t s = info.index0; s < sector; ++s) {
            if (t.data) {
                DataSector(s, dataMode, buf);
            } else {
                PatternSector(s, buf);
                if (motorola) {
                    // MOTOROLA files hold big-endian samples; ExpectedSector still describes the
                    // unswapped order.
                    for (uint32_t i = 0; i < kSectorBytes; i += 2) std::swap(buf[i], buf[i + 1]);
                }
            }
            file.insert(file.end(), buf, buf + kSectorBytes);
        }
        image.tracks.push_back(info);
        ++number;
    }
    image.lastTrack = number - 1;
    image.leadOut = sector;
    for (size_t i = 0; i < files.size(); ++i) {
        std::ofstream out(image.binPaths[i], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
    }
    WriteText(image.cuePath, cue.str());
    return image;
}

// Bit 15 is always set, so the mask is never zero.
uint16_t ScratchMask(uint32_t n) { return static_cast<uint16_t>(0x8000u | (n & 0x7FFFu)); }

// Places tracks back to back from kLeadIn: lengths 100 and 200 put the second track at kLeadIn +
// 100 and leadOut at kLeadIn + 300.
TestDriveScript TestDriveScript::Audio(const std::vector<uint32_t>& lengths, int firstTrack) {
    TestDriveScript plan;
    plan.firstTrack = firstTrack;
    uint32_t sector = kLeadIn;
    for (uint32_t len : lengths) {
        plan.tracks.push_back({sector, false});
        sector += len;
    }
    plan.leadOut = sector;
    return plan;
}

// Empty or zero settings are left out, except for the source and status lines, which are always
// written.
std::string TestDriveScript::Text() const {
    std::ostringstream out;
    out << "# test drive written by the test fixtures\n";
    if (!image.empty()) out << "source image " << image << "\n";
    else out << "source pattern\n";
    if (!tracks.empty()) {
        out << "first-track " << firstTrack << "\n";
        for (const Track& t : tracks) out << "track " << t.start << (t.data ? " data" : " audio") << "\n";
    }
    if (leadOut) out << "lead-out " << leadOut << "\n";
    char word[16];
    snprintf(word, sizeof word, "0x%08X", status);
    out << "status " << word << "\n";
    for (const StatusChange& c : statusChanges) {
        snprintf(word, sizeof word, "0x%08X", c.word);
        out << (c.readsOnly ? "status-after-reads " : "status-after ") << c.after << " " << word << "\n";
    }
    for (const Fault& f : faults) {
        std::string range = std::to_string(f.first);
        if (f.last != f.first) range += "-" + std::to_string(f.last);
        std::string code = f.code ? " " + std::to_string(f.code) : "";
        // Each kind writes only the fields it uses. A kFail over 10 to 12 with n 2 and code 5
        // becomes "fail 10-12 2 5".
        switch (f.kind) {
        case Fault::kFail: out << "fail " << range << " " << f.n << code << "\n"; break;
        case Fault::kScratch: out << "scratch " << range << " " << f.n << "\n"; break;
        case Fault::kScratchEvery: out << "scratch " << range << " every\n"; break;
        case Fault::kBad: out << "bad " << range << code << "\n"; break;
        case Fault::kStatusFail: out << "status-fail " << range << code << "\n"; break;
        }
    }
    if (openFail) out << "open-fail " << openFail << "\n";
    for (const std::string& l : extraLines) out << l << "\n";
    return out.str();
}

bool WriteTestDrive(const std::string& path, const TestDriveScript& plan) {
    return WriteText(path, plan.Text());
}

// The reload comes last, once the file and OS2_DRIVES are both in place. The variable stays set
// after the call.
void UseDriveTableText(const std::string& dir, const std::string& text) {
    std::string path = dir + "/drives";
    WriteText(path, text);
    setenv("OS2_DRIVES", path.c_str(), 1);
    PlatformReloadDrives();
}

void UseDrives(const std::string& dir, const std::vector<DriveEntry>& drives) {
    std::ostringstream out;
    for (const DriveEntry& d : drives) out << d.letter << ": " << d.kind << " " << d.target << "\n";
    UseDriveTableText(dir, out.str());
}

}  // namespace fixtures
