// What the stream tests share: a profile and a drive table of their own per
// test, descriptors, opening through mmioOpen and reading a stream whole.
#ifndef TESTS_STREAM_HARNESS_H
#define TESTS_STREAM_HARNESS_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "os2/mmio.h"
#include "tests/common/fixtures.h"

namespace streamtest {

// Every test gets a temporary folder, a user profile in it (USER_INI) and,
// once it asks for one, a drive table there.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a descriptor: "[TYPE]" then each key as a heading followed by its
    // value on the next line. Returns its path.
    std::string Descriptor(const std::vector<std::pair<std::string, std::string>>& keys,
                           const std::string& name = "track.CDA");
    // Writes the disc image and makes it drive E: (the only drive).
    fixtures::DiscImage UseImage(const fixtures::ImageLayout& plan);
    // Writes a test drive and makes it drive E: (the only drive).
    void UseTestDrive(const fixtures::TestDriveScript& plan);

    fixtures::TempDir dir;
};

// mmioOpen for reading; the MMIOINFO receives what the open left there.
HMMIO OpenStream(const std::string& path, MMIOINFO* info = nullptr);
// The stream's audio header through mmioGetHeader (zeros when it fails).
MMAUDIOHEADER HeaderOf(HMMIO h);
// Reads until a read answers 0 (or an error), with request sizes taken in
// turn from `sizes`; every answer must be within the request.
std::vector<uint8_t> ReadWhole(HMMIO h, const std::vector<LONG>& sizes);

// A value of the user profile, "" when absent; `found` tells which.
std::string ProfileText(const char* app, const char* key, bool* found = nullptr);
void SetProfile(const char* app, const char* key, const std::string& value);

// The position in the image's expected bytes of the first difference, or -1.
long FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want);
// "sector S frame F" of the sample pattern at a byte of delivered audio.
std::string Where(const std::vector<uint8_t>& audio, size_t at);

// Ten audio tracks of varied lengths from sector 150 (INDEX 01 at 0).
fixtures::ImageLayout TenTracks();

}  // namespace streamtest

#endif
