#include "stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli.h"
#include "os2/platform.h"
#include "profile.h"

namespace ag {

namespace {
constexpr size_t kIdentifyBytes = 16;
constexpr LONG kFormatNameMax = 256;

bool EndsWithCda(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return ext == ".CDA";
}

std::string PosixPath(const std::string& path) {
    char posix[4096];
    if (PlatformResolvePath(path.c_str(), posix, sizeof posix) == 0) return posix;
    return path;
}

std::string MmioErrorText(ULONG code) {
    switch (code) {
        case MMIOERR_OUTOFMEMORY: return "out of memory";
        case MMIOERR_CANNOTOPEN: return "cannot be opened";
        case MMIOERR_INVALID_PARAMETER: return "invalid parameter";
        case 0: return "cannot be opened";
        default: return "cannot be opened (MMIO error " + std::to_string(code) + ")";
    }
}

// The IOProc's text as one message line per text line.
void PrintIoprocText(const std::string& path, const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) Error("%s: %s", path.c_str(), line.c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}
}  // namespace

std::string FourccText(FOURCC fcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fcc >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

bool LooksLikeDescriptor(const std::string& path) {
    if (EndsWithCda(path)) return true;
    std::ifstream in(PosixPath(path), std::ios::binary);
    char buf[kIdentifyBytes + 1] = {};
    in.read(buf, kIdentifyBytes);
    return strstr(buf, "[TYPE]") != nullptr;
}

bool MmioStream::Open(const std::string& path) {
    Close();
    path_ = path;
    std::string posix = PosixPath(path);
    struct stat st;
    if (stat(posix.c_str(), &st) != 0) {
        Error("%s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Error("%s: is a directory", path.c_str());
        return false;
    }
    const bool descriptor = LooksLikeDescriptor(path);
    // The IOProc records the reason of a failed open as ERRORSTRING; clearing
    // it first keeps an older stream's reason from being shown for this one.
    if (descriptor) ProfileSet(kAppAudigrab, kKeyErrorString, "");

    MMIOINFO info;
    memset(&info, 0, sizeof info);
    std::string name = path;
    h_ = mmioOpen(name.data(), &info, MMIO_READ | MMIO_DENYNONE);
    if (!h_) {
        std::string reason;
        if (descriptor && ProfileGet(kAppAudigrab, kKeyErrorString, &reason) && !reason.empty()) {
            PrintIoprocText(path, reason);
        } else {
            Error("%s: %s", path.c_str(), MmioErrorText(info.ulErrorRet).c_str());
        }
        return false;
    }
    MMIOINFO now;
    memset(&now, 0, sizeof now);
    if (mmioGetInfo(h_, &now, 0) == 0) ioproc_ = now.fccIOProc;

    MMAUDIOHEADER hdr;
    memset(&hdr, 0, sizeof hdr);
    LONG got = 0;
    ULONG rc = mmioGetHeader(h_, &hdr, sizeof hdr, &got, 0, 0);
    if (rc == MMIO_SUCCESS && got == static_cast<LONG>(sizeof hdr) &&
        hdr.ulMediaType == MMIO_MEDIATYPE_AUDIO) {
        hasHeader_ = true;
        header_ = hdr;
    }
    MMFORMATINFO fi;
    memset(&fi, 0, sizeof fi);
    if (mmioSendMessage(h_, MMIOM_GETFORMATINFO, reinterpret_cast<LPARAM>(&fi), 0) == MMIO_SUCCESS) {
        hasFormatInfo_ = true;
        formatInfo_ = fi;
    }
    char fname[kFormatNameMax] = {};
    LONG n = mmioSendMessage(h_, MMIOM_GETFORMATNAME, reinterpret_cast<LPARAM>(fname), kFormatNameMax);
    if (n > 0 && n < kFormatNameMax) formatName_.assign(fname, strnlen(fname, static_cast<size_t>(n)));

    if (descriptor && ioproc_ != mmioFOURCC('C', 'D', 'D', 'A')) {
        Error("%s: looks like an audio-disc descriptor, but no IOProc for CDDA took it "
              "(is the IOProc registered? registry: %s)",
              path.c_str(), getenv("MMPM2_INI") ? getenv("MMPM2_INI") : "the default location");
        Close();
        return false;
    }
    return true;
}

long MmioStream::Read(void* buffer, long length) {
    if (!h_) return -1;
    return mmioRead(h_, static_cast<PCHAR>(buffer), static_cast<LONG>(length));
}

long MmioStream::SeekTo(long offset) {
    if (!h_) return -1;
    return mmioSeek(h_, static_cast<LONG>(offset), SEEK_SET);
}

unsigned MmioStream::Close() {
    if (!h_) return 0;
    unsigned rc = mmioClose(h_, 0);
    h_ = 0;
    return rc;
}

std::string MmioStream::IoprocName() const { return FourccText(ioproc_); }

PcmFormat MmioStream::Pcm() const {
    PcmFormat f;
    if (hasHeader_) {
        const WAVE_HEADER& w = header_.mmXWAVHeader.WAVEHeader;
        f.channels = w.usChannels;
        f.rate = w.ulSamplesPerSec;
        f.bits = w.usBitsPerSample;
    }
    return f;
}

uint64_t MmioStream::Length() const {
    return hasHeader_ ? header_.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes : 0;
}

}  // namespace ag
