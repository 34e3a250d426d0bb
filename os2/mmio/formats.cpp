// Which IOProc serves a named file, and what an application learns of the
// formats MMIO knows: their count, their format information, their names.
#include <cstring>

#include "internal.h"

namespace os2mmio {
namespace {

constexpr size_t kFormatNameRoom = 256;  // room offered to an IOProc for its name
constexpr ULONG kIdentifyOpenFlags = MMIO_READ | MMIO_DENYNONE | MMIO_NOIDENTIFY;

// The extension of the last component of a name: after its last dot, empty
// when there is none.
std::string ExtensionOf(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    const char* dot = strrchr(base, '.');
    return dot ? std::string(dot + 1) : std::string();
}

// Asks a file-format IOProc whether it recognises a file. The IOProc gets a
// scratch MMIOINFO of its own: nothing it writes there reaches a file.
bool Recognises(const IoProc& p, PSZ name, HMMIO contents) {
    MMIOINFO scratch{};
    scratch.fccIOProc = p.fcc;
    return p.proc(&scratch, MMIOM_IDENTIFYFILE, reinterpret_cast<LPARAM>(name),
                  static_cast<LPARAM>(contents)) == MMIO_SUCCESS;
}

bool Matches(const MMFORMATINFO& fi, const MMFORMATINFO* tmpl) {
    if (!tmpl) return true;
    return (!tmpl->fccIOProc || tmpl->fccIOProc == fi.fccIOProc) &&
           (!tmpl->ulIOProcType || tmpl->ulIOProcType == fi.ulIOProcType) &&
           (!tmpl->ulMediaType || tmpl->ulMediaType == fi.ulMediaType);
}

// The format information of every IOProc that answers MMIOM_GETFORMATINFO
// and matches the template; fccIOProc is the code MMIO knows it by.
std::vector<MMFORMATINFO> Formats(const MMFORMATINFO* tmpl) {
    std::vector<MMFORMATINFO> out;
    for (const IoProc& p : ListIoProcs()) {
        MMFORMATINFO fi{};
        MMIOINFO scratch{};
        scratch.fccIOProc = p.fcc;
        if (p.proc(&scratch, MMIOM_GETFORMATINFO, reinterpret_cast<LPARAM>(&fi), 0) !=
            MMIO_SUCCESS) {
            continue;
        }
        fi.fccIOProc = p.fcc;
        if (Matches(fi, tmpl)) out.push_back(fi);
    }
    return out;
}

}  // namespace

ULONG ChooseIoProcForName(PSZ name, const MMIOINFO& info, ULONG flags, IoProc& out) {
    if (FindIoProcByExtension(ExtensionOf(name), out)) return MMIO_SUCCESS;
    if (!(flags & MMIO_NOIDENTIFY)) {
        std::vector<IoProc> formats;
        for (const IoProc& p : ListIoProcs()) {
            if (p.type == MMIO_IOPROC_FILEFORMAT) formats.push_back(p);
        }
        for (const IoProc& p : formats) {
            if (Recognises(p, name, 0)) {
                out = p;
                return MMIO_SUCCESS;
            }
        }
        if (!(flags & (MMIO_CREATE | MMIO_DELETE)) && !formats.empty()) {
            MMIOINFO ss{};
            FOURCC fcc = 0;
            HMMIO h = 0;
            if (mmioIdentifyStorageSystem(name, nullptr, &fcc) == MMIO_SUCCESS) {
                ss.fccIOProc = fcc;
                h = mmioOpen(name, &ss, kIdentifyOpenFlags);
            }
            bool found = false;
            for (size_t i = 0; h && !found && i < formats.size(); ++i) {
                if (mmioSeek(h, 0, SEEK_SET) != 0) break;
                found = Recognises(formats[i], nullptr, h);
                if (found) out = formats[i];
            }
            if (h) mmioClose(h, 0);
            if (found) return MMIO_SUCCESS;
        }
    }
    FOURCC fcc = 0;
    ULONG rc = (flags & MMIO_CREATE)
                   ? mmioDetermineSSIOProc(name, const_cast<PMMIOINFO>(&info), &fcc, nullptr)
                   : mmioIdentifyStorageSystem(name, const_cast<PMMIOINFO>(&info), &fcc);
    // A file that cannot be identified goes to "DOS ", whose open then says
    // precisely what is wrong with it.
    if (rc != MMIO_SUCCESS) fcc = FOURCC_DOS;
    return FindIoProc(fcc, out) ? MMIO_SUCCESS : MMIOERR_IOPROC_NOT_FOUND;
}

}  // namespace os2mmio

using os2mmio::IoProc;

// Counts the formats that match the template (see mmio.h) into
// *plNumFormats. Every IOProc is asked MMIOM_GETFORMATINFO; one that does not
// answer it is not counted. Returns MMIO_SUCCESS, or
// MMIOERR_INVALID_PARAMETER for a null output. ulReserved and ulFlags are
// not used. May read the registry.
OS2_API ULONG mmioQueryFormatCount(PMMFORMATINFO pmmformatinfo, PLONG plNumFormats,
                                   ULONG ulReserved, ULONG ulFlags) {
    if (!plNumFormats) return MMIOERR_INVALID_PARAMETER;
    *plNumFormats = static_cast<LONG>(os2mmio::Formats(pmmformatinfo).size());
    return MMIO_SUCCESS;
}

// Copies the format information of up to lNumFormats matching formats, in
// the order of mmioQueryFormatCount, to the array of MMFORMATINFO at
// pFormatInfoList; *plFormatsRead receives how many. Returns MMIO_SUCCESS;
// MMIOERR_INVALID_PARAMETER for a null plFormatsRead, a negative
// lNumFormats, or a null list with a positive lNumFormats (nothing written).
OS2_API ULONG mmioGetFormats(PMMFORMATINFO pmmformatinfo, LONG lNumFormats, PVOID pFormatInfoList,
                             PLONG plFormatsRead, ULONG ulReserved, ULONG ulFlags) {
    if (!plFormatsRead || lNumFormats < 0 || (!pFormatInfoList && lNumFormats > 0)) {
        return MMIOERR_INVALID_PARAMETER;
    }
    std::vector<MMFORMATINFO> all = os2mmio::Formats(pmmformatinfo);
    PMMFORMATINFO list = static_cast<PMMFORMATINFO>(pFormatInfoList);
    LONG n = 0;
    for (; n < lNumFormats && static_cast<size_t>(n) < all.size(); ++n) list[n] = all[n];
    *plFormatsRead = n;
    return MMIO_SUCCESS;
}

// The name of the format whose code is pmmformatinfo->fccIOProc, from its
// IOProc's MMIOM_GETFORMATNAME (asked with room for 256 bytes, so that an
// IOProc's full name always fits), copied into pszFormatName (cchFormatName
// bytes, NUL-terminated, cut when the name is longer). *plBytesRead (may be
// null) receives the characters copied, the NUL not counted. Returns
// MMIO_SUCCESS; MMIOERR_INVALID_PARAMETER for a null pmmformatinfo or
// buffer; MMIOERR_INVALID_BUFFER_LENGTH for cchFormatName below 1;
// MMIOERR_IOPROC_NOT_FOUND for an unknown code. Nothing is written on
// failure.
OS2_API ULONG mmioGetFormatName(PMMFORMATINFO pmmformatinfo, PSZ pszFormatName,
                                LONG cchFormatName, PLONG plBytesRead, ULONG ulReserved,
                                ULONG ulFlags) {
    if (!pmmformatinfo || !pszFormatName) return MMIOERR_INVALID_PARAMETER;
    if (cchFormatName < 1) return MMIOERR_INVALID_BUFFER_LENGTH;
    IoProc p;
    if (!os2mmio::FindIoProc(pmmformatinfo->fccIOProc, p)) return MMIOERR_IOPROC_NOT_FOUND;
    char name[os2mmio::kFormatNameRoom + 1] = {};
    MMIOINFO scratch{};
    scratch.fccIOProc = p.fcc;
    LONG n = p.proc(&scratch, MMIOM_GETFORMATNAME, reinterpret_cast<LPARAM>(name),
                    static_cast<LPARAM>(os2mmio::kFormatNameRoom));
    size_t len = n > 0 ? strnlen(name, os2mmio::kFormatNameRoom) : 0;
    if (len > static_cast<size_t>(cchFormatName) - 1) len = static_cast<size_t>(cchFormatName) - 1;
    memcpy(pszFormatName, name, len);
    pszFormatName[len] = '\0';
    if (plBytesRead) *plBytesRead = static_cast<LONG>(len);
    return MMIO_SUCCESS;
}

// Tells which IOProc mmioOpen would choose for the named file (without
// opening it for the IOProc), as mmioOpen chooses without fccIOProc.
//   pmmioinfo (may be null): only its pchBuffer/cchBuffer count, as for
//     mmioIdentifyStorageSystem.
//   pmmformatinfo (may be null): receives that IOProc's format information
//     (fccIOProc the code MMIO knows it by).
//   pfccStorageSystem (may be null): receives the file's storage system.
//   ulFlags: MMIO_NOIDENTIFY skips asking the IOProcs; others not used.
// Returns MMIO_SUCCESS; MMIOERR_INVALID_PARAMETER for a null name;
// MMIOERR_FILE_NOT_FOUND when the file does not exist; nothing is written on
// failure.
OS2_API ULONG mmioIdentifyFile(PSZ pszFileName, PMMIOINFO pmmioinfo, PMMFORMATINFO pmmformatinfo,
                               PFOURCC pfccStorageSystem, ULONG ulReserved, ULONG ulFlags) {
    if (!pszFileName) return MMIOERR_INVALID_PARAMETER;
    MMIOINFO info{};
    if (pmmioinfo) {
        info.pchBuffer = pmmioinfo->pchBuffer;
        info.cchBuffer = pmmioinfo->cchBuffer;
    }
    FOURCC ss = 0;
    ULONG rc = mmioIdentifyStorageSystem(pszFileName, &info, &ss);
    if (rc != MMIO_SUCCESS) return rc;
    IoProc p;
    rc = os2mmio::ChooseIoProcForName(pszFileName, info, ulFlags & MMIO_NOIDENTIFY, p);
    if (rc != MMIO_SUCCESS) return rc;
    MMFORMATINFO fi{};
    MMIOINFO scratch{};
    scratch.fccIOProc = p.fcc;
    if (p.proc(&scratch, MMIOM_GETFORMATINFO, reinterpret_cast<LPARAM>(&fi), 0) != MMIO_SUCCESS) {
        fi = MMFORMATINFO{};
        fi.ulStructLen = sizeof fi;
        fi.ulIOProcType = p.type;
        fi.ulMediaType = p.media;
    }
    fi.fccIOProc = p.fcc;
    if (pmmformatinfo) *pmmformatinfo = fi;
    if (pfccStorageSystem) *pfccStorageSystem = ss;
    return MMIO_SUCCESS;
}
