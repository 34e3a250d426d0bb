// The device requests a stream makes. This executable's DosDevIOCtl stands in
// front of the platform's (the IOProc module binds to the executable's
// exported symbol first), records every CD-ROM request and forwards it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "os2/dos.h"
#include "tests/stream/harness.h"

namespace {

// Requests other than read long and seek keep sector and count at 0, and a seek keeps count at 0,
// so look at function before trusting either field.
struct Request {
    ULONG function;  // category 0x80 function: 0x72 read long, 0x50 seek ...
    uint32_t sector; // start sector of read long and seek
    uint32_t count;  // sectors of read long
    HFILE handle;
};

// Guards gLog, because the hook runs on whichever thread makes a device request while a test may
// be copying or clearing the log.
std::mutex gLock;
std::vector<Request> gLog;

// The address is stored low part first: frame, second, minute, with 75 frames to the second and
// 4500 to the minute. Bytes {0, 2, 0} give 150. Nothing is subtracted, so results compare directly
// with the start sectors of an image.
uint32_t SectorOfPacket(const BYTE* p)
{
    return (uint32_t)p[2] * 4500 + (uint32_t)p[1] * 75 + p[0];
}

}  // namespace

// C linkage keeps the name unmangled and default visibility keeps it exported; the binding by name
// depends on both. A request is logged before it is forwarded, so one that fails in the platform
// is recorded too, and the caller gets the platform's own result.
extern "C" __attribute__((visibility("default"))) APIRET DosDevIOCtl(
    HFILE hDevice, ULONG category, ULONG function, PVOID pParams, ULONG cbParmLenMax,
    PULONG pcbParmLen, PVOID pData, ULONG cbDataLenMax, PULONG pcbDataLen)
{
    using Fn = APIRET (*)(HFILE, ULONG, ULONG, PVOID, ULONG, PULONG, PVOID, ULONG, PULONG);
    // RTLD_NEXT searches the objects after this one; a default lookup could find this function
    // again and recurse without end. The static is initialised once, even with several threads
    // calling.
    static Fn real = (Fn)dlsym(RTLD_NEXT, "DosDevIOCtl");
    if (category == 0x80 && pParams) {
        const BYTE* p = (const BYTE*)pParams;
        Request r{function, 0, 0, hDevice};
        // The length is checked before the packet is read. A shorter read long is still logged,
        // with sector and count 0. The count is 16 bits, low byte first: bytes 20 and 0 mean 20
        // sectors.
        if (function == 0x72 && cbParmLenMax >= 13) {
            r.count = (uint32_t)p[5] | (uint32_t)p[6] << 8;
            r.sector = SectorOfPacket(p + 7);
        } else if (function == 0x50 && cbParmLenMax >= 9) {
            r.sector = SectorOfPacket(p + 5);
        }
        // The guard ends with this block, so the lock is not held while the real request runs.
        std::lock_guard<std::mutex> g(gLock);
        gLog.push_back(r);
    }
    return real(hDevice, category, function, pParams, cbParmLenMax, pcbParmLen, pData,
                cbDataLenMax, pcbDataLen);
}

namespace streamtest {
namespace {

using fixtures::kSectorBytes;

const ULONG kReadLong = 0x72;
const ULONG kSeek = 0x50;

class Requests : public StreamTest {
protected:
    // Called after an open to drop the requests of the open itself, or before one when those are
    // what the test counts.
    void Clear()
    {
        std::lock_guard<std::mutex> g(gLock);
        gLog.clear();
    }
    // Returns the matching requests in the order they were made, then empties the whole log, other
    // functions included. Asking for reads therefore also discards the seeks made so far.
    std::vector<Request> Taken(ULONG function)
    {
        std::lock_guard<std::mutex> g(gLock);
        std::vector<Request> out;
        for (const Request& r : gLog)
            if (r.function == function)
                out.push_back(r);
        gLog.clear();
        return out;
    }
    // Two reads of 20 sectors from 150 come out as " [150+20] [170+20]"; the leading space lets
    // the text follow a message directly.
    std::string Describe(const std::vector<Request>& rs)
    {
        std::string s;
        for (const Request& r : rs)
            s += " [" + std::to_string(r.sector) + "+" + std::to_string(r.count) + "]";
        return s.empty() ? " none" : s;
    }
};

// The reads walk through all 45 sectors, 105840 bytes. After 4 + 2348 bytes one sector is used up;
// the 100000 bytes then take 43 sectors (101136 bytes) and leave 1136; those bring the position to
// 103488, which is 44 * 2352.
TEST_F(Requests, ReadSizesAskTheDriveForWhatTheRequestNeeds)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    const uint32_t first = image.tracks[5].start;  // track 6: 45 sectors
    std::vector<uint8_t> want = image.Expected(first, 45);
    HMMIO h = OpenStream(Descriptor({{"TRACK", "6"}}));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got(45 * kSectorBytes);
    Clear();

    // 4 bytes: one sector asked, 2348 carried; 2348 more: no request at all
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 4), 4);
    std::vector<Request> reads = Taken(kReadLong);
    ASSERT_EQ(reads.size(), 1u) << Describe(reads);
    EXPECT_EQ(reads[0].sector, first);
    EXPECT_EQ(reads[0].count, 1u);
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 4, 2348), 2348);
    reads = Taken(kReadLong);
    EXPECT_TRUE(reads.empty()) << Describe(reads);

    // 100000 bytes: 43 sectors in requests of 20, 20 and 3; 1136 carried
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 2352, 100000), 100000);
    reads = Taken(kReadLong);
    ASSERT_EQ(reads.size(), 3u) << Describe(reads);
    const uint32_t counts[] = {20, 20, 3};
    // The 4-byte read already took the first sector, so the large read begins one sector later.
    uint32_t next = first + 1;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].sector, next) << "request " << i;
        EXPECT_EQ(reads[i].count, counts[i]) << "request " << i;
        next += counts[i];
    }
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 102352, 1136), 1136);
    reads = Taken(kReadLong);
    EXPECT_TRUE(reads.empty()) << "the carried 1136 bytes need no request:" << Describe(reads);

    // the rest: 1 sector short of the end, then past the end only what is left
    const LONG rest = (LONG)(45 * kSectorBytes) - 103488;
    // Asks for 7352 bytes although the buffer has room for just the 2352 that remain, so the
    // answer must stop at the end of the track.
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 103488, rest + 5000), rest);
    reads = Taken(kReadLong);
    ASSERT_EQ(reads.size(), 1u) << Describe(reads);
    EXPECT_EQ(reads[0].sector, first + 44);
    EXPECT_EQ(reads[0].count, 1u);
    EXPECT_EQ(mmioRead(h, (PCHAR)got.data(), 10), 0);
    EXPECT_TRUE(Taken(kReadLong).empty());
    EXPECT_EQ(FirstDifference(got, want), -1) << Where(got, (size_t)FirstDifference(got, want));
    mmioClose(h, 0);
}

TEST_F(Requests, CarriedBytesAtTheEndAreDeliveredBeforeTheEnd)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    const uint32_t first = image.tracks[4].start;  // track 5: 3 sectors
    HMMIO h = OpenStream(Descriptor({{"TRACK", "5"}}));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got(3 * kSectorBytes);
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 3 * 2352 - 100), 3 * 2352 - 100);
    Clear();
    // Of 7056 bytes 6956 are delivered, so 100 are still carried. They must come back as a short
    // read without a request, and the next read reports the end.
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 3 * 2352 - 100, 4000), 100);
    EXPECT_TRUE(Taken(kReadLong).empty());
    EXPECT_EQ(mmioRead(h, (PCHAR)got.data(), 4000), 0);
    EXPECT_EQ(FirstDifference(got, image.Expected(first, 3)), -1);
    mmioClose(h, 0);
}

TEST_F(Requests, SeeksPositionTheDrive)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    const uint32_t first = image.tracks[2].start;
    // Cleared before the open, unlike in the read tests, because the seek made by the open is
    // itself checked.
    Clear();
    HMMIO h = OpenStream(Descriptor({{"TRACK", "3"}}));
    ASSERT_NE(h, 0u);
    std::vector<Request> seeks = Taken(kSeek);
    ASSERT_EQ(seeks.size(), 1u) << "the open positions the drive";
    EXPECT_EQ(seeks[0].sector, first);
    // 11761 is rounded down to the whole sector at 11760, so the drive is sent to the sixth sector
    // of the track.
    EXPECT_EQ(mmioSeek(h, 5 * 2352 + 1, SEEK_SET), 5 * 2352);
    seeks = Taken(kSeek);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].sector, first + 5);
    EXPECT_EQ(mmioSeek(h, 0, 7), MMIOERR_UNSUPPORTED_MESSAGE);
    EXPECT_TRUE(Taken(kSeek).empty());
    mmioClose(h, 0);
}

TEST_F(Requests, DuplicateFilterReadsEveryChunkAgainThroughItsOwnHandle)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    const uint32_t first = image.tracks[5].start;
    HMMIO h = OpenStream(Descriptor({{"TRACK", "6"}, {"DUPLICATEFILTER", "1"}}));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got(100000);
    Clear();
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 100000), 100000);
    std::vector<Request> reads = Taken(kReadLong);
    // Three chunks (20, 20 and 3 sectors), each read twice, make six requests.
    ASSERT_EQ(reads.size(), 6u) << "each chunk once more, equal reads need no third:"
                                << Describe(reads);
    const uint32_t counts[] = {20, 20, 3};
    uint32_t next = first;
    for (size_t i = 0; i < 3; ++i) {
        // The log alternates: even entries are the stream's own reads, odd ones the repeats of the
        // same sectors. For the second chunk these are entries 2 and 3.
        const Request& stream = reads[2 * i];
        const Request& again = reads[2 * i + 1];
        EXPECT_EQ(stream.sector, next) << "chunk " << i;
        EXPECT_EQ(again.sector, next) << "chunk " << i;
        EXPECT_EQ(again.count, counts[i]) << "chunk " << i;
        EXPECT_NE(again.handle, stream.handle) << "chunk " << i << ": re-read by name";
        next += counts[i];
    }
    std::vector<uint8_t> want = image.Expected(first, 43);
    // 43 sectors are 101136 bytes; the expected data is cut to the 100000 that were asked for.
    want.resize(100000);
    EXPECT_EQ(FirstDifference(got, want), -1);
    mmioClose(h, 0);
}

}  // namespace
}  // namespace streamtest
