// audigrab verify: checks a rip folder against its log: each file's decoded
// audio against the log's CRC and AccurateRip checksums, the log against its
// own SHA-256, and with --accuraterip the checksums against the database.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "accuraterip.h"
#include "cli.h"
#include "libs/lazylib.h"
#include "pcmcrc.h"
#include "riplog.h"
#include "trackfile.h"

namespace ag {

namespace {

const char kHelp[] =
    "Usage: audigrab verify [OPTIONS] DIR\n"
    "\n"
    "Reads the rip log in DIR (rip.log), decodes every file it names and\n"
    "compares the audio with the log's CRC and AccurateRip checksums; checks\n"
    "the log's own SHA-256. Prints a table; exits 0 only when everything\n"
    "matches, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --accuraterip FILE  also compare the checksums with a database response\n";

const std::vector<OptionDef> kOptions = {{"accuraterip", 0, true}};

// Running checksums for one track, fed together so that a file is decoded only once. AccurateRip
// leaves out samples at the very start and end of a disc, so its sum must know the frame count and
// whether the track is first or last before any audio arrives.
struct Measure {
    PcmCrc crc;
    AccurateRipSum ar;
    explicit Measure(uint64_t frames, bool first, bool last) : ar(frames, first, last) {}
};

// Replaces whatever out held with the whole file. An empty file counts as success with zero bytes,
// which leaves its rejection to the parser.
bool ReadBytes(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int Run(int argc, char** argv) {
    Args args;
    if (!ParseArgs("verify", argc, argv, 1, kOptions, &args)) return kExitUsage;
    // Tested before the folder count, so that asking for help works without a DIR.
    if (args.help) {
        PrintHelp(kVerifyCommand);
        return kExitOk;
    }
    if (args.positional.size() != 1)
        return Usage("verify", args.positional.empty() ? "no folder given" : "too many arguments");
    const std::string dir = args.positional[0];
    if (!RequireLibrary(gNettle, "verify") || !RequireLibrary(gZlib, "verify") ||
        !RequireLibrary(gSndfile, "verify"))
        return kExitFailure;
    std::string error;
    std::vector<AccurateRipEntry> entries;
    if (args.Has("accuraterip")) {
        std::vector<uint8_t> bytes;
        if (!ReadBytes(args.Get("accuraterip"), &bytes, &error) ||
            !ParseAccurateRipResponse(bytes.data(), bytes.size(), &entries, &error)) {
            // ReadBytes already starts its message with the path; the path is added only when the
            // message lacks it, so it isn't printed twice.
            if (error.find(args.Get("accuraterip")) != 0) error = args.Get("accuraterip") + ": " + error;
            Error("%s", error.c_str());
            return kExitFailure;
        }
    }
    std::vector<uint8_t> logBytes;
    RipLogContents log;
    const std::string logPath = dir + "/rip.log";
    if (!ReadBytes(logPath, &logBytes, &error) ||
        !ParseRipLog(logBytes.data(), logBytes.size(), &log, &error)) {
        if (error.find(logPath) != 0) error = logPath + ": " + error;
        Error("%s", error.c_str());
        return kExitFailure;
    }
    RipFormat format;
    if (!ParseRipFormat(log.format, &format)) {
        Error("%s: the log names no format this tool writes ('%s')", logPath.c_str(), log.format.c_str());
        return kExitFailure;
    }
    if (!entries.empty()) {
        // Only the entries of the disc the log names.
        std::vector<AccurateRipEntry> mine;
        for (const AccurateRipEntry& e : entries) {
            char id[64];
            // The fields must be padded exactly as in the log, because the ids are compared as
            // text: 12 tracks and an id1 of 0x1a2b begin "012-00001a2b-".
            snprintf(id, sizeof id, "%03d-%08x-%08x-%08x", e.tracks, e.id1, e.id2, e.cddb);
            if (log.accurateRipId == id) mine.push_back(e);
        }
        if (mine.empty()) {
            Error("%s: the response is for another disc (the log's is %s)", args.Get("accuraterip").c_str(),
                  log.accurateRipId.c_str());
            return kExitFailure;
        }
        // From here on, a non-empty list is what turns on the database lookup for each track.
        entries = mine;
    }
    // Starts from the log's own digest and can only drop to false afterwards. A changed log
    // therefore fails the run, but its tracks are still checked and listed.
    bool allGood = log.digestMatches;
    printf("Log %s: %s\n", logPath.c_str(),
           !log.digestPresent ? "no SHA-256 line (not a complete log)"
           : log.digestMatches ? "SHA-256 matches" : "SHA-256 does not match (the log was changed)");
    // Zero means not yet found. Track 0 is skipped, so numbers 0, 1, 2 and 12 give first 1 and
    // last 12; with a single audio track, both are that track.
    int firstAudio = 0, lastAudio = 0;
    for (const LoggedTrack& t : log.tracks) {
        if (t.number == 0) continue;
        if (!firstAudio || t.number < firstAudio) firstAudio = t.number;
        if (t.number > lastAudio) lastAudio = t.number;
    }
    printf("Track  File                            CRC       Log       AccurateRip  Result\n");
    int audioIndex = -1;
    for (const LoggedTrack& t : log.tracks) {
        // Counts from 0 over the numbered tracks, in log order. It advances even for a track
        // without a file, so that later tracks keep their place in the database entries.
        if (t.number > 0) ++audioIndex;
        std::string result;
        std::string crcText = "-", arText = "-";
        if (!t.hasCopyCrc) {
            result = "no file in the log (" + t.status + ")";
            allGood = false;
        } else {
            // A frame is 4 bytes of PCM, so 1,000 logged bytes make 250 frames. The size comes
            // from the log because the sum needs it before decoding.
            Measure m(t.bytes / 4, t.number == firstAudio, t.number == lastAudio);
            std::string why;
            // The callback captures nothing; the Measure reaches it through the user pointer.
            bool ok = DecodeTrackFile(
                dir + "/" + t.file, format,
                [](const uint8_t* pcm, size_t length, void* user) {
                    Measure* mm = static_cast<Measure*>(user);
                    mm->crc.Add(pcm, length);
                    mm->ar.Add(pcm, length);
                },
                &m, &why);
            // The first failing test names the result. Length comes before the lossy case, so even
            // a lossy file must decode to exactly the logged byte count.
            if (!ok) {
                result = why;
            } else if (m.crc.bytes() != t.bytes) {
                ok = false;
                result = "length differs (" + std::to_string(m.crc.bytes()) + " bytes, the log says " +
                         std::to_string(t.bytes) + ")";
            } else if (!RipFormatIsLossless(format)) {
                result = "decodes (lossy: no CRC to compare)";
            } else if (m.crc.value() != t.copyCrc) {
                ok = false;
                result = "CRC differs";
            } else if (t.hasAccurateRip && (m.ar.v1() != t.arV1 || m.ar.v2() != t.arV2)) {
                ok = false;
                result = "AccurateRip checksums differ from the log's";
            } else {
                result = "matches";
            }
            if (ok && RipFormatIsLossless(format)) crcText = Hex8(m.crc.value());
            if (ok && !entries.empty() && t.number > 0 && RipFormatIsLossless(format)) {
                AccurateRipMatch match = MatchAccurateRip(entries, audioIndex, m.ar.v1(), m.ar.v2());
                arText = match.present ? "conf " + std::to_string(match.confidence) : "not present";
                // Being absent from the database makes the run fail, even when file and log agree.
                if (!match.present) ok = false;
            }
            if (!ok) allGood = false;
        }
        printf("%5d  %-30.30s  %-8s  %-8s  %-11s  %s\n", t.number, t.file.c_str(), crcText.c_str(),
               t.hasCopyCrc ? Hex8(t.copyCrc).c_str() : "-", arText.c_str(), result.c_str());
    }
    // With no tracks the loop never runs, and a good digest alone would otherwise pass.
    if (log.tracks.empty()) allGood = false;
    printf("%s\n", allGood ? "Everything matches." : "Not everything matches.");
    return allGood ? kExitOk : kExitFailure;
}

}  // namespace

const Command kVerifyCommand = {"verify", Run, "check a rip folder's files against its log", kHelp};

}  // namespace ag
