/*
 * Gives the stream tests their surroundings and their way of reading. A test first points drive E:
 * at a disc image or a scripted drive, then opens a descriptor through mmioOpen, reads it to the
 * end and compares the bytes with expected ones. The drive table and the user profile both live in
 * the test's own temporary folder, so SetUp must run before any of the fixture's helpers.
 */
#include "tests/stream/harness.h"

#include <stdlib.h>

#include <cstring>

#include "os2/prf.h"

namespace streamtest {

void StreamTest::SetUp()
{
    ASSERT_FALSE(dir.path.empty());
    setenv("USER_INI", dir.File("user.ini").c_str(), 1);
}

void StreamTest::TearDown()
{
    // Empties the drive table, so the next test doesn't start with this one's drive E:.
    fixtures::UseDriveTableText(dir.path, "");
}

std::string StreamTest::Descriptor(const std::vector<std::pair<std::string, std::string>>& keys,
                                   const std::string& name)
{
    // Keys keep the caller's order: {"TRACK", "1"} gives "[TYPE]", "CDDA", "[TRACK]", "1", one per
    // line.
    std::string text = "[TYPE]\nCDDA\n";
    for (const auto& [key, value] : keys)
        text += "[" + key + "]\n" + value + "\n";
    std::string path = dir.File(name);
    EXPECT_TRUE(fixtures::WriteText(path, text));
    return path;
}

fixtures::DiscImage StreamTest::UseImage(const fixtures::ImageLayout& plan)
{
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    EXPECT_TRUE(image.Valid());
    fixtures::UseDrives(dir.path, {{'E', "image", image.cuePath}});
    return image;
}

void StreamTest::UseTestDrive(const fixtures::TestDriveScript& plan)
{
    std::string path = dir.File("drive.txt");
    // A failed write returns from here before the drive table is changed, but the calling test
    // goes on.
    ASSERT_TRUE(fixtures::WriteTestDrive(path, plan));
    fixtures::UseDrives(dir.path, {{'E', "test", path}});
}

HMMIO OpenStream(const std::string& path, MMIOINFO* info)
{
    MMIOINFO local;
    MMIOINFO* use = info ? info : &local;
    memset(use, 0, sizeof *use);
    // mmioOpen takes a writable name, hence the copy.
    std::string name = path;
    return mmioOpen(name.data(), use, MMIO_READ);
}

MMAUDIOHEADER HeaderOf(HMMIO h)
{
    MMAUDIOHEADER header;
    memset(&header, 0, sizeof header);
    LONG read = 0;
    // A short read counts as a failure, and the second clearing drops whatever it left.
    if (mmioGetHeader(h, &header, sizeof header, &read, 0, 0) != 0 || read != sizeof header)
        memset(&header, 0, sizeof header);
    return header;
}

std::vector<uint8_t> ReadWhole(HMMIO h, const std::vector<LONG>& sizes)
{
    std::vector<uint8_t> out;
    std::vector<char> buffer;
    for (size_t i = 0;; ++i) {
        // `sizes` must not be empty; its entries repeat in turn.
        LONG want = sizes[i % sizes.size()];
        buffer.assign((size_t)want, 0);
        LONG got = mmioRead(h, buffer.data(), want);
        if (got <= 0)
            break;
        EXPECT_LE(got, want) << "read " << i;
        // The buffer holds only `want` bytes, so a larger answer can't be copied.
        if (got > want)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

std::string ProfileText(const char* app, const char* key, bool* found)
{
    char value[1024];
    memset(value, 0, sizeof value);
    // This default tells an absent key from one stored as an empty string.
    const char kMissing[] = "\x01missing";
    PrfQueryProfileString(HINI_USERPROFILE, app, key, kMissing, value, sizeof value);
    bool there = strcmp(value, kMissing) != 0;
    if (found)
        *found = there;
    return there ? value : "";
}

void SetProfile(const char* app, const char* key, const std::string& value)
{
    PrfWriteProfileString(HINI_USERPROFILE, app, key, value.c_str());
}

long FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want)
{
    size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return (long)i;
    // When one is a prefix of the other, the shorter length is the position: 8 equal bytes against
    // 12 give 8.
    return got.size() == want.size() ? -1 : (long)n;
}

std::string Where(const std::vector<uint8_t>& audio, size_t at)
{
    if (at + 4 > audio.size())
        return "end of data";
    uint32_t frame = 0;
    // Rounds down to the start of the 4-byte frame: byte 4099 is looked up at 4096.
    uint32_t sector = fixtures::PatternSectorOf(&audio[at & ~(size_t)3], &frame);
    return "byte " + std::to_string(at) + " (sector " + std::to_string(sector) + " frame " +
           std::to_string(frame) + ")";
}

fixtures::ImageLayout TenTracks()
{
    fixtures::ImageLayout plan;
    plan.name = "ten";
    // 220 sectors in all.
    const uint32_t lengths[] = {7, 23, 41, 20, 3, 45, 1, 19, 21, 40};
    for (uint32_t n : lengths) {
        fixtures::ImageTrack t;
        t.sectors = n;
        plan.tracks.push_back(t);
    }
    return plan;
}

}  // namespace streamtest
