// What a rip computes and writes without a drive: AccurateRip checksums
// against values that follow from their definition in closed form, database
// responses accepted and refused, file names from templates, the log read
// back with its digest, and FLAC files joined from segments against the
// stream one encoder writes.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <nettle/md5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "accuraterip.h"
#include "flacsegment.h"
#include "names.h"
#include "riplog.h"
#include "tests/common/fixtures.h"
#include "trackfile.h"

namespace {

using ag::AccurateRipSum;
constexpr uint64_t kSkip = ag::kAccurateRipSkip;

// Sum of the positions from..to inclusive, modulo 2^32.
uint32_t PositionSum(uint64_t from, uint64_t to) {
    return to < from ? 0 : static_cast<uint32_t>((from + to) * (to - from + 1) / 2);
}

std::vector<uint8_t> ConstantTrack(uint64_t frames, uint32_t value) {
    std::vector<uint8_t> pcm(frames * 4);
    for (uint64_t i = 0; i < frames; ++i) memcpy(&pcm[i * 4], &value, 4);  // little-endian host
    return pcm;
}

// Every frame holds the same value: v1 is the value times the sum of the
// counted positions; v2 equals v1 while no product reaches 2^32, and for the
// value 0xFFFFFFFF each product m * (2^32 - 1) has low half 2^32 - m and high
// half m - 1, so every counted frame adds 2^32 - 1.
TEST(AccurateRip, ConstantAudio) {
    const uint64_t n = 10 * 588;
    const struct {
        bool first, last;
        uint64_t from, to;  // the positions that count
    } ranges[] = {
        {false, false, 1, n}, {true, false, kSkip, n}, {false, true, 1, n - kSkip}, {true, true, kSkip, n - kSkip},
    };
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; ++i) {
        SCOPED_TRACE(i);
        const auto& r = ranges[i];
        uint32_t counted = static_cast<uint32_t>(r.to - r.from + 1);
        std::vector<uint8_t> ones = ConstantTrack(n, 1);
        AccurateRipSum a(n, r.first, r.last);
        a.Add(ones.data(), ones.size());
        EXPECT_EQ(a.v1(), PositionSum(r.from, r.to));
        EXPECT_EQ(a.v2(), a.v1());
        std::vector<uint8_t> full = ConstantTrack(n, 0xFFFFFFFFu);
        AccurateRipSum b(n, r.first, r.last);
        b.Add(full.data(), full.size());
        EXPECT_EQ(b.v1(), static_cast<uint32_t>(0u - PositionSum(r.from, r.to)));
        EXPECT_EQ(b.v2(), static_cast<uint32_t>(0u - counted));
    }
}

// One frame of audio in silence: it counts exactly where the definition
// says, weighted by its position from 1.
TEST(AccurateRip, EdgesOfTheCountedRange) {
    const uint64_t n = 12 * 588;
    const uint32_t value = 0x89ABCDEFu;
    const struct {
        uint64_t position;
        bool first, last, counts;
    } cases[] = {
        {kSkip - 1, true, false, false}, {kSkip, true, false, true},   {1, false, false, true},
        {n, false, false, true},         {n - kSkip, false, true, true}, {n - kSkip + 1, false, true, false},
        {kSkip - 1, false, true, true},  {n, true, false, true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> pcm(n * 4, 0);
        memcpy(&pcm[(cases[i].position - 1) * 4], &value, 4);
        AccurateRipSum s(n, cases[i].first, cases[i].last);
        s.Add(pcm.data(), pcm.size());
        uint64_t product = static_cast<uint64_t>(value) * cases[i].position;
        EXPECT_EQ(s.v1(), cases[i].counts ? static_cast<uint32_t>(product) : 0u);
        EXPECT_EQ(s.v2(), cases[i].counts ? static_cast<uint32_t>(product) + static_cast<uint32_t>(product >> 32) : 0u);
    }
}

// The sums do not depend on how the bytes are split between calls.
TEST(AccurateRip, AnySplit) {
    const uint64_t n = 7 * 588 + 13;
    std::vector<uint8_t> pcm(n * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    AccurateRipSum whole(n, true, true);
    whole.Add(pcm.data(), pcm.size());
    const size_t steps[] = {1, 3, 5, 4093};
    for (size_t step : steps) {
        SCOPED_TRACE(step);
        AccurateRipSum parts(n, true, true);
        for (size_t at = 0; at < pcm.size(); at += step) parts.Add(&pcm[at], std::min(step, pcm.size() - at));
        EXPECT_EQ(parts.v1(), whole.v1());
        EXPECT_EQ(parts.v2(), whole.v2());
    }
}

// A response file: entries of a head and nine bytes per track.
struct Entry {
    uint8_t tracks;
    uint32_t id1, id2, cddb;
    std::vector<std::pair<uint8_t, uint32_t>> track;  // confidence, checksum
};
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::vector<uint8_t> Response(const std::vector<Entry>& entries) {
    std::vector<uint8_t> out;
    for (const Entry& e : entries) {
        out.push_back(e.tracks);
        Put32(&out, e.id1);
        Put32(&out, e.id2);
        Put32(&out, e.cddb);
        for (const auto& [conf, crc] : e.track) {
            out.push_back(conf);
            Put32(&out, crc);
            Put32(&out, 0x55555555u);
        }
    }
    return out;
}

TEST(AccurateRipResponse, AcceptedAndMatched) {
    std::vector<uint8_t> bytes = Response({{2, 0x1234, 0x5678, 0x9abcdef0, {{5, 0xAAAA0001}, {0, 0xBBBB0002}}},
                                           {2, 0x1234, 0x5678, 0x9abcdef0, {{9, 0xCCCC0001}, {3, 0xBBBB0002}}}});
    std::vector<ag::AccurateRipEntry> entries;
    std::string error;
    ASSERT_TRUE(ag::ParseAccurateRipResponse(bytes.data(), bytes.size(), &entries, &error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id1, 0x1234u);
    EXPECT_EQ(entries[0].id2, 0x5678u);
    EXPECT_EQ(entries[1].cddb, 0x9abcdef0u);
    EXPECT_EQ(entries[1].track[1].crc450, 0x55555555u);
    const struct {
        int track;
        uint32_t v1, v2;
        bool present;
        int confidence, version;
    } cases[] = {
        {0, 0xAAAA0001, 0, true, 5, 1},       {0, 0, 0xCCCC0001, true, 9, 2},
        {0, 0xAAAA0001, 0xCCCC0001, true, 9, 2}, {0, 0xBBBB0002, 0, false, 0, 0},
        {1, 0xBBBB0002, 0, true, 3, 1},       {1, 0xAAAA0001, 0, false, 0, 0},
        {2, 0xAAAA0001, 0, false, 0, 0},      {-1, 0xAAAA0001, 0, false, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        ag::AccurateRipMatch m = ag::MatchAccurateRip(entries, cases[i].track, cases[i].v1, cases[i].v2);
        EXPECT_EQ(m.present, cases[i].present);
        EXPECT_EQ(m.confidence, cases[i].confidence);
        EXPECT_EQ(m.version, cases[i].version);
    }
}

TEST(AccurateRipResponse, Refused) {
    std::vector<uint8_t> good = Response({{2, 1, 2, 3, {{5, 10}, {5, 11}}}});
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"a head cut short", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
        {"tracks cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"a second entry cut short", [&] { auto b = good; b.insert(b.end(), good.begin(), good.begin() + 20); return b; }()},
        {"no tracks", Response({{0, 1, 2, 3, {}}})},
        {"more tracks than bytes", [&] { auto b = good; b[0] = 3; return b; }()},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        std::vector<ag::AccurateRipEntry> entries(1);
        entries[0].tracks = 77;
        std::string error;
        EXPECT_FALSE(ag::ParseAccurateRipResponse(cases[i].bytes.data(), cases[i].bytes.size(), &entries, &error));
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].tracks, 77);
    }
}

TEST(RipNames, Templates) {
    ag::NameFields f;
    f.number = 3;
    f.title = "Song: A/B?";
    f.performer = "Band";
    f.album = "Album";
    f.albumPerformer = "Various";
    ag::NameFields empty;
    empty.number = 7;
    // Titles that give a file name nothing: as if there were none.
    ag::NameFields dots = empty, dot = empty, refused = empty;
    dots.title = "..";
    dot.title = ".";
    refused.title = " ?*/ ";
    const struct {
        const char* pattern;
        const ag::NameFields* fields;
        const char* name;
    } cases[] = {
        {"%n - %t", &f, "03 - Song_ A_B_"},
        {"%A - %a - %n %p - %t", &f, "Various - Album - 03 Band - Song_ A_B_"},
        {"%n%%", &f, "03%"},
        {"%n - %t", &empty, "07"},
        {"%t", &empty, "Track 07"},
        {".%t.", &f, "_Song_ A_B_"},
        {"a\tb|c<d>e*f\"g\\h", &f, "a_b_c_d_e_f_g_h"},
        {"%n - %t", &dots, "07"},
        {"%n - %t", &dot, "07"},
        {"%n - %t", &refused, "07"},
        {"%t", &dots, "Track 07"},
        {"%n - %t.", &empty, "07"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].pattern);
        std::string error;
        EXPECT_TRUE(ag::CheckNameTemplate(cases[i].pattern, &error)) << error;
        EXPECT_EQ(ag::TrackFileName(cases[i].pattern, *cases[i].fields), cases[i].name);
    }
    const char* bad[] = {"%", "%n - %x", "%q"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        std::string error;
        EXPECT_FALSE(ag::CheckNameTemplate(b, &error));
        EXPECT_FALSE(error.empty());
    }
    ag::NameFields longTitle = f;
    longTitle.title = std::string(300, 'x') + "\xC3\xA9";
    std::string name = ag::TrackFileName("%t", longTitle);
    EXPECT_LE(name.size(), 200u);
    EXPECT_NE(static_cast<unsigned char>(name.back()) & 0xC0, 0x80u);  // no cut character
}

const char kLog[] =
    "audigrab rip log\n\nFormat: flac (level 5)\nAccurateRip disc id: 002-00000001-00000002-03000102\n\n"
    "Track 1\n  File: 01 - One.flac\n  Audio bytes: 705600\n  Copy CRC: 0a1b2c3d\n"
    "  AccurateRip v1: 11111111\n  AccurateRip v2: 22222222\n  Status: copy OK\n\n"
    "Track 2\n  File: 02.flac\n  Status: not written: read error\n\nSummary\n  File: ignored\n";

TEST(RipLogReader, RoundTripAndDigest) {
    std::string sealed = ag::SealLog(kLog);
    ag::RipLogContents log;
    std::string error;
    ASSERT_TRUE(ag::ParseRipLog(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), &log, &error)) << error;
    EXPECT_TRUE(log.digestPresent);
    EXPECT_TRUE(log.digestMatches);
    EXPECT_EQ(log.format, "flac");
    EXPECT_EQ(log.accurateRipId, "002-00000001-00000002-03000102");
    ASSERT_EQ(log.tracks.size(), 2u);
    EXPECT_EQ(log.tracks[0].file, "01 - One.flac");
    EXPECT_EQ(log.tracks[0].bytes, 705600u);
    EXPECT_TRUE(log.tracks[0].hasCopyCrc);
    EXPECT_EQ(log.tracks[0].copyCrc, 0x0a1b2c3du);
    EXPECT_TRUE(log.tracks[0].hasAccurateRip);
    EXPECT_EQ(log.tracks[0].arV2, 0x22222222u);
    EXPECT_EQ(log.tracks[0].status, "copy OK");
    EXPECT_FALSE(log.tracks[1].hasCopyCrc);
    EXPECT_EQ(log.tracks[1].status, "not written: read error");
    // The digest is the SHA-256 of everything before its line.
    EXPECT_EQ(ag::Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sealed.substr(sealed.size() - 65, 64), ag::Sha256Hex(kLog, strlen(kLog)));

    // Any changed byte shows.
    for (size_t at : {size_t(0) + 20, sealed.find("0a1b"), sealed.size() - 3}) {
        SCOPED_TRACE(at);
        std::string edited = sealed;
        edited[at] = edited[at] == '1' ? '2' : '1';
        ag::RipLogContents e;
        ASSERT_TRUE(ag::ParseRipLog(reinterpret_cast<const uint8_t*>(edited.data()), edited.size(), &e, &error));
        EXPECT_TRUE(e.digestPresent);
        EXPECT_FALSE(e.digestMatches);
    }
    ag::RipLogContents unsealed;
    ASSERT_TRUE(ag::ParseRipLog(reinterpret_cast<const uint8_t*>(kLog), strlen(kLog), &unsealed, &error));
    EXPECT_FALSE(unsealed.digestPresent);
    EXPECT_FALSE(unsealed.digestMatches);
}

TEST(RipLogReader, Refused) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"another file", "hello\n"},
        {"a longer title", "audigrab rip logs\n"},
        {"a track without a number", "audigrab rip log\nTrack x\n"},
        {"a track twice", "audigrab rip log\nTrack 1\nTrack 1\n"},
        {"a track number too high", "audigrab rip log\nTrack 100\n"},
        {"a file in another folder", "audigrab rip log\nTrack 1\n  File: ../x.flac\n"},
        {"a bad CRC", "audigrab rip log\nTrack 1\n  Copy CRC: 12345\n"},
        {"a byte count too large", "audigrab rip log\nTrack 1\n  Audio bytes: 99999999999999999999999\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        ag::RipLogContents log;
        log.format = "poison";
        std::string error;
        EXPECT_FALSE(ag::ParseRipLog(reinterpret_cast<const uint8_t*>(cases[i].text.data()), cases[i].text.size(),
                                     &log, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(log.format, "poison");
    }
}

// Every prefix of a sealed log and of a response is read without harm: a
// log cut anywhere parses or is refused, never with a matching digest unless
// whole (its final newline aside); a response is accepted exactly when it
// ends on an entry's end.
TEST(RipReaders, CutAnywhere) {
    std::string sealed = ag::SealLog(kLog);
    for (size_t n = 0; n < sealed.size(); ++n) {
        SCOPED_TRACE(n);
        ag::RipLogContents log;
        std::string error;
        if (ag::ParseRipLog(reinterpret_cast<const uint8_t*>(sealed.data()), n, &log, &error)) {
            EXPECT_EQ(log.digestMatches, n == sealed.size() - 1);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    std::vector<uint8_t> bytes = Response({{2, 1, 2, 3, {{5, 10}, {6, 11}}}, {1, 4, 5, 6, {{7, 12}}}});
    const size_t ends[] = {13 + 2 * 9, bytes.size()};
    for (size_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<ag::AccurateRipEntry> entries;
        std::string error;
        bool whole = n == ends[0] || n == ends[1];
        EXPECT_EQ(ag::ParseAccurateRipResponse(bytes.data(), n, &entries, &error), whole);
        if (whole) {
            EXPECT_EQ(entries.size(), n == ends[0] ? 1u : 2u);
        }
    }
}

// CD audio whose left samples count the frames (so a segment out of its
// place shows in the decoded audio) and whose right samples are noise (so
// that the encoder has real work).
std::vector<uint8_t> CountingAudio(uint64_t frames) {
    std::vector<uint8_t> pcm(frames * 4);
    uint32_t noise = 1;
    for (uint64_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        int16_t left = static_cast<int16_t>(i), right = static_cast<int16_t>(static_cast<int32_t>(noise >> 16) - 32768) / 8;
        memcpy(&pcm[i * 4], &left, 2);  // little-endian host
        memcpy(&pcm[i * 4 + 2], &right, 2);
    }
    return pcm;
}

// The stream one libFLAC encoder writes of `pcm` with the rip's settings,
// its STREAMINFO rewritten at the end as a file's is.
std::vector<uint8_t> OneEncoder(int level, const std::vector<uint8_t>& pcm) {
    struct Memory {
        std::vector<uint8_t> bytes;
        size_t at = 0;
    } m;
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                    void* user) {
        Memory* m = static_cast<Memory*>(user);
        if (m->bytes.size() < m->at + bytes) m->bytes.resize(m->at + bytes);
        memcpy(m->bytes.data() + m->at, buffer, bytes);
        m->at += bytes;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    auto seek = [](const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user) {
        static_cast<Memory*>(user)->at = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    };
    auto tell = [](const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user) {
        *offset = static_cast<Memory*>(user)->at;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    };
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    padding->length = ag::kFlacPadding;
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, 44100);
    FLAC__stream_encoder_set_compression_level(e, static_cast<unsigned>(level));
    FLAC__stream_encoder_set_total_samples_estimate(e, pcm.size() / 4);
    FLAC__stream_encoder_set_metadata(e, &padding, 1);
    EXPECT_EQ(FLAC__stream_encoder_init_stream(e, write, seek, tell, nullptr, &m), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    std::vector<FLAC__int32> ints(pcm.size() / 2);
    for (size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(e, ints.data(), static_cast<unsigned>(pcm.size() / 4)));
    EXPECT_TRUE(FLAC__stream_encoder_finish(e));
    FLAC__stream_encoder_delete(e);
    FLAC__metadata_object_delete(padding);
    return m.bytes;
}

// The file of `pcm` joined from segments of `segmentSamples`, each encoded
// alone, written at `path` as a rip writes it.
bool JoinedFile(const std::string& path, int level, uint64_t segmentSamples, const std::vector<uint8_t>& pcm,
                std::string* error) {
    const uint64_t frames = pcm.size() / 4;
    std::unique_ptr<ag::TrackFile> file = ag::TrackFile::Create(path, ag::RipFormat::kFlac, frames, error);
    if (!file) return false;
    const uint32_t segments = static_cast<uint32_t>(std::max<uint64_t>(1, (frames + segmentSamples - 1) / segmentSamples));
    for (uint32_t i = 0; i < segments; ++i) {
        const uint64_t begin = i * segmentSamples, end = std::min(frames, begin + segmentSamples);
        ag::FlacSegmentEncoder encoder;
        ag::FlacSegment segment;
        if (!encoder.Start(level, segmentSamples, i, frames, ag::kFlacPadding, error) ||
            !encoder.Add(pcm.data() + begin * 4, (end - begin) * 4, error) || !encoder.Finish(&segment, error) ||
            !file->Append(segment, error))
            return false;
    }
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, pcm.size(), pcm.data());
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&md5, sizeof digest, digest);
    return file->Finish(error, digest) && file->Commit(error);
}

void Collect(const uint8_t* pcm, size_t length, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), pcm, pcm + length);
}

// Joined files against one encoder's stream: byte for byte at the levels
// whose frames depend on their own block alone, and everywhere decoded
// exactly and passed by the flac tool's test (every CRC, and the MD5).
TEST(FlacJoin, AsOneEncoderWritesIt) {
    const struct {
        int level;
        uint64_t segment;  // samples
        uint64_t frames;
        bool sameBytes;
    } cases[] = {
        {5, 8 * 4096, 3 * 8 * 4096 + 1000, true},  // segments and a short last block
        {5, 8 * 4096, 20000, true},                // shorter than one segment
        {5, 8 * 4096, 2 * 8 * 4096, true},         // ends where a segment ends
        {5, 4096, 300 * 4096 + 17, true},          // frame numbers of two bytes from 128 on
        {0, 1152, 2100 * 1152 + 5, true},          // of three bytes from 2048 on
        {5, 8 * 4096, 1, true},                    // one sample
        {4, 8 * 4096, 5 * 8 * 4096 + 3, false},    // loose mid-side stereo looks back across frames
    };
    fixtures::TempDir tmp;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        std::vector<uint8_t> pcm = CountingAudio(c.frames);
        std::string path = tmp.File("joined" + std::to_string(i) + ".flac"), error;
        ASSERT_TRUE(JoinedFile(path, c.level, c.segment, pcm, &error)) << error;
        std::vector<uint8_t> joined = fixtures::ReadBytes(path);
        if (c.sameBytes) {
            EXPECT_TRUE(joined == OneEncoder(c.level, pcm));
        }
        std::vector<uint8_t> decoded;
        EXPECT_TRUE(ag::DecodeTrackFile(path, ag::RipFormat::kFlac, Collect, &decoded, &error)) << error;
        EXPECT_TRUE(decoded == pcm);
        std::string test = "/usr/bin/flac -t -s '" + path + "'";
        int status = system(test.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test;
    }
}

// Segments out of their place, or too few for the track, make no file.
TEST(FlacJoin, RefusesSegmentsOutOfPlace) {
    fixtures::TempDir tmp;
    const uint64_t segment = 4096, frames = 3 * segment;
    std::vector<uint8_t> pcm = CountingAudio(frames);
    std::vector<ag::FlacSegment> segments(3);
    std::string error;
    for (uint32_t i = 0; i < 3; ++i) {
        ag::FlacSegmentEncoder encoder;
        ASSERT_TRUE(encoder.Start(5, segment, i, frames, ag::kFlacPadding, &error) &&
                    encoder.Add(pcm.data() + i * segment * 4, segment * 4, &error) &&
                    encoder.Finish(&segments[i], &error))
            << error;
    }
    const uint8_t md5[ag::kMd5Bytes] = {};
    const std::vector<std::vector<int>> orders = {{1}, {0, 2}, {0, 0}, {0, 1}};
    for (size_t k = 0; k < orders.size(); ++k) {
        SCOPED_TRACE(k);
        std::string path = tmp.File("out.flac");
        std::unique_ptr<ag::TrackFile> file = ag::TrackFile::Create(path, ag::RipFormat::kFlac, frames, &error);
        ASSERT_TRUE(file) << error;
        bool appended = true;
        for (int i : orders[k]) appended = appended && file->Append(segments[static_cast<size_t>(i)], &error);
        EXPECT_FALSE(appended && file->Finish(&error, md5) && file->Commit(&error));
        file.reset();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

}  // namespace
