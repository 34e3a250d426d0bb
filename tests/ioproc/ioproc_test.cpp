// The CDDA IOProc's entry and format messages. Every message case runs twice:
// against the dispatcher linked into this test, and against MMIOENTRY of
// audigrab.so as MMIO finds it through the build's registry and dlopen. The
// client's view (format listing, identification, headers of an open stream,
// the refusal of writing) goes through mmioOpen and the other mmio calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ioproc/entry.h"
#include "ioproc/instance.h"
#include "os2/mmio.h"

namespace fs = std::filesystem;

namespace {

// Fills buffers before a call so that an untouched byte can be told from a written one. The
// fixture header uses the values 1 to 40, so its bytes cannot be mistaken for it.
constexpr unsigned char kPoison = 0xCC;
// Differs from the error values the cases expect (6510, 6524 and -2); finding it afterwards means
// the IOProc reported nothing.
constexpr ULONG kPoisonError = 0xC0FFEEu;
const FOURCC kCdda = mmioFOURCC('C', 'D', 'D', 'A');
// 29 characters, hence the lNameLength of 30 with the NUL and the result of 29 without it.
const char kName[] = "Audio Disc Direct Sector Feed";

// Gives the dispatcher the signature of an installed IOProc, so the fixture can hold either entry
// in one pointer.
LONG APIENTRY LinkedEntry(PVOID info, USHORT msg, LPARAM p1, LPARAM p2) {
    return DispatchIOProcMessage(info, msg, p1, p2);
}

PMMIOPROC RegistryEntry() { return mmioInstallIOProc(kCdda, nullptr, MMIO_FINDPROC); }

// An MMIOINFO whose every byte is poisoned and that has no open stream.
MMIOINFO PoisonedInfo() {
    MMIOINFO info;
    memset(&info, kPoison, sizeof info);
    // A poisoned pointer here would look like an open stream and be followed, so it is the one
    // field that must be null.
    info.pExtraInfoStruct = nullptr;
    info.ulErrorRet = kPoisonError;
    return info;
}

// A stream record as an open would leave it, with a header whose every byte
// tells its offset.
struct FixtureStream {
    StreamInstance* s;
    FixtureStream() {
        s = static_cast<StreamInstance*>(calloc(1, sizeof(StreamInstance)));
        unsigned char* h = reinterpret_cast<unsigned char*>(&s->audioHeader);
        // Byte 0 holds 1 and byte 39 holds 40, so a copy that is shifted, cut short or left at
        // zero shows up at the exact offset.
        for (size_t i = 0; i < sizeof s->audioHeader; ++i) h[i] = static_cast<unsigned char>(i + 1);
        // The position lies inside the track range and is unlike both ends, so a reset to either
        // would be noticed.
        s->currentSector = 1234;
        s->startSector = 1000;
        s->endSector = 2000;
    }
    // The fixture owns the record. A test must not let a close message reach an entry that would
    // free it as well.
    ~FixtureStream() { free(s); }
};

// A memory file holding `bytes`, opened through MMIO for reading.
struct MemoryFile {
    // Declared before the handle and destroyed after it, so the block under the memory file
    // outlives the close in the destructor.
    std::string bytes;
    HMMIO h = 0;
    explicit MemoryFile(const std::string& b) : bytes(b + '\0') {
        // An empty file is a created one (it holds nothing) over a block of one byte.
        MMIOINFO info{};
        info.fccIOProc = FOURCC_MEM;
        info.pchBuffer = bytes.data();
        // Takes the size without the appended NUL; otherwise "[TYPE" would be a file of six bytes
        // rather than five.
        info.cchBuffer = b.empty() ? 1 : static_cast<LONG>(b.size());
        h = mmioOpen(nullptr, &info, b.empty() ? MMIO_CREATE | MMIO_READWRITE : MMIO_READ);
        EXPECT_NE(h, 0u);
    }
    ~MemoryFile() { mmioClose(h, 0); }
};

// Runs each case once per parameter: false sends straight to the linked dispatcher, true to the
// procedure the registry yields. Cases use Send alone, so both must give the same answers.
class Entry : public ::testing::TestWithParam<bool> {
protected:
    PMMIOPROC entry_ = nullptr;
    void SetUp() override {
        entry_ = GetParam() ? RegistryEntry() : LinkedEntry;
        // A fatal failure in SetUp keeps the test body from running, so no case calls through a
        // null entry.
        ASSERT_NE(entry_, nullptr) << "CDDA is not in the registry " << getenv("MMPM2_INI");
    }
    LONG Send(PVOID info, USHORT msg, LPARAM p1 = 0, LPARAM p2 = 0) { return entry_(info, msg, p1, p2); }
};

INSTANTIATE_TEST_SUITE_P(LinkedAndLoaded, Entry, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Registry" : "Linked"; });

// Proves that the "Registry" runs really reach the shared object: dladdr maps the address back to
// its file and symbol. Were it the linked dispatcher, both parameters would test the same code.
TEST(RegistryEntryPoint, ComesFromTheLoadedModule) {
    PMMIOPROC proc = RegistryEntry();
    ASSERT_NE(proc, nullptr);
    Dl_info dl{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(proc), &dl), 0);
    EXPECT_EQ(fs::path(dl.dli_fname).filename(), "audigrab.so");
    EXPECT_STREQ(dl.dli_sname, "MMIOENTRY");
}

// The record is compared as raw memory against one that starts zeroed, so fields the IOProc has no
// value for must be written as zero and not left poisoned. The numbers are spelled out, which pins
// the binary values and not just the constants' names.
TEST_P(Entry, GetFormatInfoFillsTheWholeRecord) {
    MMFORMATINFO expected;
    memset(&expected, 0, sizeof expected);
    expected.ulStructLen = 40;
    expected.fccIOProc = kCdda;
    expected.ulIOProcType = 2;
    expected.ulMediaType = 2;
    expected.ulFlags = 237;
    memcpy(expected.szDefaultFormatExt, "CDA", 4);
    expected.ulCodePage = 437;
    expected.ulLanguage = 9;
    expected.lNameLength = 30;

    MMIOINFO info = PoisonedInfo();
    // The answer needs no MMIOINFO, so a null one must give the same record.
    PMMIOINFO infos[] = {nullptr, &info};
    for (size_t i = 0; i < 2; ++i) {
        MMFORMATINFO fi;
        memset(&fi, kPoison, sizeof fi);
        EXPECT_EQ(Send(infos[i], MMIOM_GETFORMATINFO, (LPARAM)&fi), MMIO_SUCCESS) << "case " << i;
        EXPECT_EQ(memcmp(&fi, &expected, sizeof fi), 0) << "case " << i << ": every byte written";
        EXPECT_EQ(fi.fccIOProc & 0xFF, (ULONG)'C') << "first byte lowest";
    }
    // A null record is refused, and the MMIOINFO's error field is left alone.
    EXPECT_EQ(Send(&info, MMIOM_GETFORMATINFO, 0), MMIO_ERROR);
    EXPECT_EQ(Send(nullptr, MMIOM_GETFORMATINFO, 0), MMIO_ERROR);
    EXPECT_EQ(info.ulErrorRet, kPoisonError);
}

// The full name is given only from length 31 on; below that the short "CDA" is, cut to fit with
// its NUL. Length 3 holds "CD" and answers 2, length 1 holds just the NUL and answers 0, and zero
// or less writes nothing. The result never counts the NUL.
TEST_P(Entry, GetFormatNameByLength) {
    struct Case {
        LPARAM length;
        const char* text;  // what the buffer holds before its NUL; null: nothing written
        LONG result;
    } cases[] = {
        {-1, nullptr, 0}, {0, nullptr, 0}, {1, "", 0}, {2, "C", 1}, {3, "CD", 2},
        {4, "CDA", 3},    {5, "CDA", 3},   {29, "CDA", 3}, {30, "CDA", 3},
        {31, kName, 29},  {32, kName, 29}, {1000, kName, 29},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        unsigned char buf[64];
        memset(buf, kPoison, sizeof buf);
        EXPECT_EQ(Send(nullptr, MMIOM_GETFORMATNAME, (LPARAM)buf, c.length), c.result) << "case " << i;
        size_t written = c.text ? strlen(c.text) + 1 : 0;
        if (c.text) {
            EXPECT_STREQ(reinterpret_cast<char*>(buf), c.text) << "case " << i;
        }
        // Stops at the first stray byte, since one overrun would otherwise print a failure for
        // each byte after it.
        for (size_t b = written; b < sizeof buf; ++b) {
            ASSERT_EQ(buf[b], kPoison) << "case " << i << ": byte " << b << " written";
        }
        // A negative length counts as no room at all, so it allows zero written bytes.
        EXPECT_LE((LPARAM)written, c.length < 0 ? 0 : c.length) << "case " << i << ": past the length";
    }
    EXPECT_EQ(Send(nullptr, MMIOM_GETFORMATNAME, 0, 100), 0) << "null buffer";
}

// The rows fit one rule: the name has at least six characters and contains ".CDA" in capitals
// anywhere. "A.CDA" has five and fails, "X.CDA.OLD" passes although its extension differs, and
// "ABCDEF" is long enough but lacks the text.
TEST_P(Entry, IdentifyByNameLooksAtTheNameOnly) {
    struct Case {
        const char* name;
        bool ours;
    } cases[] = {
        {"AB.CDA", true},        {"X.CDA.OLD", true},  {"A.CDA", false},
        {"track.cda", false},    {"TRACK.cda", false}, {".CDA", false},
        {"AB.CDX", false},       {"E:\\MUSIC\\T03.CDA", true}, {"/tmp/t.CDA", true},
        {"ABCDEF", false},
    };
    // The contents say "[TYPE]": a name, when given, decides alone.
    MemoryFile typed("[TYPE]\r\n");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        MMIOINFO info = PoisonedInfo();
        LONG want = cases[i].ours ? MMIO_SUCCESS : MMIO_ERROR;
        // The handle's contents would be accepted on their own, so a refusal of "track.cda" shows
        // that a given name is not followed by a look into the file.
        EXPECT_EQ(Send(&info, MMIOM_IDENTIFYFILE, (LPARAM)cases[i].name, typed.h), want)
            << "case " << i << " " << cases[i].name;
        EXPECT_EQ(Send(nullptr, MMIOM_IDENTIFYFILE, (LPARAM)cases[i].name, 0), want) << "case " << i;
        EXPECT_EQ(info.ulErrorRet, kPoisonError) << "case " << i;
    }
    // Moving by 0 from the current place returns the position; still being 0 means no message
    // above read from the handle.
    EXPECT_EQ(mmioSeek(typed.h, 0, SEEK_CUR), 0) << "the contents were not read";
    EXPECT_EQ(Send(nullptr, MMIOM_IDENTIFYFILE, 0, 0), MMIO_ERROR) << "neither name nor file";
}

// The marker has six characters and must lie wholly in the first ten bytes. In "abcd[TYPE]" it
// fills offsets 4 to 9 and fits; in "abcde[TYPE]" it would need offset 10.
TEST_P(Entry, IdentifyByContentsReadsTenBytes) {
    struct Case {
        // A std::string keeps embedded zeros: the row built with length 7 holds a zero byte
        // followed by the marker, which a plain C string would lose.
        std::string bytes;
        bool ours;
    } cases[] = {
        {"[TYPE]\r\nAUDIO\r\n", true},
        {"\r\n[TYPE]\r\n", true},
        {"abcd[TYPE]", true},           // ends at the tenth byte
        {"abcde[TYPE]\r\n", false},     // begins at the sixth byte: no longer fits
        {"[TYPE]", true},
        {"[TYPE", false},               // shorter than 6 bytes
        {"", false},
        {std::string("\0[TYPE]", 7), false},  // the search stops at a zero byte
        {"[type]\r\n", false},
        {"[TRACK]\r\n[TYPE]", false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Opened anew for each row, so that the read starts at offset 0.
        MemoryFile file(cases[i].bytes);
        MMIOINFO info = PoisonedInfo();
        // A null name is what sends the IOProc to the contents behind the handle.
        EXPECT_EQ(Send(&info, MMIOM_IDENTIFYFILE, 0, file.h), cases[i].ours ? MMIO_SUCCESS : MMIO_ERROR)
            << "case " << i;
        EXPECT_EQ(info.ulErrorRet, kPoisonError) << "case " << i;
    }
}

// The length is fixed and depends on neither an MMIOINFO nor an open stream, so a client can size
// its buffer before anything else.
TEST_P(Entry, QueryHeaderLengthIsAlways40) {
    MMIOINFO info = PoisonedInfo();
    FixtureStream stream;
    EXPECT_EQ(Send(nullptr, MMIOM_QUERYHEADERLENGTH), 40);
    EXPECT_EQ(Send(&info, MMIOM_QUERYHEADERLENGTH), 40);
    info.pExtraInfoStruct = stream.s;
    EXPECT_EQ(Send(&info, MMIOM_QUERYHEADERLENGTH), 40);
    EXPECT_EQ(info.ulErrorRet, kPoisonError);
}

// The checks run in the order stream, length, buffer. Without a stream the answer is 0 and the
// error field stays as it was; with one, 39 bytes and a null buffer report 6510, the length's
// error, while 40 bytes and a null buffer report 6524. The row of -40 needs a signed comparison,
// as an unsigned one would take it for a huge length.
TEST_P(Entry, GetHeaderChecksLengthThenBuffer) {
    struct Case {
        bool info;
        bool stream;
        LPARAM length;
        bool buffer;
        LONG result;
        ULONG error;  // ulErrorRet afterwards
    } cases[] = {
        {true, true, 40, true, 40, kPoisonError},
        {true, true, 1000, true, 40, kPoisonError},
        {true, true, 39, true, 0, 6510},
        {true, true, 39, false, 0, 6510},  // the length is checked first
        {true, true, 0, false, 0, 6510},
        {true, true, -40, true, 0, 6510},
        {true, true, 40, false, 0, 6524},
        {true, false, 40, true, 0, kPoisonError},  // no open stream
        {false, false, 40, true, 0, kPoisonError},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        FixtureStream stream;
        MMIOINFO info = PoisonedInfo();
        if (c.stream) info.pExtraInfoStruct = stream.s;
        unsigned char buf[64];
        memset(buf, kPoison, sizeof buf);
        EXPECT_EQ(Send(c.info ? &info : nullptr, MMIOM_GETHEADER, c.buffer ? (LPARAM)buf : 0, c.length),
                  c.result) << "case " << i;
        EXPECT_EQ(info.ulErrorRet, c.error) << "case " << i;
        for (size_t b = 0; b < sizeof buf; ++b) {
            // Just 40 bytes may change, even in the row that claims 1000: the real buffer has 64,
            // so copying by the claimed length would run past it.
            unsigned char want = (c.result == 40 && b < 40) ? static_cast<unsigned char>(b + 1) : kPoison;
            ASSERT_EQ(buf[b], want) << "case " << i << " byte " << b;
        }
    }
}

// With an MMIOINFO the refusal is -2, both returned and stored in ulErrorRet. Without one there is
// nowhere to store it, and the answer is MMIO_ERROR, except for MMIOM_SETHEADER, which answers 0.
TEST_P(Entry, WritingAndUnknownMessagesAreRefused) {
    struct Case {
        USHORT msg;
        LONG withInfo;
        LONG withoutInfo;
    } cases[] = {
        {MMIOM_WRITE, -2, MMIO_ERROR},
        {MMIOM_SETHEADER, -2, 0},
        {0, -2, MMIO_ERROR},
        {MMIOM_START, -2, MMIO_ERROR},
        {MMIOM_START + 1, -2, MMIO_ERROR},
        {MMIOM_START + 2, -2, MMIO_ERROR},
        {MMIOM_START + 14, -2, MMIO_ERROR},
        {MMIOM_USER, -2, MMIO_ERROR},
        {0xFFFF, -2, MMIO_ERROR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Each row gets its own open stream, so that a message which closed or moved it would fail
        // in its own row and not in a later one.
        FixtureStream stream;
        MMIOINFO info = PoisonedInfo();
        info.pExtraInfoStruct = stream.s;
        char data[8] = "samples";
        EXPECT_EQ(Send(&info, cases[i].msg, (LPARAM)data, 7), cases[i].withInfo) << "case " << i;
        EXPECT_EQ(info.ulErrorRet, (ULONG)-2) << "case " << i;
        EXPECT_EQ(info.pExtraInfoStruct, stream.s) << "case " << i << ": the stream stays open";
        EXPECT_EQ(stream.s->currentSector, 1234u) << "case " << i << ": its position unchanged";
        EXPECT_EQ(Send(nullptr, cases[i].msg, (LPARAM)data, 7), cases[i].withoutInfo) << "case " << i;
    }
}

// Read and seek answer 0 here, not MMIO_ERROR, while close and an open without an MMIOINFO do
// answer MMIO_ERROR. The poisoned buffer shows that the read stored nothing.
TEST_P(Entry, StreamMessagesWithoutAStreamAnswerAsForNoOpenStream) {
    MMIOINFO info = PoisonedInfo();
    char buf[16];
    memset(buf, kPoison, sizeof buf);
    EXPECT_EQ(Send(&info, MMIOM_READ, (LPARAM)buf, sizeof buf), 0);
    EXPECT_EQ(Send(nullptr, MMIOM_READ, (LPARAM)buf, sizeof buf), 0);
    EXPECT_EQ(Send(&info, MMIOM_SEEK, 2352, SEEK_SET), 0);
    EXPECT_EQ(Send(nullptr, MMIOM_SEEK, 2352, SEEK_SET), 0);
    EXPECT_EQ(Send(&info, MMIOM_CLOSE), MMIO_ERROR);
    EXPECT_EQ(Send(nullptr, MMIOM_CLOSE), MMIO_ERROR);
    EXPECT_EQ(Send(nullptr, MMIOM_OPEN, (LPARAM) "AB.CDA"), MMIO_ERROR);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr);
    for (unsigned char c : buf) ASSERT_EQ(c, kPoison);
}

// ---------------------------------------------------------------------------
// A client's view through MMIO.

TEST(Client, ListsTheFormatAndItsName) {
    // A zero field in the template matches everything, so the code alone narrows the listing to
    // one format.
    MMFORMATINFO tmpl{};
    tmpl.fccIOProc = kCdda;
    LONG count = -1;
    ASSERT_EQ(mmioQueryFormatCount(&tmpl, &count, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(count, 1);
    // Room for two records with one expected, so the second can show that nothing was written past
    // the count.
    MMFORMATINFO list[2];
    memset(list, kPoison, sizeof list);
    LONG read = -1;
    ASSERT_EQ(mmioGetFormats(&tmpl, 2, list, &read, 0, 0), (ULONG)MMIO_SUCCESS);
    ASSERT_EQ(read, 1);
    EXPECT_EQ(list[0].ulStructLen, 40u);
    EXPECT_EQ(list[0].fccIOProc, kCdda);
    EXPECT_EQ(list[0].ulIOProcType, (ULONG)MMIO_IOPROC_FILEFORMAT);
    EXPECT_EQ(list[0].ulMediaType, (ULONG)MMIO_MEDIATYPE_AUDIO);
    EXPECT_EQ(list[0].ulFlags, 237u);
    EXPECT_STREQ(list[0].szDefaultFormatExt, "CDA");
    EXPECT_EQ(list[0].ulCodePage, 437u);
    EXPECT_EQ(list[0].ulLanguage, 9u);
    EXPECT_EQ(list[0].lNameLength, 30);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&list[1])[0], kPoison) << "one record only";

    // Audio file formats include it; every format includes the storage systems too.
    MMFORMATINFO audio{};
    audio.ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    audio.ulMediaType = MMIO_MEDIATYPE_AUDIO;
    LONG all = 0, audioCount = 0;
    ASSERT_EQ(mmioQueryFormatCount(&audio, &audioCount, 0, 0), (ULONG)MMIO_SUCCESS);
    ASSERT_EQ(mmioQueryFormatCount(nullptr, &all, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_GE(audioCount, 1);
    // The two extra formats are at least FOURCC_DOS and FOURCC_MEM, which the audio file format
    // template leaves out.
    EXPECT_GE(all, audioCount + 2);
    std::vector<MMFORMATINFO> every(all);
    ASSERT_EQ(mmioGetFormats(nullptr, all, every.data(), &read, 0, 0), (ULONG)MMIO_SUCCESS);
    ASSERT_EQ(read, all);
    int cdda = 0, dos = 0, mem = 0;
    for (const auto& f : every) {
        cdda += f.fccIOProc == kCdda;
        dos += f.fccIOProc == FOURCC_DOS;
        mem += f.fccIOProc == FOURCC_MEM;
    }
    // Exactly one of each: a second CDDA would mean the IOProc was registered twice.
    EXPECT_EQ(cdda, 1);
    EXPECT_EQ(dos, 1);
    EXPECT_EQ(mem, 1);

    char name[64];
    memset(name, kPoison, sizeof name);
    LONG got = -1;
    // The entry itself answers "CDA" for 30 bytes, yet a client passing 30 gets the whole name, so
    // MMIO cannot be handing the client's length straight to the IOProc.
    ASSERT_EQ(mmioGetFormatName(&list[0], name, list[0].lNameLength, &got, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_STREQ(name, kName) << "a buffer of lNameLength bytes gets the whole name";
    EXPECT_EQ(got, 29);
    memset(name, kPoison, sizeof name);
    // Ten bytes hold nine characters and the NUL; name[10] is the first byte past them and must
    // keep its poison.
    ASSERT_EQ(mmioGetFormatName(&list[0], name, 10, &got, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_STREQ(name, "Audio Dis");
    EXPECT_EQ(got, 9);
    EXPECT_EQ(static_cast<unsigned char>(name[10]), kPoison);
}

TEST(Client, IdentifiesFilesByExtensionNameAndContents) {
    std::string tmpl = (fs::temp_directory_path() / "ioproc-identify-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the directory's name is read from tmpl only after the
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    struct Case {
        const char* name;
        std::string bytes;
        FOURCC expected;
    } cases[] = {
        {"AB.CDA", "no descriptor", kCdda},             // the registry's extension
        {"A.CDA", "", kCdda},                           // MMIO's extension rule, any length
        {"track.cda", "x", kCdda},                      // extensions match in any case
        {"X.CDA.OLD", "no descriptor", kCdda},          // the IOProc recognises the name
        {"start.txt", "[TYPE]\r\nAUDIO\r\n", kCdda},    // ... or the contents
        {"crlf.txt", "\r\n[TYPE]\r\n", kCdda},
        {"sixth.txt", "12345[TYPE]\r\n", FOURCC_DOS},
        {"short.txt", "[TYP", FOURCC_DOS},
        {"plain.txt", "hello, world", FOURCC_DOS},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string path = (dir / cases[i].name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before MMIO looks at it.
        std::ofstream(path, std::ios::binary) << cases[i].bytes;
        MMFORMATINFO fi;
        memset(&fi, kPoison, sizeof fi);
        FOURCC ss = 0;
        ASSERT_EQ(mmioIdentifyFile(path.data(), nullptr, &fi, &ss, 0, 0), (ULONG)MMIO_SUCCESS) << "case " << i;
        // "A.CDA" and "track.cda" are names the IOProc refuses when asked directly; here MMIO's
        // own extension match finds them first.
        EXPECT_EQ(fi.fccIOProc, cases[i].expected) << "case " << i << " " << cases[i].name;
        EXPECT_EQ(ss, FOURCC_DOS) << "case " << i;
    }
    // Without asking the IOProcs only the extension counts.
    std::string start = (dir / "start.txt").string();
    MMFORMATINFO fi{};
    // The same start.txt was recognised as CDDA by its contents above; with the IOProcs not asked,
    // ".txt" leaves plain DOS storage.
    ASSERT_EQ(mmioIdentifyFile(start.data(), nullptr, &fi, nullptr, 0, MMIO_NOIDENTIFY), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fi.fccIOProc, FOURCC_DOS);
    std::string missing = (dir / "missing.CDA").string();
    // A matching extension is not enough, as the file must exist.
    EXPECT_EQ(mmioIdentifyFile(missing.data(), nullptr, &fi, nullptr, 0, 0), (ULONG)MMIOERR_FILE_NOT_FOUND);
    fs::remove_all(dir);
}

// A stand-in for the stream open: the CDDA IOProc as the registry loaded it,
// with MMIOM_OPEN and MMIOM_CLOSE replaced so that a stream record exists.
// Every other message reaches the real entry point through MMIO.
PMMIOPROC g_cdda = nullptr;
// An IOProc is a bare function pointer with no argument for test data, so both globals must be set
// before the mmioOpen that uses them. This one only borrows the fixture's record.
StreamInstance* g_stream = nullptr;

LONG APIENTRY OpenedCdda(PVOID pmmioinfo, USHORT msg, LPARAM p1, LPARAM p2) {
    PMMIOINFO info = static_cast<PMMIOINFO>(pmmioinfo);
    if (msg == MMIOM_OPEN) {
        // No file is touched, so the "T.CDA" of the test needs not to exist.
        info->pExtraInfoStruct = g_stream;
        return MMIO_SUCCESS;
    }
    if (msg == MMIOM_CLOSE) {
        // Drops the pointer without freeing it, since FixtureStream frees the record; letting the
        // real close handle it could release it twice.
        info->pExtraInfoStruct = nullptr;
        return MMIO_SUCCESS;
    }
    return g_cdda(pmmioinfo, msg, p1, p2);
}

TEST(Client, HeadersAndWritesOfAnOpenStream) {
    g_cdda = RegistryEntry();
    ASSERT_NE(g_cdda, nullptr);
    FixtureStream stream;
    g_stream = stream.s;
    // A code of its own leaves the CDDA registration, and with it g_cdda, as it was.
    const FOURCC fcc = mmioFOURCC('T', 'C', 'D', 'A');
    ASSERT_EQ(mmioInstallIOProc(fcc, OpenedCdda, MMIO_INSTALLPROC), OpenedCdda);
    MMIOINFO open{};
    open.fccIOProc = fcc;
    char name[] = "T.CDA";
    HMMIO h = mmioOpen(name, &open, MMIO_READ);
    ASSERT_NE(h, 0u);

    LONG length = 0;
    EXPECT_EQ(mmioQueryHeaderLength(h, &length, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(length, 40);

    MMAUDIOHEADER header;
    memset(&header, kPoison, sizeof header);
    LONG got = -1;
    EXPECT_EQ(mmioGetHeader(h, &header, sizeof header, &got, 0, 0), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(got, 40);
    EXPECT_EQ(memcmp(&header, &stream.s->audioHeader, sizeof header), 0);

    got = -1;
    EXPECT_EQ(mmioGetHeader(h, &header, 39, &got, 0, 0), (ULONG)MMIOERR_INVALID_BUFFER_LENGTH);
    // A refused call leaves the count untouched, hence the -1 set before it.
    EXPECT_EQ(got, -1);
    // Sends the message directly, so that the IOProc itself sees the null buffer; its error is
    // then read back from the stream's MMIOINFO.
    EXPECT_EQ(mmioSendMessage(h, MMIOM_GETHEADER, 0, 39), 0) << "39 bytes and no buffer";
    MMIOINFO now{};
    ASSERT_EQ(mmioGetInfo(h, &now, 0), MMIO_SUCCESS);
    EXPECT_EQ(now.ulErrorRet, 6510u);

    EXPECT_EQ(mmioWrite(h, "samples", 7), -2);
    ASSERT_EQ(mmioGetInfo(h, &now, 0), MMIO_SUCCESS);
    EXPECT_EQ(now.ulErrorRet, (ULONG)-2);
    EXPECT_EQ(now.pExtraInfoStruct, stream.s) << "the stream stays open";
    EXPECT_EQ(stream.s->currentSector, 1234u) << "its position unchanged";
    EXPECT_EQ(mmioSetHeader(h, &header, sizeof header, &got, 0, 0), (ULONG)MMIOERR_UNSUPPORTED_MESSAGE);

    MMFORMATINFO fi{};
    EXPECT_EQ(mmioSendMessage(h, MMIOM_GETFORMATINFO, (LPARAM)&fi, 0), MMIO_SUCCESS);
    // The stream was opened under 'TCDA' but the record says CDDA, which shows that the real entry
    // filled it.
    EXPECT_EQ(fi.fccIOProc, kCdda);

    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    EXPECT_EQ(mmioInstallIOProc(fcc, OpenedCdda, MMIO_REMOVEPROC), OpenedCdda);
}

}  // namespace
