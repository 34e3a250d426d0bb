// The multimedia I/O layer through its public calls: the memory and DOS
// storage systems, a file-format IOProc over a child storage system (the way
// the effect chain uses MMIO), handle and argument checks, run-time IOProcs,
// and many files from many threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os2/dos.h"
#include "os2/mmio.h"
#include "os2/platform.h"

namespace fs = std::filesystem;

namespace {

// Drives the mmio calls with GoogleTest and checks each outcome from two sides: by the answers of
// the calls, and by looking at the memory block or disk file underneath. Memory files come from
// OpenMemory over a block the test owns, while disk files live in a TempDir and are filled or
// inspected with plain streams. UpperIoProc stands between the caller and a child storage system
// for as long as an UpperInstalled object lives. The IOProc table and the open handle count belong
// to the whole process, so tests undo their installs and compare counts with an earlier value.
// Buffers are prefilled with the poison byte, which tells untouched bytes from zeros and from
// text.
constexpr char kPoison = static_cast<char>(0xCC);

// Owns a fresh directory for one test and removes it with its contents at scope end, also when an
// ASSERT leaves the test early. mkdtemp replaces the XXXXXX inside tmpl itself, so path has to be
// taken after that call. The check is an EXPECT because ASSERT returns from its function, which a
// constructor does not allow.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "mmio-test-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Returns a string by value. Callers keep it in a local variable because mmioOpen is given a
    // writable pointer into it through data().
    std::string File(const std::string& name) const { return (path / name).string(); }
};

// The stream is closed when this returns, so the bytes are in the file before a test opens it
// through mmioOpen. An existing file is replaced.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string, which then fails the caller's comparison
// with the expected bytes.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens a memory file over `block` (cch bytes) with `flags`.
HMMIO OpenMemory(char* block, LONG cch, ULONG flags, ULONG* error = nullptr) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = block;
    info.cchBuffer = cch;
    HMMIO h = mmioOpen(nullptr, &info, flags);
    // mmioOpen leaves its reason in the local info, which is gone after the return, so a caller
    // that wants it must pass a pointer here.
    if (error) *error = info.ulErrorRet;
    return h;
}

// Reads the error stored with an open file by its last failed call. It needs a valid handle, so
// ask before mmioClose; a handle that is not open fails the EXPECT.
ULONG ErrorOf(HMMIO h) {
    MMIOINFO info{};
    EXPECT_EQ(mmioGetInfo(h, &info, 0), MMIO_SUCCESS);
    return info.ulErrorRet;
}

// The rewind the effect chain performs after every chunk.
void Rewind(HMMIO h) {
    MMIOINFO info;
    // The junk fill makes a difference if mmioGetInfo leaves a field unset: that field would then
    // carry 0x5A bytes into mmioSetInfo instead of harmless zeros.
    memset(&info, 0x5A, sizeof info);
    // A failed ASSERT in here returns from Rewind only; the calling test records the failure and
    // runs on.
    ASSERT_EQ(mmioGetInfo(h, &info, 0), MMIO_SUCCESS);
    ASSERT_EQ(mmioSetInfo(h, &info, 0), MMIO_SUCCESS);
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
}

// ---------------------------------------------------------------------------
// "MEM "

TEST(MemoryFile, WriteReadRewindAndWriteAgainAtTheStart) {
    char block[16];
    memset(block, kPoison, sizeof block);
    HMMIO h = OpenMemory(block, sizeof block, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, 0u);

    EXPECT_EQ(mmioWrite(h, "hello", 5), 5);
    EXPECT_EQ(std::string(block, 5), "hello");
    EXPECT_EQ(block[5], kPoison) << "a write lands only where it goes";

    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    char got[16];
    memset(got, kPoison, sizeof got);
    // The read asks for 16 bytes and gets 5: with MMIO_CREATE the file starts empty and its length
    // follows the writes, not the size of the block.
    EXPECT_EQ(mmioRead(h, got, sizeof got), 5) << "a created file holds what was written";
    EXPECT_EQ(std::string(got, 5), "hello");
    EXPECT_EQ(mmioRead(h, got, sizeof got), 0) << "end of the file";

    Rewind(h);
    // Overwriting 2 of 5 bytes does not shorten the file. The position becomes 2, while the end
    // stays at 5, as the two seeks below confirm.
    EXPECT_EQ(mmioWrite(h, "XY", 2), 2);
    EXPECT_EQ(std::string(block, 5), "XYllo") << "after the rewind the write lands at the start";
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 2);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 5);
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
}

TEST(MemoryFile, NamelessFileWithABlockIsAMemoryFile) {
    char block[8] = "abcdefg";
    MMIOINFO info{};
    // fccIOProc stays zero and there is no name, so the block is the one thing from which mmioOpen
    // can choose the storage system.
    info.pchBuffer = block;
    info.cchBuffer = sizeof block;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    ASSERT_NE(h, 0u);
    MMIOINFO now{};
    ASSERT_EQ(mmioGetInfo(h, &now, 0), MMIO_SUCCESS);
    EXPECT_EQ(now.fccIOProc, FOURCC_MEM);
    EXPECT_EQ(now.hmmio, h);
    char got[8];
    // The 8 bytes include the terminating NUL of the literal, which is why got can be compared as
    // a string afterwards.
    EXPECT_EQ(mmioRead(h, got, 8), 8) << "an existing block is the whole file";
    EXPECT_STREQ(got, "abcdefg");
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
}

TEST(MemoryFile, WritePastTheBlockIsCutAndAFullBlockRefusesWrites) {
    struct Case {
        LONG seekTo;
        LONG write;
        LONG answer;      // the write's result
        LONG stored;      // bytes changed in the block from seekTo on
    } cases[] = {
        {0, 8, 8, 8},     // exactly the block
        {0, 12, 8, 8},    // longer than the block: cut at its end
        {6, 4, 2, 2},     // from the middle: cut
        {8, 1, MMIO_ERROR, 0},  // at the end: nothing fits
        {8, 0, 0, 0},     // an empty write is no error
    };
    const char source[] = "0123456789AB";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // Only 8 of these 12 bytes are announced to mmioOpen, so a write that ran past the end
        // would change a guard byte and fail the byte loop instead of damaging the stack unseen.
        char block[8 + 4];  // 8 bytes of file, 4 guard bytes behind it
        memset(block, kPoison, sizeof block);
        HMMIO h = OpenMemory(block, 8, MMIO_CREATE | MMIO_WRITE);
        ASSERT_NE(h, 0u) << "case " << i;
        // The created file is still empty here, yet seeking to 6 or 8 succeeds: the limit for a
        // seek is the block's size, not the length written so far.
        ASSERT_EQ(mmioSeek(h, c.seekTo, SEEK_SET), c.seekTo) << "case " << i;
        EXPECT_EQ(mmioWrite(h, source, c.write), c.answer) << "case " << i;
        if (c.answer == MMIO_ERROR) {
            EXPECT_EQ(ErrorOf(h), (ULONG)MMIOERR_CANNOTWRITE) << "case " << i;
        }
        for (LONG b = 0; b < (LONG)sizeof block; ++b) {
            // Case 2 traced: from position 6 a write of 4 stores 2, so block[6] is '0', block[7]
            // is '1', and bytes 0 to 5 and 8 to 11 must still hold the poison value.
            bool written = b >= c.seekTo && b < c.seekTo + c.stored;
            char want = written ? source[b - c.seekTo] : kPoison;
            EXPECT_EQ(block[b], want) << "case " << i << " byte " << b;
        }
        // The position advances by what was stored, not by what was asked: 6 + 2 = 8 in case 2. A
        // refused or empty write leaves it where it was.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), c.seekTo + c.stored) << "case " << i;
        EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    }
}

TEST(MemoryFile, SeeksStayInsideTheBlock) {
    struct Case {
        LONG offset;
        LONG origin;
        LONG answer;  // MMIO_ERROR: refused, position stays at 3
    } cases[] = {
        {0, SEEK_SET, 0},   {10, SEEK_SET, 10}, {11, SEEK_SET, MMIO_ERROR},
        {-1, SEEK_SET, MMIO_ERROR}, {2, SEEK_CUR, 5}, {-4, SEEK_CUR, MMIO_ERROR},
        {0, SEEK_END, 6},   {4, SEEK_END, 10},  {5, SEEK_END, MMIO_ERROR},
        {0, 3, MMIO_ERROR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char block[10] = {};
        HMMIO h = OpenMemory(block, sizeof block, MMIO_CREATE | MMIO_READWRITE);
        ASSERT_NE(h, 0u);
        // Six bytes in a block of ten keep the two limits apart. SEEK_END counts from the length
        // 6, so offset 4 reaches 10 and is accepted, while offset 5 would reach 11 and is refused.
        ASSERT_EQ(mmioWrite(h, "abcdef", 6), 6);
        ASSERT_EQ(mmioSeek(h, 3, SEEK_SET), 3);
        EXPECT_EQ(mmioSeek(h, cases[i].offset, cases[i].origin), cases[i].answer) << "case " << i;
        // A refused seek must not move the position, so the 3 set above is expected again. A
        // successful seek answers the new position, which SEEK_CUR with offset 0 then repeats.
        LONG expected = cases[i].answer == MMIO_ERROR ? 3 : cases[i].answer;
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), expected) << "case " << i;
        EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    }
}

TEST(MemoryFile, AccessFollowsTheOpenFlags) {
    char block[8] = "1234567";
    char got[8];
    HMMIO ro = OpenMemory(block, sizeof block, MMIO_READ);
    ASSERT_NE(ro, 0u);
    EXPECT_EQ(mmioWrite(ro, "x", 1), MMIO_ERROR);
    // The error is fetched while the file is still open, since mmioGetInfo refuses a closed
    // handle.
    EXPECT_EQ(ErrorOf(ro), (ULONG)MMIOERR_READ_ONLY_FILE);
    EXPECT_STREQ(block, "1234567");
    EXPECT_EQ(mmioClose(ro, 0), MMIO_SUCCESS);

    HMMIO wo = OpenMemory(block, sizeof block, MMIO_WRITE);
    ASSERT_NE(wo, 0u);
    EXPECT_EQ(mmioRead(wo, got, 1), MMIO_ERROR);
    EXPECT_EQ(ErrorOf(wo), (ULONG)MMIOERR_WRITE_ONLY_FILE);
    EXPECT_EQ(mmioClose(wo, 0), MMIO_SUCCESS);
}

TEST(MemoryFile, WithoutABlockTheFileHasAZeroedBlockOfItsOwn) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    // With no pchBuffer, cchBuffer gives the size of the block to be made. MMIO_CREATE is absent,
    // so all 100 bytes count as file content and can be read at once.
    info.cchBuffer = 100;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    char got[100];
    // Without this fill, a read that delivered zeros could not be told from one that left the
    // buffer alone.
    memset(got, kPoison, sizeof got);
    EXPECT_EQ(mmioRead(h, got, sizeof got), 100);
    for (char c : got) ASSERT_EQ(c, 0);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    EXPECT_EQ(mmioWrite(h, "zz", 2), 2);
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);  // the block goes with the file (leak check)
}

TEST(MemoryFile, BadBlocksAreRefusedAtOpen) {
    char block[4];
    struct Case {
        char* buffer;
        LONG cch;
        ULONG error;
    } cases[] = {
        {block, 0, MMIOERR_INVALID_BUFFER_LENGTH},
        {block, -1, MMIOERR_INVALID_BUFFER_LENGTH},
        {nullptr, 0, MMIOERR_INVALID_BUFFER_LENGTH},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ULONG error = 0;
        EXPECT_EQ(OpenMemory(cases[i].buffer, cases[i].cch, MMIO_READ, &error), 0u) << "case " << i;
        EXPECT_EQ(error, cases[i].error) << "case " << i;
    }
    // Nothing here tells mmioOpen which IOProc to use, and that has its own error, different from
    // the one for a bad block length.
    MMIOINFO none{};
    EXPECT_EQ(mmioOpen(nullptr, &none, MMIO_READ), 0u) << "no name, no code, no block";
    EXPECT_EQ(none.ulErrorRet, (ULONG)MMIOERR_INVALID_PARAMETER);
    // With no MMIOINFO there is no place for an error code, so the zero handle is the whole
    // answer.
    EXPECT_EQ(mmioOpen(nullptr, nullptr, MMIO_READ), 0u);
}

// ---------------------------------------------------------------------------
// "DOS "

TEST(DosFile, CreateWriteSeekAndReadBack) {
    TempDir dir;
    std::string path = dir.File("data.raw");
    // The count covers the whole process and need not be zero, so the test compares with this
    // value to show that the close released the DOS handle.
    ULONG handlesBefore = PlatformOpenHandleCount();
    HMMIO h = mmioOpen(path.data(), nullptr, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    MMIOINFO info{};
    ASSERT_EQ(mmioGetInfo(h, &info, 0), MMIO_SUCCESS);
    EXPECT_EQ(info.fccIOProc, FOURCC_DOS) << "a plain name lands in the DOS storage system";

    std::string data(5000, '\0');
    // Neighbouring bytes differ by 7, starting 1, 8, 15, and the sequence repeats only after 256
    // bytes. A read that started a few bytes off would therefore not match the expected part.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    EXPECT_EQ(mmioWrite(h, data.data(), (LONG)data.size()), (LONG)data.size());
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 5000);
    EXPECT_EQ(mmioSeek(h, 1000, SEEK_SET), 1000);
    std::string got(3000, kPoison);
    EXPECT_EQ(mmioRead(h, got.data(), 3000), 3000);
    EXPECT_EQ(got, data.substr(1000, 3000));
    // Reading 3000 bytes from 1000 left the position at 4000, so going back 500 gives 3500. Only
    // 1500 of the 5000 bytes remain, which the next read must answer.
    EXPECT_EQ(mmioSeek(h, -500, SEEK_CUR), 3500);
    EXPECT_EQ(mmioRead(h, got.data(), 3000), 1500) << "a read stops at the end of the file";
    EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), MMIO_ERROR);
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    // Read after the close and through a plain stream, so this checks what reached the disk and
    // not what the mmio layer would report.
    EXPECT_EQ(ReadBytes(path), data);
    EXPECT_EQ(PlatformOpenHandleCount(), handlesBefore);
}

TEST(DosFile, OpeningAMissingFileFailsWithFileNotFound) {
    TempDir dir;
    std::string path = dir.File("absent.raw");
    MMIOINFO info{};
    EXPECT_EQ(mmioOpen(path.data(), &info, MMIO_READ), 0u);
    EXPECT_EQ(info.ulErrorRet, (ULONG)MMIOERR_FILE_NOT_FOUND);
    std::string inMissingDir = dir.File("no/such/dir.raw");
    MMIOINFO info2{};
    // Here the directory is missing too, and the caller must see the same code as for a missing
    // file.
    EXPECT_EQ(mmioOpen(inMissingDir.data(), &info2, MMIO_READ), 0u);
    EXPECT_EQ(info2.ulErrorRet, (ULONG)MMIOERR_FILE_NOT_FOUND);
}

TEST(DosFile, DeleteRequestDeletesAndKeepsNothingOpen) {
    TempDir dir;
    std::string path = dir.File("doomed.raw");
    WriteBytes(path, "bye");
    ULONG handlesBefore = PlatformOpenHandleCount();
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    // For MMIO_DELETE a nonzero result only means success. It is not a handle to an open file, as
    // the refused mmioClose below shows.
    HMMIO h = mmioOpen(path.data(), &info, MMIO_DELETE);
    EXPECT_NE(h, 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(mmioClose(h, 0), MMIOERR_INVALID_HANDLE) << "a delete leaves no file open";
    EXPECT_EQ(PlatformOpenHandleCount(), handlesBefore);

    MMIOINFO again{};
    again.fccIOProc = FOURCC_DOS;
    // The file is already gone, so a second delete must fail and say so in ulErrorRet.
    EXPECT_EQ(mmioOpen(path.data(), &again, MMIO_DELETE), 0u);
    EXPECT_EQ(again.ulErrorRet, (ULONG)MMIOERR_DELETE_FAILED);
}

// ---------------------------------------------------------------------------
// A file-format IOProc over a child storage system, written the way the
// effect IOProcs are: it opens its storage system through mmioOpen with
// fccIOProc = fccChildIOProc, passes a delete request on to it, and writes
// each chunk upper-cased into it.

const FOURCC kUpperFcc = mmioFOURCC('U', 'P', 'P', 'R');

// Keeps no state of its own: the child's handle sits in aulInfo[0] of the MMIOINFO that belongs to
// the open file, so several files can use this function at once. The slot is filled by MMIOM_OPEN
// and has meaning only for the messages after it.
LONG APIENTRY UpperIoProc(PVOID pmmioinfo, USHORT msg, LPARAM p1, LPARAM p2) {
    PMMIOINFO info = static_cast<PMMIOINFO>(pmmioinfo);
    if (!info) return MMIO_ERROR;
    HMMIO child = info->aulInfo[0];
    switch (msg) {
        case MMIOM_OPEN: {
            PSZ name = reinterpret_cast<PSZ>(p1);
            // With no child named, the storage system must be found from the name or the block. A
            // file to be created need not exist yet, so that case uses mmioDetermineSSIOProc;
            // mmioIdentifyStorageSystem would refuse a missing file.
            if (info->fccChildIOProc == 0) {
                FOURCC ss = 0;
                ULONG rc = (info->ulFlags & MMIO_CREATE)
                               ? mmioDetermineSSIOProc(name, info, &ss, nullptr)
                               : mmioIdentifyStorageSystem(name, info, &ss);
                // Returns without setting ulErrorRet, and mmioOpen then reports MMIOERR_CANNOTOPEN
                // to its caller.
                if (rc != MMIO_SUCCESS || ss == 0) return MMIO_ERROR;
                info->fccChildIOProc = ss;
            }
            // The copy carries pchBuffer and cchBuffer along, which is how a memory child receives
            // the caller's block, while the child's open cannot alter this file's own info.
            MMIOINFO copy = *info;
            // An IOProc given in pIOProc is used directly by mmioOpen, so a pointer to this
            // function left in the copy would make the open call itself again.
            copy.pIOProc = nullptr;
            copy.fccIOProc = info->fccChildIOProc;
            copy.ulFlags |= MMIO_NOIDENTIFY;
            HMMIO opened = mmioOpen(name, &copy, copy.ulFlags);
            // Must come before the handle is stored: after a delete, opened is a sign of success
            // and no open file. Every failure of the child becomes MMIOERR_DELETE_FAILED.
            if (info->ulFlags & MMIO_DELETE) {
                if (opened) return MMIO_SUCCESS;
                info->ulErrorRet = MMIOERR_DELETE_FAILED;
                return MMIO_ERROR;
            }
            if (!opened) {
                // The child's open wrote its error into the copy; without this line the caller
                // would lose the precise reason.
                info->ulErrorRet = copy.ulErrorRet;
                return MMIO_ERROR;
            }
            info->aulInfo[0] = opened;
            return MMIO_SUCCESS;
        }
        case MMIOM_WRITE: {
            // Works on a copy because the caller's bytes must not change; the tests pass string
            // literals, which may not be written to.
            std::string chunk(reinterpret_cast<const char*>(p1), static_cast<size_t>(p2));
            // The cast to unsigned char is needed since toupper is undefined for negative values
            // other than EOF, and char may be signed.
            for (char& c : chunk) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            // Upper-casing keeps the length, so the child's answer also counts the caller's bytes,
            // and a cut or refused write passes through unchanged.
            return mmioWrite(child, chunk.data(), (LONG)chunk.size());
        }
        case MMIOM_READ: return mmioRead(child, reinterpret_cast<PCHAR>(p1), (LONG)p2);
        case MMIOM_SEEK: return mmioSeek(child, (LONG)p1, (LONG)p2);
        // The parent owns the child handle, so it has to be closed here or it would stay open. Any
        // error of the child is reduced to MMIO_ERROR.
        case MMIOM_CLOSE: return mmioClose(child, 0) == MMIO_SUCCESS ? MMIO_SUCCESS : MMIO_ERROR;
        default: info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE; return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

// Installs UpperIoProc for one scope and checks both steps by the returned pointer. Removal in the
// destructor also happens when an ASSERT ends the test early, so the process-wide table does not
// carry the entry into later tests. Objects declared after it are destroyed before it.
struct UpperInstalled {
    UpperInstalled() { EXPECT_EQ(mmioInstallIOProc(kUpperFcc, UpperIoProc, MMIO_INSTALLPROC), UpperIoProc); }
    ~UpperInstalled() { EXPECT_EQ(mmioInstallIOProc(kUpperFcc, UpperIoProc, MMIO_REMOVEPROC), UpperIoProc); }
};

TEST(ChildStorage, EffectStyleFileOverAMemoryBlock) {
    UpperInstalled installed;
    char block[64];
    memset(block, kPoison, sizeof block);
    MMIOINFO io{};
    io.fccIOProc = kUpperFcc;
    io.cchBuffer = sizeof block;
    io.pchBuffer = block;
    // Naming the child skips the identification step in UpperIoProc. The memory file is then
    // opened over the block given above.
    io.fccChildIOProc = FOURCC_MEM;
    HMMIO h = mmioOpen(nullptr, &io, MMIO_CREATE | MMIO_WRITE | MMIO_NOIDENTIFY);
    ASSERT_NE(h, 0u) << "error " << io.ulErrorRet;

    EXPECT_EQ(mmioWrite(h, "abc", 3), 3);
    EXPECT_EQ(std::string(block, 3), "ABC") << "the output lies at the start of the block";
    Rewind(h);
    EXPECT_EQ(mmioWrite(h, "xy", 2), 2);
    // Only two bytes were overwritten, so the C of the first chunk is still in place: ABC becomes
    // XYC.
    EXPECT_EQ(std::string(block, 3), "XYC") << "after the rewind the next chunk lands at the start";
    Rewind(h);
    EXPECT_EQ(mmioWrite(h, "q", 1), 1);
    EXPECT_EQ(block[0], 'Q');

    MMIOINFO now{};
    ASSERT_EQ(mmioGetInfo(h, &now, 0), MMIO_SUCCESS);
    // The child's handle must be taken before the close, because afterwards mmioGetInfo no longer
    // answers for h.
    HMMIO child = now.aulInfo[0];
    EXPECT_NE(child, 0u);
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    EXPECT_EQ(mmioClose(child, 0), MMIOERR_INVALID_HANDLE) << "the IOProc closed its child";
}

TEST(ChildStorage, DeleteRequestThroughAFileFormatIOProcReachesTheDosFile) {
    UpperInstalled installed;
    TempDir dir;
    std::string path = dir.File("doomed.upr");
    WriteBytes(path, "x");
    MMIOINFO io{};
    io.fccIOProc = kUpperFcc;
    // The file still exists, so UpperIoProc can identify "DOS " by itself and pass the delete on.
    EXPECT_NE(mmioOpen(path.data(), &io, MMIO_DELETE), 0u);
    EXPECT_FALSE(fs::exists(path));
    // A file that is gone: with its storage system named, the request reaches
    // "DOS " and fails there; without, the IOProc cannot identify the storage.
    MMIOINFO again{};
    again.fccIOProc = kUpperFcc;
    again.fccChildIOProc = FOURCC_DOS;
    EXPECT_EQ(mmioOpen(path.data(), &again, MMIO_DELETE), 0u);
    EXPECT_EQ(again.ulErrorRet, (ULONG)MMIOERR_DELETE_FAILED);
    MMIOINFO unnamed{};
    unnamed.fccIOProc = kUpperFcc;
    // Identification fails inside UpperIoProc before any child is opened, so the answer is the
    // general open error and not MMIOERR_DELETE_FAILED.
    EXPECT_EQ(mmioOpen(path.data(), &unnamed, MMIO_DELETE), 0u);
    EXPECT_EQ(unnamed.ulErrorRet, (ULONG)MMIOERR_CANNOTOPEN);
}

TEST(ChildStorage, SetInfoTakesOnlyTheTranslateFlags) {
    char block[16] = {};
    HMMIO h = OpenMemory(block, sizeof block, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(mmioWrite(h, "abcd", 4), 4);
    MMIOINFO info{};
    ASSERT_EQ(mmioGetInfo(h, &info, 0), MMIO_SUCCESS);
    // Starts from the real values and spoils several fields, so a field that mmioSetInfo wrongly
    // accepted would show up in the checks below.
    MMIOINFO scribbled = info;
    scribbled.ulTranslate = MMIO_TRANSLATEDATA;
    scribbled.pchBuffer = nullptr;
    scribbled.cchBuffer = 1;
    scribbled.lDiskOffset = 99;
    scribbled.aulInfo[0] = 0;
    scribbled.pExtraInfoStruct = &scribbled;
    ASSERT_EQ(mmioSetInfo(h, &scribbled, 0), MMIO_SUCCESS);
    MMIOINFO after{};
    ASSERT_EQ(mmioGetInfo(h, &after, 0), MMIO_SUCCESS);
    EXPECT_EQ(after.ulTranslate, (ULONG)MMIO_TRANSLATEDATA);
    EXPECT_EQ(after.pchBuffer, block);
    EXPECT_EQ(after.cchBuffer, 16);
    EXPECT_EQ(after.pExtraInfoStruct, info.pExtraInfoStruct);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 4) << "the position is the storage system's";
    // Writing on from position 4 shows that the file still uses its original block and size,
    // beyond what mmioGetInfo reports.
    EXPECT_EQ(mmioWrite(h, "ef", 2), 2);
    EXPECT_EQ(std::string(block, 6), "abcdef");
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
}

// ---------------------------------------------------------------------------
// Handles and arguments

TEST(Handles, EveryCallAnswersAnErrorForAHandleThatIsNotOpen) {
    char block[8] = {};
    HMMIO closed = OpenMemory(block, sizeof block, MMIO_READWRITE);
    ASSERT_NE(closed, 0u);
    ASSERT_EQ(mmioClose(closed, 0), MMIO_SUCCESS);
    // Covers a handle that was valid a moment ago, zero, the largest 32-bit value, and a number
    // far above the one just given out.
    const HMMIO handles[] = {closed, 0, 0xFFFFFFFFu, closed + 1000000};
    for (size_t i = 0; i < sizeof handles / sizeof handles[0]; ++i) {
        HMMIO h = handles[i];
        char buf[40];
        MMIOINFO info{};
        // A recognisable start value: if one of the header calls stored something despite failing,
        // n would no longer be 7.
        LONG n = 7;
        EXPECT_EQ(mmioRead(h, buf, 4), MMIO_ERROR) << "handle " << i;
        EXPECT_EQ(mmioWrite(h, buf, 4), MMIO_ERROR) << "handle " << i;
        EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), MMIO_ERROR) << "handle " << i;
        EXPECT_EQ(mmioGetInfo(h, &info, 0), MMIOERR_INVALID_HANDLE) << "handle " << i;
        EXPECT_EQ(mmioSetInfo(h, &info, 0), MMIOERR_INVALID_HANDLE) << "handle " << i;
        EXPECT_EQ(mmioSendMessage(h, MMIOM_GETFORMATINFO, 0, 0), MMIO_ERROR) << "handle " << i;
        EXPECT_EQ(mmioGetHeader(h, buf, 40, &n, 0, 0), (ULONG)MMIOERR_INVALID_HANDLE) << "handle " << i;
        EXPECT_EQ(mmioSetHeader(h, buf, 40, &n, 0, 0), (ULONG)MMIOERR_INVALID_HANDLE) << "handle " << i;
        EXPECT_EQ(mmioQueryHeaderLength(h, &n, 0, 0), (ULONG)MMIOERR_INVALID_HANDLE) << "handle " << i;
        EXPECT_EQ(n, 7) << "handle " << i << ": outputs of a failed call stay untouched";
        EXPECT_EQ(mmioClose(h, 0), MMIOERR_INVALID_HANDLE) << "handle " << i;
    }
}

TEST(Handles, BadArgumentsAreRefusedAndTheFileStaysUsable) {
    char block[8] = "abcdefg";
    HMMIO h = OpenMemory(block, sizeof block, MMIO_READWRITE);
    ASSERT_NE(h, 0u);
    char buf[40];
    LONG n = 7;
    // The calls run while the table is being initialised, in the order written, and the loop
    // afterwards only compares. long long lets LONG and ULONG answers share one column.
    struct Case {
        const char* what;
        long long answer;
        long long expected;
    } cases[] = {
        {"read into null", mmioRead(h, nullptr, 4), MMIO_ERROR},
        {"read negative", mmioRead(h, buf, -1), MMIO_ERROR},
        {"write from null", mmioWrite(h, nullptr, 4), MMIO_ERROR},
        {"write negative", mmioWrite(h, "x", -5), MMIO_ERROR},
        {"get info into null", mmioGetInfo(h, nullptr, 0), MMIOERR_INVALID_PARAMETER},
        {"set info from null", mmioSetInfo(h, nullptr, 0), MMIOERR_INVALID_PARAMETER},
        {"header into null", mmioGetHeader(h, nullptr, 40, &n, 0, 0), MMIOERR_INVALID_PARAMETER},
        {"header negative", mmioGetHeader(h, buf, -1, &n, 0, 0), MMIOERR_INVALID_BUFFER_LENGTH},
        {"set header null", mmioSetHeader(h, nullptr, 40, &n, 0, 0), MMIOERR_INVALID_PARAMETER},
        {"header length null", mmioQueryHeaderLength(h, nullptr, 0, 0), MMIOERR_INVALID_PARAMETER},
        {"close through message", mmioSendMessage(h, MMIOM_CLOSE, 0, 0), MMIO_ERROR},
        {"open through message", mmioSendMessage(h, MMIOM_OPEN, 0, 0), MMIO_ERROR},
        {"storage refuses header", mmioGetHeader(h, buf, 40, &n, 0, 0), (ULONG)MMIOERR_UNSUPPORTED_MESSAGE},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(cases[i].answer, cases[i].expected) << "case " << i << ": " << cases[i].what;
    }
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(block, "abcdefg") << "no refused write reached the block";
    char got[8] = {};
    // The refused calls must not have moved the position, so this read still starts at 0 and finds
    // "abc".
    EXPECT_EQ(mmioRead(h, got, 3), 3) << "the file still works";
    EXPECT_EQ(std::string(got, 3), "abc");
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);

    MMIOINFO unknown{};
    unknown.fccIOProc = mmioFOURCC('Z', 'Z', 'Z', '9');
    EXPECT_EQ(mmioOpen(nullptr, &unknown, MMIO_READ), 0u);
    EXPECT_EQ(unknown.ulErrorRet, (ULONG)MMIOERR_IOPROC_NOT_FOUND);
    // Neither query may write its output when it fails, so this odd value has to survive all three
    // calls.
    FOURCC fcc = 0x11111111;
    char name[] = "x";
    EXPECT_NE(mmioIdentifyStorageSystem(nullptr, nullptr, &fcc), (ULONG)MMIO_SUCCESS);
    EXPECT_NE(mmioIdentifyStorageSystem(name, nullptr, nullptr), (ULONG)MMIO_SUCCESS);
    EXPECT_NE(mmioDetermineSSIOProc(nullptr, nullptr, &fcc, nullptr), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fcc, 0x11111111u);
    // No real count is negative, so a stored result would be noticed at the checks for -3.
    LONG count = -3;
    EXPECT_EQ(mmioQueryFormatCount(nullptr, nullptr, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioGetFormats(nullptr, -1, buf, &count, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioGetFormats(nullptr, 2, nullptr, &count, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(count, -3);
    MMFORMATINFO fi{};
    fi.fccIOProc = unknown.fccIOProc;
    EXPECT_EQ(mmioGetFormatName(&fi, buf, sizeof buf, &count, 0, 0), (ULONG)MMIOERR_IOPROC_NOT_FOUND);
    // This code does have an IOProc, so the errors expected next come from the buffer arguments
    // and not from a failed lookup.
    fi.fccIOProc = FOURCC_MEM;
    EXPECT_EQ(mmioGetFormatName(&fi, buf, 0, &count, 0, 0), (ULONG)MMIOERR_INVALID_BUFFER_LENGTH);
    EXPECT_EQ(mmioGetFormatName(&fi, nullptr, 10, &count, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioGetFormatName(nullptr, buf, 10, &count, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(mmioIdentifyFile(nullptr, nullptr, &fi, &fcc, 0, 0), (ULONG)MMIOERR_INVALID_PARAMETER);
}

TEST(StorageQueries, IdentifyAndDetermine) {
    TempDir dir;
    std::string existing = dir.File("here.raw");
    WriteBytes(existing, "x");
    std::string missing = dir.File("gone.raw");
    char block[4];
    MMIOINFO withBlock{};
    withBlock.pchBuffer = block;
    withBlock.cchBuffer = sizeof block;

    FOURCC fcc = 0;
    EXPECT_EQ(mmioIdentifyStorageSystem(existing.data(), nullptr, &fcc), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fcc, FOURCC_DOS);
    // Reset to a value that is no storage system, to show that a failed query leaves the output
    // alone.
    fcc = 0x11111111;
    EXPECT_EQ(mmioIdentifyStorageSystem(missing.data(), nullptr, &fcc), (ULONG)MMIOERR_FILE_NOT_FOUND);
    EXPECT_EQ(fcc, 0x11111111u);
    EXPECT_EQ(mmioIdentifyStorageSystem(nullptr, &withBlock, &fcc), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fcc, FOURCC_MEM);

    char remainder[CCHMAXPATH];
    memset(remainder, kPoison, sizeof remainder);
    fcc = 0;
    EXPECT_EQ(mmioDetermineSSIOProc(missing.data(), nullptr, &fcc, remainder), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fcc, FOURCC_DOS) << "a file to create needs not exist";
    EXPECT_EQ(std::string(remainder), missing);
    // The remainder pointer may be null when the caller does not want that text.
    EXPECT_EQ(mmioDetermineSSIOProc(nullptr, &withBlock, &fcc, nullptr), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fcc, FOURCC_MEM);
    // Five characters more than the remainder buffer can hold. The call must refuse the name as a
    // whole; the poison byte in remainder[0] shows that not even a shortened copy was written.
    std::string tooLong(CCHMAXPATH + 5, 'a');
    memset(remainder, kPoison, sizeof remainder);
    EXPECT_EQ(mmioDetermineSSIOProc(tooLong.data(), nullptr, &fcc, remainder),
              (ULONG)MMIOERR_INVALID_BUFFER_LENGTH);
    EXPECT_EQ(remainder[0], kPoison);
}

// Short texts are padded with spaces, so "AB" gives 'A', 'B', ' ', ' ', and anything after the
// fourth character is dropped. Empty and null texts give 0 instead of four spaces. Upper-casing
// happens only with MMIO_TOUPPER and leaves digits alone.
TEST(FourCC, StringToFourCC) {
    struct Case {
        const char* text;
        ULONG flags;
        FOURCC expected;
    } cases[] = {
        {"CDDA", 0, mmioFOURCC('C', 'D', 'D', 'A')},
        {"cdda", 0, mmioFOURCC('c', 'd', 'd', 'a')},
        {"cdda", MMIO_TOUPPER, mmioFOURCC('C', 'D', 'D', 'A')},
        {"AB", 0, mmioFOURCC('A', 'B', ' ', ' ')},
        {"a1b", MMIO_TOUPPER, mmioFOURCC('A', '1', 'B', ' ')},
        {"ABCDEF", 0, mmioFOURCC('A', 'B', 'C', 'D')},
        {"MEM", 0, FOURCC_MEM},
        {"", 0, 0},
        {nullptr, MMIO_TOUPPER, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(mmioStringToFOURCC(cases[i].text, cases[i].flags), cases[i].expected) << "case " << i;
    }
}

// Answers 1 to every message, which mmioOpen takes as a refusal. The install test uses only the
// address of this function and of SecondProc.
LONG APIENTRY FirstProc(PVOID, USHORT, LPARAM, LPARAM) { return 1; }
LONG APIENTRY SecondProc(PVOID, USHORT, LPARAM, LPARAM) { return 2; }

TEST(InstallIOProc, InstallFindRemoveInLastInFirstOutOrder) {
    const FOURCC fcc = mmioFOURCC('T', 'S', 'T', '1');
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, FirstProc, MMIO_INSTALLPROC), FirstProc);
    EXPECT_EQ(mmioInstallIOProc(fcc, SecondProc, MMIO_INSTALLPROC), SecondProc);
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC), SecondProc);
    // Removes the older entry from beneath the newer one, so the find that follows must still
    // answer SecondProc.
    EXPECT_EQ(mmioInstallIOProc(fcc, FirstProc, MMIO_REMOVEPROC), FirstProc) << "a named IOProc is removed";
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC), SecondProc);
    // With no function named, removal takes the entry that a find would answer.
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_REMOVEPROC), SecondProc);
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_REMOVEPROC), nullptr);

    // Four requests that must change nothing: a zero code, no function, no action flag, and two
    // actions at once. The find after them confirms that no entry was left behind.
    EXPECT_EQ(mmioInstallIOProc(0, FirstProc, MMIO_INSTALLPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_INSTALLPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, FirstProc, 0), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, FirstProc, MMIO_INSTALLPROC | MMIO_FINDPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC), nullptr);

    PMMIOPROC dos = mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC);
    EXPECT_NE(dos, nullptr);
    // A null answer alone could still hide a removal, so the next line checks that the same
    // function is found again.
    EXPECT_EQ(mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_REMOVEPROC), nullptr) << "built in";
    EXPECT_EQ(mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC), dos);
}

TEST(InstallIOProc, PIOProcGivenAtOpenIsUsedWithoutInstalling) {
    MMIOINFO info{};
    info.pIOProc = FirstProc;  // answers 1 to MMIOM_OPEN: a refusal
    EXPECT_EQ(mmioOpen(nullptr, &info, MMIO_READ), 0u);
    EXPECT_EQ(info.ulErrorRet, (ULONG)MMIOERR_CANNOTOPEN) << "no error stored: the general one";
}

// ---------------------------------------------------------------------------
// Threads

TEST(Threads, ManyFilesFromManyThreads) {
    // Eight threads each run 40 rounds with one memory and one disk file, which makes 8 * 40 * 2 =
    // 640 handles in all.
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    constexpr int kBytes = 512;
    TempDir dir;
    ULONG handlesBefore = PlatformOpenHandleCount();
    // Serves as a starting gate: each thread adds one and waits until all have arrived, so that
    // their first calls overlap as far as possible.
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::vector<HMMIO>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The other variables are
        // captured by reference and stay alive until the join below.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            // Every thread asks for the registry at the same moment.
            if (!mmioInstallIOProc(FOURCC_MEM, nullptr, MMIO_FINDPROC)) ++failures;
            std::string path = dir.File("t" + std::to_string(t) + ".raw");
            std::vector<char> block(kBytes), data(kBytes), got(kBytes);
            for (int r = 0; r < kRounds; ++r) {
                // The start value moves by 31 from thread to thread and by 7 from round to round,
                // so data mixed up between neighbouring threads or left from the previous round
                // does not match.
                for (int i = 0; i < kBytes; ++i) data[i] = static_cast<char>(t * 31 + r * 7 + i);
                HMMIO mem = OpenMemory(block.data(), kBytes, MMIO_CREATE | MMIO_READWRITE);
                HMMIO file = mmioOpen(path.data(), nullptr, MMIO_CREATE | MMIO_READWRITE);
                if (!mem || !file) {
                    ++failures;
                    continue;
                }
                // No lock is needed: the outer vector has its full size before the threads start,
                // and each thread appends only to its own element.
                seen[t].push_back(mem);
                seen[t].push_back(file);
                // The chain stops at the first failing step. Both files are rewound before either
                // is read, since the writes leave their positions at the end.
                bool ok = mmioWrite(mem, data.data(), kBytes) == kBytes &&
                          mmioWrite(file, data.data(), kBytes) == kBytes &&
                          mmioSeek(mem, 0, SEEK_SET) == 0 && mmioSeek(file, 0, SEEK_SET) == 0 &&
                          mmioRead(mem, got.data(), kBytes) == kBytes && got == data &&
                          mmioRead(file, got.data(), kBytes) == kBytes && got == data;
                if (!ok) ++failures;
                if (mmioClose(mem, 0) != MMIO_SUCCESS || mmioClose(file, 0) != MMIO_SUCCESS) ++failures;
            }
        });
    }
    // The join must come before seen is read, because the threads append to it without a lock.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<HMMIO> all;
    size_t total = 0;
    for (const auto& v : seen) {
        // The set drops duplicates, so a handle value given out twice, even after its first file
        // was closed, would make the set smaller than the total.
        all.insert(v.begin(), v.end());
        total += v.size();
    }
    // Falls short of 640 if a round was skipped because one of its opens failed.
    EXPECT_EQ(total, size_t(kThreads * kRounds * 2));
    EXPECT_EQ(all.size(), total) << "no handle was given out twice";
    EXPECT_EQ(PlatformOpenHandleCount(), handlesBefore);
}

}  // namespace
