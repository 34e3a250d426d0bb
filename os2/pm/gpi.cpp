// Memory device contexts, presentation spaces, bitmaps and bit blits.
//
// Bitmaps are kept as 32-bit images whatever format they were made with;
// GpiSetBitmapBits converts from the format its information table describes
// (1, 4 or 8 bits through the colour table, 16 bits as 5-5-5, 24 and 32 bits
// as blue, green, red), rows from the bottom up, each padded to 4 bytes.
//
// A window's presentation space draws while the window is being painted,
// that is during the WM_PAINT its procedure receives from a paint; drawn at
// any other time it asks for a paint instead, in which the procedure draws
// again. The screen's presentation space only serves WinTrackRect.
//
// Presentation spaces are in RGB mode: colours are 0xRRGGBB. Memory objects
// may be used from any thread; drawing on a window only on the window thread.
#include <QImage>
#include <QPainter>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace pm {
namespace {

constexpr HDC kFirstDc = 0x40000001u;
constexpr HPS kFirstPs = 0x50000001u;
constexpr HBITMAP kFirstBitmap = 0x30000001u;
// Largest bitmap made, in pels (a quarter of a GiB as 32-bit pels).
constexpr uint64_t kMaxBitmapPels = uint64_t(1) << 26;
constexpr ULONG kOldHeaderSize = 12;
constexpr ULONG kMinHeaderSize = 16;
constexpr ULONG kColorsUsedEnd = 36;  // cbFix that covers cclrUsed
constexpr ULONG kUnitsMask = 0x001Cu;
constexpr LONG kRgbMask = 0x00FFFFFF;

enum class PsKind { Memory, Window, Screen };

struct Dc {
    HAB hab = 0;
    HPS ps = 0;
};

struct Ps {
    PsKind kind = PsKind::Memory;
    HAB hab = 0;
    HDC dc = 0;
    HWND hwnd = 0;
    HBITMAP bitmap = 0;
    LONG backColor = RGB_WHITE;
    LONG backMix = BM_DEFAULT;
};

struct Bitmap {
    HAB hab = 0;
    QImage image;  // Format_RGB32, row 0 at the top
    HPS selectedIn = 0;
};

struct Tables {
    std::mutex mutex;
    std::unordered_map<HDC, Dc> dcs;
    std::unordered_map<HPS, Ps> pss;
    std::unordered_map<HBITMAP, Bitmap> bitmaps;
    HDC nextDc = kFirstDc;
    HPS nextPs = kFirstPs;
    HBITMAP nextBitmap = kFirstBitmap;
};

Tables& T() {
    static Tables* t = new Tables;
    return *t;
}

LONG ToRgb(LONG color) {
    if (color == CLR_WHITE) return RGB_WHITE;
    if (color == CLR_BLACK) return RGB_BLACK;
    return color & kRgbMask;
}

uint32_t Le32(const BYTE* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A bitmap format read from an information header or table.
struct Format {
    ULONG cx = 0;
    ULONG cy = 0;
    ULONG bits = 0;
    std::vector<QRgb> colors;
};

bool ValidBits(ULONG bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Reads a header (and, with `table`, its colour table). The header is read
// by offsets, so that the 12-byte and the 16..64-byte layouts are both known.
bool ReadFormat(const BYTE* p, bool table, Format& f) {
    if (!p) return false;
    ULONG cbFix = Le32(p);
    ULONG entrySize;
    if (cbFix == kOldHeaderSize) {
        f.cx = Le16(p + 4);
        f.cy = Le16(p + 6);
        f.bits = Le16(p + 10);
        entrySize = 3;
    } else if (cbFix >= kMinHeaderSize && cbFix <= sizeof(BITMAPINFOHEADER2)) {
        f.cx = Le32(p + 4);
        f.cy = Le32(p + 8);
        f.bits = Le16(p + 14);
        if (cbFix >= 20 && Le32(p + 16) != 0) return false;  // compressed
        entrySize = 4;
    } else {
        return false;
    }
    if (!ValidBits(f.bits)) return false;
    if (table && f.bits <= 8) {
        ULONG count = 1u << f.bits;
        if (cbFix >= kColorsUsedEnd) {
            ULONG used = Le32(p + 32);
            if (used && used < count) count = used;
        }
        const BYTE* c = p + cbFix;
        f.colors.resize(1u << f.bits, qRgb(0, 0, 0));
        for (ULONG i = 0; i < count; ++i, c += entrySize) f.colors[i] = qRgb(c[2], c[1], c[0]);
    }
    return true;
}

uint64_t RowBytes(uint64_t cx, ULONG bits) {
    return ((cx * bits + 31) / 32) * 4;
}

QRgb Pel(const BYTE* row, ULONG x, const Format& f) {
    switch (f.bits) {
        case 1: return f.colors[(row[x / 8] >> (7 - x % 8)) & 1];
        case 4: return f.colors[(row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F];
        case 8: return f.colors[row[x]];
        case 16: {
            uint16_t v = Le16(row + x * 2);
            int r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
            return qRgb(r * 255 / 31, g * 255 / 31, b * 255 / 31);
        }
        case 24: return qRgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
        default: return qRgb(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
    }
}

// Sets `count` scan lines from `start` (0 is the bottom row). Returns the
// number set.
LONG SetRows(QImage& image, LONG start, LONG count, const BYTE* data, const Format& f) {
    const LONG height = image.height();
    if (start < 0 || count < 0 || start >= height) return 0;
    if (count > height - start) count = height - start;
    const ULONG width = static_cast<ULONG>(image.width());
    const uint64_t stride = RowBytes(width, f.bits);
    for (LONG r = 0; r < count; ++r) {
        const BYTE* row = data + stride * static_cast<uint64_t>(r);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(height - 1 - (start + r)));
        for (ULONG x = 0; x < width; ++x) out[x] = Pel(row, x, f);
    }
    return count;
}

}  // namespace

void ReleaseGraphicsOf(HAB hab) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.pss.begin(); it != t.pss.end();)
        it = it->second.hab == hab ? t.pss.erase(it) : std::next(it);
    for (auto it = t.dcs.begin(); it != t.dcs.end();)
        it = it->second.hab == hab ? t.dcs.erase(it) : std::next(it);
    for (auto it = t.bitmaps.begin(); it != t.bitmaps.end();)
        it = it->second.hab == hab ? t.bitmaps.erase(it) : std::next(it);
    for (auto& [h, b] : t.bitmaps)
        if (!t.pss.count(b.selectedIn)) b.selectedIn = 0;
}

}  // namespace pm

using namespace pm;

// Opens a device context. Only memory device contexts (lType OD_MEMORY) are
// made: pszToken, lCount, pdopData (the DEVOPENSTRUC items, driver
// "DISPLAY") and hdcComp are accepted as given. Returns the context, or
// DEV_ERROR (NULLHANDLE) for another type or an unknown anchor block.
OS2_API HDC DevOpenDC(HAB hab, LONG lType, PCSZ pszToken, LONG lCount, PDEVOPENDATA pdopData,
                      HDC hdcComp) {
    (void)pszToken;
    (void)lCount;
    (void)pdopData;
    (void)hdcComp;
    if (lType != OD_MEMORY || !IsValidHab(hab)) return DEV_ERROR;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    HDC hdc = t.nextDc++;
    t.dcs[hdc].hab = hab;
    return hdc;
}

// Closes a device context; a presentation space still associated with it
// loses the association. Returns DEV_OK, or DEV_ERROR for an unknown context.
OS2_API HDC DevCloseDC(HDC hdc) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.dcs.find(hdc);
    if (it == t.dcs.end()) return DEV_ERROR;
    if (auto ps = t.pss.find(it->second.ps); ps != t.pss.end()) ps->second.dc = 0;
    t.dcs.erase(it);
    return DEV_OK;
}

// Creates a memory presentation space. flOptions: PU_PELS (the only unit)
// with GPIT_MICRO or GPIT_NORMAL and GPIA_ASSOC to associate it with the
// memory device context hdc (which must not have one yet). psizlSize is not
// needed (a bitmap gives the size). Returns the space, or GPI_ERROR for
// other units, an unknown anchor block or an unusable context.
OS2_API HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL psizlSize, ULONG flOptions) {
    (void)psizlSize;
    if (!IsValidHab(hab) || (flOptions & kUnitsMask) != PU_PELS) return GPI_ERROR;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    bool associate = (flOptions & GPIA_ASSOC) != 0;
    if (associate) {
        auto dc = t.dcs.find(hdc);
        if (dc == t.dcs.end() || dc->second.ps) return GPI_ERROR;
    }
    HPS hps = t.nextPs++;
    Ps& ps = t.pss[hps];
    ps.kind = PsKind::Memory;
    ps.hab = hab;
    if (associate) {
        ps.dc = hdc;
        t.dcs[hdc].ps = hps;
    }
    return hps;
}

// Destroys a memory presentation space; its bitmap is deselected (not
// deleted) and its device context freed for another space. FALSE for an
// unknown space or a window's (those go back with WinReleasePS).
OS2_API BOOL GpiDestroyPS(HPS hps) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.pss.find(hps);
    if (it == t.pss.end() || it->second.kind != PsKind::Memory) return FALSE;
    if (auto b = t.bitmaps.find(it->second.bitmap); b != t.bitmaps.end()) b->second.selectedIn = 0;
    if (auto dc = t.dcs.find(it->second.dc); dc != t.dcs.end()) dc->second.ps = 0;
    t.pss.erase(it);
    return TRUE;
}

// Creates a bitmap of the size pbmpNew gives (cbFix 12, or 16 to 64; bit
// count 1, 4, 8, 16, 24 or 32; uncompressed), black, or with CBM_INIT in
// flOptions set from pbInitData as GpiSetBitmapBits does with pbmiInfoTable.
// Returns the bitmap, or GPI_ERROR for an unknown presentation space, a
// header it does not understand, a size of 0 or over 2^26 pels, or no memory.
OS2_API HBITMAP GpiCreateBitmap(HPS hps, const BITMAPINFOHEADER2* pbmpNew, ULONG flOptions,
                                const BYTE* pbInitData, const BITMAPINFO2* pbmiInfoTable) {
    Format f;
    if (!ReadFormat(reinterpret_cast<const BYTE*>(pbmpNew), false, f)) return GPI_ERROR;
    if (!f.cx || !f.cy || uint64_t(f.cx) * f.cy > kMaxBitmapPels) return GPI_ERROR;
    Format init;
    bool doInit = (flOptions & CBM_INIT) != 0;
    if (doInit && (!pbInitData || !ReadFormat(reinterpret_cast<const BYTE*>(pbmiInfoTable), true, init)))
        return GPI_ERROR;
    HAB hab;
    {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto ps = t.pss.find(hps);
        if (ps == t.pss.end()) return GPI_ERROR;
        hab = ps->second.hab;
    }
    QImage image(static_cast<int>(f.cx), static_cast<int>(f.cy), QImage::Format_RGB32);
    if (image.isNull()) return GPI_ERROR;
    image.fill(qRgb(0, 0, 0));
    if (doInit) SetRows(image, 0, static_cast<LONG>(f.cy), pbInitData, init);
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    HBITMAP hbm = t.nextBitmap++;
    Bitmap& b = t.bitmaps[hbm];
    b.hab = hab;
    b.image = std::move(image);
    return hbm;
}

// Selects bitmap hbm into the memory presentation space (NULLHANDLE
// deselects). Returns the bitmap selected before (NULLHANDLE for none), or
// HBM_ERROR for an unknown space or bitmap or one selected into another space.
OS2_API HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ps = t.pss.find(hps);
    if (ps == t.pss.end() || ps->second.kind != PsKind::Memory) return HBM_ERROR;
    if (hbm) {
        auto b = t.bitmaps.find(hbm);
        if (b == t.bitmaps.end() || (b->second.selectedIn && b->second.selectedIn != hps)) return HBM_ERROR;
    }
    HBITMAP previous = ps->second.bitmap;
    if (auto old = t.bitmaps.find(previous); old != t.bitmaps.end()) old->second.selectedIn = 0;
    ps->second.bitmap = hbm;
    if (hbm) t.bitmaps[hbm].selectedIn = hps;
    return previous;
}

// Sets lScans scan lines from lScanStart (0 is the bottom line) of the bitmap
// selected into hps from pbBuffer, whose format pbmiInfoTable describes (its
// header and colour table; rows as wide as the bitmap, padded to 4 bytes).
// pbBuffer must hold lScans such rows. Returns the number of lines set
// (fewer when the bitmap ends first), or GPI_ALTERROR for no bitmap, an
// unknown space or a format it does not understand.
OS2_API LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE* pbBuffer,
                              const BITMAPINFO2* pbmiInfoTable) {
    Format f;
    if (!pbBuffer || !ReadFormat(reinterpret_cast<const BYTE*>(pbmiInfoTable), true, f)) return GPI_ALTERROR;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ps = t.pss.find(hps);
    if (ps == t.pss.end()) return GPI_ALTERROR;
    auto b = t.bitmaps.find(ps->second.bitmap);
    if (b == t.bitmaps.end()) return GPI_ALTERROR;
    return SetRows(b->second.image, lScanStart, lScans, pbBuffer, f);
}

// Copies lScans scan lines from lScanStart (0 is the bottom line) of the
// bitmap selected into hps into pbBuffer, in the format pbmiInfoTable gives:
// 24 bits (blue, green, red) or 32 bits (blue, green, red, 0) per pel, rows
// as wide as the bitmap, padded to 4 bytes. Returns the number of lines
// copied, or GPI_ALTERROR for no bitmap, an unknown space or another format.
OS2_API LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, BYTE* pbBuffer,
                                const BITMAPINFO2* pbmiInfoTable) {
    Format f;
    if (!pbBuffer || !ReadFormat(reinterpret_cast<const BYTE*>(pbmiInfoTable), false, f) ||
        (f.bits != 24 && f.bits != 32))
        return GPI_ALTERROR;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ps = t.pss.find(hps);
    if (ps == t.pss.end()) return GPI_ALTERROR;
    auto b = t.bitmaps.find(ps->second.bitmap);
    if (b == t.bitmaps.end()) return GPI_ALTERROR;
    const QImage& image = b->second.image;
    const LONG height = image.height();
    if (lScanStart < 0 || lScans < 0 || lScanStart >= height) return 0;
    if (lScans > height - lScanStart) lScans = height - lScanStart;
    const ULONG width = static_cast<ULONG>(image.width());
    const uint64_t stride = RowBytes(width, f.bits);
    const ULONG bytesPerPel = f.bits / 8;
    for (LONG r = 0; r < lScans; ++r) {
        BYTE* row = pbBuffer + stride * static_cast<uint64_t>(r);
        memset(row, 0, stride);
        auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(height - 1 - (lScanStart + r)));
        for (ULONG x = 0; x < width; ++x) {
            row[x * bytesPerPel] = static_cast<BYTE>(qBlue(in[x]));
            row[x * bytesPerPel + 1] = static_cast<BYTE>(qGreen(in[x]));
            row[x * bytesPerPel + 2] = static_cast<BYTE>(qRed(in[x]));
        }
    }
    return lScans;
}

// Deletes a bitmap. FALSE for an unknown bitmap or one still selected into a
// presentation space.
OS2_API BOOL GpiDeleteBitmap(HBITMAP hbm) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto b = t.bitmaps.find(hbm);
    if (b == t.bitmaps.end() || b->second.selectedIn) return FALSE;
    t.bitmaps.erase(b);
    return TRUE;
}

// Sets the background colour (0xRRGGBB, or CLR_WHITE / CLR_BLACK). FALSE for
// an unknown presentation space.
OS2_API BOOL GpiSetBackColor(HPS hps, LONG lColor) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ps = t.pss.find(hps);
    if (ps == t.pss.end()) return FALSE;
    ps->second.backColor = ToRgb(lColor);
    return TRUE;
}

// Sets the background mix. With BM_SRCTRANSPARENT on the target space,
// GpiBitBlt leaves alone the target pels whose source pel has the target
// space's background colour. FALSE for an unknown space or mix.
OS2_API BOOL GpiSetBackMix(HPS hps, LONG lMixMode) {
    switch (lMixMode) {
        case BM_DEFAULT:
        case BM_OR:
        case BM_OVERPAINT:
        case BM_LEAVEALONE:
        case BM_SRCTRANSPARENT:
        case BM_DESTTRANSPARENT:
            break;
        default:
            return FALSE;
    }
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ps = t.pss.find(hps);
    if (ps == t.pss.end()) return FALSE;
    ps->second.backMix = lMixMode;
    return TRUE;
}

// Copies pels from the bitmap selected into hpsSource to hpsTarget (a memory
// space with a bitmap, or a window's space). aptlPoints: target lower left,
// target upper right (exclusive), source lower left, and with lCount 4 the
// source upper right (the source is then stretched to the target, pel by
// pel). Only ROP_SRCCOPY is understood; flOptions (BBO_*) is not needed.
// See GpiSetBackMix for transparency. Returns GPI_OK, or GPI_ERROR for
// unknown spaces, no source bitmap, another raster operation or a count
// other than 3 or 4; a window's space drawn outside its paint asks for a
// paint and answers GPI_OK.
OS2_API LONG GpiBitBlt(HPS hpsTarget, HPS hpsSource, LONG lCount, const POINTL* aptlPoints, LONG lRop,
                       ULONG flOptions) {
    (void)flOptions;
    if ((lCount != 3 && lCount != 4) || !aptlPoints || lRop != ROP_SRCCOPY) return GPI_ERROR;
    const LONG w = aptlPoints[1].x - aptlPoints[0].x;
    const LONG h = aptlPoints[1].y - aptlPoints[0].y;
    const LONG sw = lCount == 4 ? aptlPoints[3].x - aptlPoints[2].x : w;
    const LONG sh = lCount == 4 ? aptlPoints[3].y - aptlPoints[2].y : h;
    Ps target;
    QImage piece;
    {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto tp = t.pss.find(hpsTarget);
        auto sp = t.pss.find(hpsSource);
        if (tp == t.pss.end() || sp == t.pss.end()) return GPI_ERROR;
        auto sb = t.bitmaps.find(sp->second.bitmap);
        if (sb == t.bitmaps.end()) return GPI_ERROR;
        target = tp->second;
        if (target.kind == PsKind::Screen) return GPI_ERROR;
        if (target.kind == PsKind::Memory && !t.bitmaps.count(target.bitmap)) return GPI_ERROR;
        if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return GPI_OK;
        const QImage& src = sb->second.image;
        piece = src.copy(QRect(aptlPoints[2].x, src.height() - (aptlPoints[2].y + sh), sw, sh))
                    .convertToFormat(QImage::Format_ARGB32);
    }
    if (target.backMix == BM_SRCTRANSPARENT) {
        const QRgb key = static_cast<QRgb>(target.backColor) & 0x00FFFFFFu;
        for (int y = 0; y < piece.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(piece.scanLine(y));
            for (int x = 0; x < piece.width(); ++x)
                if ((row[x] & 0x00FFFFFFu) == key) row[x] = 0;
        }
    }
    if (sw != w || sh != h) piece = piece.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (target.kind == PsKind::Memory) {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto tb = t.bitmaps.find(target.bitmap);
        if (tb == t.bitmaps.end()) return GPI_ERROR;
        QImage& dst = tb->second.image;
        QPainter p(&dst);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(QPoint(aptlPoints[0].x, dst.height() - aptlPoints[1].y), piece);
        return GPI_OK;
    }
    if (!IsGuiThread()) return GPI_ERROR;
    WindowPtr win = FindWindow(target.hwnd);
    if (!win || !win->widget) return GPI_ERROR;
    WindowPtr top = TopLevelOf(win);
    if (!top || !top->painter || !top->widget) {
        InvalidateWindow(win);
        return GPI_OK;
    }
    QPoint origin = win->widget == top->widget ? QPoint(0, 0) : win->widget->mapTo(top->widget, QPoint(0, 0));
    QPoint at(origin.x() + aptlPoints[0].x, origin.y() + win->widget->height() - aptlPoints[1].y);
    top->painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    top->painter->drawImage(at, piece);
    return GPI_OK;
}

// A presentation space for drawing on `hwnd` (see the top of this file).
// Release it with WinReleasePS. NULLHANDLE for an unknown window.
OS2_API HPS WinGetPS(HWND hwnd) {
    WindowPtr w = FindWindow(hwnd);
    if (!w) return NULLHANDLE;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    HPS hps = t.nextPs++;
    Ps& ps = t.pss[hps];
    ps.kind = PsKind::Window;
    ps.hwnd = hwnd;
    return hps;
}

// A presentation space of the screen, for WinTrackRect; nothing can be blitted
// to it. NULLHANDLE unless hwndDesktop is HWND_DESKTOP.
OS2_API HPS WinGetScreenPS(HWND hwndDesktop) {
    if (hwndDesktop != HWND_DESKTOP) return NULLHANDLE;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    HPS hps = t.nextPs++;
    t.pss[hps].kind = PsKind::Screen;
    return hps;
}

// Releases a space from WinGetPS or WinGetScreenPS. FALSE for another.
OS2_API BOOL WinReleasePS(HPS hps) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.pss.find(hps);
    if (it == t.pss.end() || it->second.kind == PsKind::Memory) return FALSE;
    t.pss.erase(it);
    return TRUE;
}
