// What each operation of the CD-ROM interface hands to DosOpen, DosDevIOCtl
// and DosClose, byte for byte. The definitions below take the cdrom
// library's calls, record them and pass them on to doscalls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

// One DosDevIOCtl call as the library made it. The bytes of the data buffer are not kept, only
// whether there was one and its length; what came back in it is checked through the caller's own
// variables.
struct IoctlCall {
    HFILE handle;
    ULONG category, function;
    std::vector<uint8_t> params;  // as given, paramLength bytes
    ULONG paramLength;
    bool dataNull;
    ULONG dataLength;
    APIRET rc;
};
struct OpenCall {
    std::string name;
    ULONG cbFile, attribute, openFlags, openMode;
    bool eaNull;
    APIRET rc;
};
// The three logs are shared by the definitions below and the tests. They outlive a single test, so
// SetUp empties them, and nothing locks them, so recorded calls must not come from two threads at
// once.
std::vector<IoctlCall> ioctls;
std::vector<OpenCall> opens;
std::vector<HFILE> closes;

// Finds the definition that comes after this program's own in the search order. A plain call to
// DosOpen from the definition below would come back to itself and recurse without end. F must
// repeat the real signature exactly, since the cast checks nothing.
template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" APIRET DosOpen(PCSZ name, PHFILE phf, PULONG action, ULONG cbFile, ULONG attribute,
                          ULONG openFlags, ULONG openMode, PVOID ea) {
    static auto real = Next<APIRET (*)(PCSZ, PHFILE, PULONG, ULONG, ULONG, ULONG, ULONG, PVOID)>("DosOpen");
    APIRET rc = real(name, phf, action, cbFile, attribute, openFlags, openMode, ea);
    // Logged after the real call, because the record carries its result; a failed open is logged
    // as well. A null name is stored as an empty string, so the two look alike in the log.
    opens.push_back({name ? name : "", cbFile, attribute, openFlags, openMode, ea == nullptr, rc});
    return rc;
}

extern "C" APIRET DosClose(HFILE h) {
    static auto real = Next<APIRET (*)(HFILE)>("DosClose");
    // Logged before the real call and without its result, so closes counts attempts, including
    // those that fail.
    closes.push_back(h);
    return real(h);
}

extern "C" APIRET DosDevIOCtl(HFILE h, ULONG category, ULONG function, PVOID params, ULONG cbParm,
                              PULONG pcbParm, PVOID data, ULONG cbData, PULONG pcbData) {
    static auto real = Next<APIRET (*)(HFILE, ULONG, ULONG, PVOID, ULONG, PULONG, PVOID, ULONG, PULONG)>(
        "DosDevIOCtl");
    IoctlCall c{h, category, function, {}, cbParm, data == nullptr, cbData, 0};
    // The packet is copied before the real call, so the record shows what went in even if the
    // buffer is written to on the way. With null params the copy stays empty while paramLength
    // still holds cbParm.
    if (params) c.params.assign(static_cast<uint8_t*>(params), static_cast<uint8_t*>(params) + cbParm);
    c.rc = real(h, category, function, params, cbParm, pcbParm, data, cbData, pcbData);
    ioctls.push_back(c);
    return c.rc;
}

namespace {

using fixtures::TempDir;

class Packets : public ::testing::Test {
protected:
    void SetUp() override {
        // Two audio tracks of 1000 and 2000 sectors, the first numbered 3, hence the tracks 3 and
        // 4 expected below. F: and Q: stay without a drive.
        fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({1000, 2000}, 3);
        ASSERT_TRUE(fixtures::WriteTestDrive(dir.File("drive.txt"), plan));
        fixtures::UseDrives(dir.path, {{'C', "dir", dir.path}, {'E', "test", dir.File("drive.txt")}});
        ioctls.clear();
        opens.clear();
        closes.clear();
    }
    // Fails a test that leaves a handle open, so a test that opens a record must also close it.
    void TearDown() override { EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u); }
    TempDir dir;
};

const uint8_t kSig[] = {'C', 'D', '0', '1'};

TEST_F(Packets, EachRequestOnAnOpenRecord) {
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, "E:");
    EXPECT_EQ(opens[0].cbFile, 0u);
    EXPECT_EQ(opens[0].attribute, 0u);
    EXPECT_EQ(opens[0].openFlags, 0x0001u);
    EXPECT_EQ(opens[0].openMode, 0xA0C0u);
    EXPECT_TRUE(opens[0].eaNull);
    // A successful OpenDrive puts this mark where a by-name record has its drive name. The
    // requests below then use dev.handle and open nothing themselves.
    EXPECT_STREQ(dev.name, "@@@");

    ULONG status = 0;
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0, start = 0;
    BYTE control = 0xCC;
    std::vector<uint8_t> buf(3 * 2448);
    EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
    EXPECT_EQ(ResetDrive(&dev), 0u);
    EXPECT_EQ(SeekSector(&dev, 0x00000304u), 0u);
    EXPECT_EQ(ReadLong(&dev, 1, 0x00000203u, 3, buf.data(), 3 * 2448), 0u);
    EXPECT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
    EXPECT_EQ(QueryAudioTrack(&dev, 4, &start, &control), 0u);

    struct Want {
        ULONG category, function;
        std::vector<uint8_t> params;
        bool dataNull;
        ULONG dataLength;
    };
    // Sector addresses go out low byte first: 0x00000304 becomes 04 03 00 00 and 0x00000203
    // becomes 03 02 00 00. In the read packet the count 3 stands before the address as 3, 0. The
    // unequal bytes make a wrong order show.
    const std::vector<Want> want = {
        {0x80, 0x60, {'C', 'D', '0', '1'}, false, 4},
        {0x80, 0x40, {'C', 'D', '0', '1'}, true, 0},
        {0x80, 0x50, {'C', 'D', '0', '1', 1, 0x04, 0x03, 0x00, 0x00}, true, 0},
        {0x80, 0x72, {'C', 'D', '0', '1', 1, 3, 0, 0x03, 0x02, 0x00, 0x00, 0, 0}, false, 3 * 2448},
        {0x81, 0x61, {'C', 'D', '0', '1'}, false, 6},
        {0x81, 0x62, {'C', 'D', '0', '1', 4}, false, 5},
    };
    ASSERT_EQ(ioctls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(ioctls[i].handle, dev.handle);
        EXPECT_EQ(ioctls[i].category, want[i].category);
        EXPECT_EQ(ioctls[i].function, want[i].function);
        EXPECT_EQ(ioctls[i].paramLength, want[i].params.size());
        EXPECT_EQ(ioctls[i].params, want[i].params);
        EXPECT_EQ(ioctls[i].dataNull, want[i].dataNull);
        EXPECT_EQ(ioctls[i].dataLength, want[i].dataLength);
        EXPECT_EQ(ioctls[i].rc, 0u);
    }
    // What came back: tracks 3 and 4, lead-out 150 + 3000 = sector 3150 = 00:42:00.
    EXPECT_EQ(status, 0x40000000u);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 4);
    EXPECT_EQ(leadOut, 0x00002A00u);
    // Track 4 begins after the first 150 sectors and the 1000 of track 3.
    EXPECT_EQ(start, SectorToMsf(1150));
    EXPECT_EQ(control, 0);
    EXPECT_EQ(opens.size(), 1u);
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(CloseDrive(&dev), 0u);
    ASSERT_EQ(closes.size(), 1u);
    // CloseDrive has to leave dev.handle as it was, since it is read here after the close.
    EXPECT_EQ(closes[0], dev.handle);
}

TEST_F(Packets, DriveParametersNameTheDriveInThePacket) {
    EXPECT_EQ(QueryDriveParameters(4), 0u);    // E:
    // The request for F: is still issued and only then answered with an error, so two calls are
    // logged.
    EXPECT_NE(QueryDriveParameters(5), 0u);    // F: has no drive
    ASSERT_EQ(ioctls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ioctls[i].handle, 0xFFFFFFFFu);
        EXPECT_EQ(ioctls[i].category, 0x08u);
        EXPECT_EQ(ioctls[i].function, 0x63u);
        EXPECT_EQ(ioctls[i].params, (std::vector<uint8_t>{0, static_cast<uint8_t>(4 + i)}));
        EXPECT_FALSE(ioctls[i].dataNull);
        EXPECT_EQ(ioctls[i].dataLength, 129u);
    }
    EXPECT_TRUE(opens.empty());
}

// An index that does not fit the packet's byte names no drive: it is not
// taken modulo 256 (E: + 256 must not answer for E:), and nothing is issued.
TEST_F(Packets, DriveIndexBeyondTheByteIsRefused) {
    // The low bytes are 4, 0, 0xFF and 4; 0x10004 would also pass for E: if only the low 16 bits
    // were looked at.
    const ULONG indexes[] = {4 + 0x100, 0x100, 0xFFFFFFFFu, 4 + 0x10000};
    for (size_t i = 0; i < sizeof indexes / sizeof indexes[0]; ++i) {
        SCOPED_TRACE(i);
        ioctls.clear();
        EXPECT_EQ(QueryDriveParameters(indexes[i]), static_cast<ULONG>(ERROR_INVALID_DRIVE));
        EXPECT_TRUE(ioctls.empty());
    }
    EXPECT_EQ(QueryDriveParameters(4), 0u);  // the largest index of a byte still goes through
    // 0xFF fits the byte, so it is issued before it fails, which makes the second logged request.
    EXPECT_NE(QueryDriveParameters(0xFF), 0u);
    EXPECT_EQ(ioctls.size(), 2u);
}

// No record: every operation answers an error (CloseDrive: nothing to close,
// 0) and reaches neither DosOpen nor DosDevIOCtl.
TEST_F(Packets, NullRecordIssuesNothing) {
    ULONG status = 0xCCCCCCCCu;
    BYTE buf[2352];
    const ULONG bad = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(OpenDrive("E:", nullptr), bad);
    EXPECT_EQ(CloseDrive(nullptr), 0u);
    EXPECT_EQ(DeviceRequest(nullptr, 0x80, 0x60, const_cast<uint8_t*>(kSig), 4, &status, 4), bad);
    EXPECT_EQ(QueryDeviceStatus(nullptr, &status), bad);
    EXPECT_EQ(ResetDrive(nullptr), bad);
    EXPECT_EQ(SeekSector(nullptr, 0x200), bad);
    EXPECT_EQ(ReadLong(nullptr, 1, 0x200, 1, buf, sizeof buf), bad);
    EXPECT_EQ(QueryAudioDisc(nullptr, nullptr, nullptr, nullptr), bad);
    EXPECT_EQ(QueryAudioTrack(nullptr, 1, nullptr, nullptr), bad);
    EXPECT_EQ(status, 0xCCCCCCCCu);
    EXPECT_TRUE(opens.empty());
    EXPECT_TRUE(ioctls.empty());
    EXPECT_TRUE(closes.empty());
}

TEST_F(Packets, ByNameRequestsOpenAndCloseAroundEachRequest) {
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    ULONG status = 0;
    EXPECT_EQ(QueryDeviceStatus(&byName, &status), 0u);
    std::vector<uint8_t> buf(2352);
    EXPECT_EQ(ReadLong(&byName, 1, SectorToMsf(150), 1, buf.data(), 2352), 0u);
    ASSERT_EQ(opens.size(), 2u);
    ASSERT_EQ(ioctls.size(), 2u);
    ASSERT_EQ(closes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(opens[i].name, "E:");
        EXPECT_EQ(opens[i].openMode, 0xA0C0u);
        // The handle the request used is the one closed after it, so none outlives the call.
        EXPECT_EQ(closes[i], ioctls[i].handle);
    }
    EXPECT_STREQ(byName.name, "E:");
}

TEST_F(Packets, ByNameRequestThatCannotOpenIssuesNothing) {
    struct Case {
        const char* name;
        APIRET rc;  // DosOpen's own
    } cases[] = {{"", ERROR_FILE_NOT_FOUND}, {"F:", ERROR_INVALID_DRIVE}, {"Q:", ERROR_INVALID_DRIVE}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        CdDevice byName = {};
        strcpy(byName.name, cases[i].name);
        ioctls.clear();
        opens.clear();
        closes.clear();
        ULONG status = 0xCCCCCCCCu;
        EXPECT_EQ(QueryDeviceStatus(&byName, &status), cases[i].rc);
        EXPECT_EQ(status, 0xCCCCCCCCu);
        // One open even for the empty name: the library leaves the refusal to DosOpen and hands
        // its code on unchanged.
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].rc, cases[i].rc);
        EXPECT_TRUE(ioctls.empty());
        EXPECT_TRUE(closes.empty());
    }
}

TEST_F(Packets, FailedOpenDriveLeavesARecordThatClosesNothing) {
    CdDevice dev = {};
    memcpy(dev.name, "XY", 3);
    EXPECT_EQ(OpenDrive("F:", &dev), static_cast<ULONG>(ERROR_INVALID_DRIVE));
    EXPECT_STREQ(dev.name, "XY");
    // Only a record that OpenDrive filled has a handle to close. Neither the old name here nor the
    // zero handle below may lead to a DosClose.
    EXPECT_EQ(CloseDrive(&dev), 0u);
    EXPECT_TRUE(closes.empty());
    CdDevice zero = {};
    EXPECT_EQ(CloseDrive(&zero), 0u);
    EXPECT_TRUE(closes.empty());
}

TEST_F(Packets, LongNameRunsIntoTheHandleBytes) {
    // Eight bytes without a zero: the record reads as its first seven characters.
    CdDevice byName;
    // Copies no terminating zero, and the bytes beyond name land in the handle. The eighth
    // character, the last E, is cut off, so DosOpen gets E:\ABCD and not a name read on past the
    // record.
    memcpy(&byName, "E:\\ABCDE", 8);
    ULONG status = 0;
    EXPECT_NE(QueryDeviceStatus(&byName, &status), 0u);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, "E:\\ABCD");
    EXPECT_TRUE(ioctls.empty());
}

}  // namespace
