// Tracking rectangles: a rectangle on the screen that follows the pointer
// until the button is released (or Enter is pressed), or is given up with Esc.
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRubberBand>

#include <algorithm>

#include "internal.h"

namespace pm {
namespace {

// Follows pointer and keys while installed on the application; every mouse
// and key event goes to it, none to the windows.
class Tracker : public QObject {
public:
    Tracker(const TRACKINFO& info, HWND reference, QPoint startPointer)
        : info_(info), start_(info.rclTrack), current_(info.rclTrack), reference_(reference),
          pointer0_(startPointer) {
        band_.setObjectName(QStringLiteral("pm-track"));
        Show();
        band_.show();
    }

    bool Run() {
        qApp->installEventFilter(this);
        loop_.exec();
        qApp->removeEventFilter(this);
        band_.hide();
        return accepted_;
    }

    RECTL Result() const { return current_; }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseMove: {
                auto* m = static_cast<QMouseEvent*>(e);
                Follow(m->globalPosition().toPoint());
                return true;
            }
            case QEvent::MouseButtonRelease: {
                auto* m = static_cast<QMouseEvent*>(e);
                Follow(m->globalPosition().toPoint());
                End(true);
                return true;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
                return true;
            case QEvent::KeyPress: {
                auto* k = static_cast<QKeyEvent*>(e);
                switch (k->key()) {
                    case Qt::Key_Escape: End(false); break;
                    case Qt::Key_Return:
                    case Qt::Key_Enter: End(true); break;
                    case Qt::Key_Left: Step(-info_.cxKeyboard, 0); break;
                    case Qt::Key_Right: Step(info_.cxKeyboard, 0); break;
                    case Qt::Key_Up: Step(0, info_.cyKeyboard); break;
                    case Qt::Key_Down: Step(0, -info_.cyKeyboard); break;
                    default: break;
                }
                return true;
            }
            default:
                return false;
        }
    }

private:
    // Pointer position in the reference window's coordinates (y up).
    QPoint ToReference(QPoint global) const {
        if (reference_ == HWND_DESKTOP) return QPoint(global.x(), ScreenHeight() - 1 - global.y());
        WindowPtr w = FindWindow(reference_);
        if (!w || !w->widget) return QPoint(global.x(), ScreenHeight() - 1 - global.y());
        QPoint local = w->widget->mapFromGlobal(global);
        return QPoint(local.x(), w->widget->height() - 1 - local.y());
    }

    void Follow(QPoint global) {
        QPoint p = ToReference(global);
        QPoint p0 = ToReference(pointer0_);
        // Without TF_ALLINBOUNDARY the pointer stays inside the boundary.
        if (!(info_.fs & TF_ALLINBOUNDARY)) {
            p.setX(std::clamp<int>(p.x(), info_.rclBoundary.xLeft, std::max(info_.rclBoundary.xLeft, info_.rclBoundary.xRight - 1)));
            p.setY(std::clamp<int>(p.y(), info_.rclBoundary.yBottom, std::max(info_.rclBoundary.yBottom, info_.rclBoundary.yTop - 1)));
        }
        pointerX_ = p.x() - p0.x();
        pointerY_ = p.y() - p0.y();
        Apply();
    }

    void Step(LONG dx, LONG dy) {
        keyX_ += dx;
        keyY_ += dy;
        Apply();
    }

    // The rectangle moved by the pointer's and the arrow keys' offsets.
    void Apply() {
        const LONG dx = pointerX_ + keyX_;
        const LONG dy = pointerY_ + keyY_;
        RECTL r = start_;
        if (info_.fs & TF_LEFT) r.xLeft += dx;
        if (info_.fs & TF_RIGHT) r.xRight += dx;
        if (info_.fs & TF_BOTTOM) r.yBottom += dy;
        if (info_.fs & TF_TOP) r.yTop += dy;
        bool move = (info_.fs & TF_MOVE) == TF_MOVE;
        if ((info_.fs & TF_GRID) && info_.cxGrid > 0 && info_.cyGrid > 0) {
            LONG sx = r.xLeft - (r.xLeft - info_.rclBoundary.xLeft) % info_.cxGrid - r.xLeft;
            LONG sy = r.yBottom - (r.yBottom - info_.rclBoundary.yBottom) % info_.cyGrid - r.yBottom;
            r.xLeft += sx;
            r.yBottom += sy;
            if (move) {
                r.xRight += sx;
                r.yTop += sy;
            }
        }
        if (!move) {
            // A resized rectangle keeps within its minimum and maximum size.
            LONG cx = std::clamp(r.xRight - r.xLeft, info_.ptlMinTrackSize.x, info_.ptlMaxTrackSize.x);
            LONG cy = std::clamp(r.yTop - r.yBottom, info_.ptlMinTrackSize.y, info_.ptlMaxTrackSize.y);
            if (info_.fs & TF_LEFT) r.xLeft = r.xRight - cx; else r.xRight = r.xLeft + cx;
            if (info_.fs & TF_BOTTOM) r.yBottom = r.yTop - cy; else r.yTop = r.yBottom + cy;
        }
        if (info_.fs & TF_ALLINBOUNDARY) {
            const RECTL& b = info_.rclBoundary;
            LONG cx = r.xRight - r.xLeft, cy = r.yTop - r.yBottom;
            r.xLeft = std::clamp(r.xLeft, b.xLeft, std::max(b.xLeft, b.xRight - cx));
            r.yBottom = std::clamp(r.yBottom, b.yBottom, std::max(b.yBottom, b.yTop - cy));
            r.xRight = r.xLeft + cx;
            r.yTop = r.yBottom + cy;
        }
        current_ = r;
        Show();
    }

    void Show() {
        // Reference coordinates (y up, top exclusive) to the screen's.
        QPoint topLeft(current_.xLeft, current_.yTop);
        QPoint global;
        if (reference_ == HWND_DESKTOP) {
            global = QPoint(topLeft.x(), ScreenHeight() - topLeft.y());
        } else if (WindowPtr w = FindWindow(reference_); w && w->widget) {
            global = w->widget->mapToGlobal(QPoint(topLeft.x(), w->widget->height() - topLeft.y()));
        }
        band_.setGeometry(QRect(global, QSize(std::max<LONG>(1, current_.xRight - current_.xLeft),
                                              std::max<LONG>(1, current_.yTop - current_.yBottom))));
    }

    void End(bool accepted) {
        accepted_ = accepted;
        loop_.quit();
    }

    TRACKINFO info_;
    RECTL start_;
    RECTL current_;
    HWND reference_;
    QPoint pointer0_;
    LONG pointerX_ = 0, pointerY_ = 0;  // pointer's share of the offset
    LONG keyX_ = 0, keyY_ = 0;    // arrow keys' share
    bool accepted_ = false;
    QEventLoop loop_;
    QRubberBand band_{QRubberBand::Rectangle};
};

}  // namespace
}  // namespace pm

using namespace pm;

// Lets the user move (fs TF_MOVE) or resize (TF_LEFT/TF_RIGHT/TF_BOTTOM/
// TF_TOP) the rectangle pti->rclTrack, given in the coordinates of hwnd
// (HWND_DESKTOP: the screen): it follows the pointer from where the button
// press being handled happened (else from the pointer's position) and moves
// by cxKeyboard/cyKeyboard with the arrow keys. Releasing the button or Enter
// ends it; Esc gives it up. Without TF_ALLINBOUNDARY the pointer is held
// inside rclBoundary, with it the whole rectangle; TF_GRID snaps the lower
// left corner to cxGrid/cyGrid from the boundary's corner; a resized
// rectangle stays between ptlMinTrackSize and ptlMaxTrackSize. hps (the
// screen's space) is not drawn on: the rectangle is a window of its own.
// Returns TRUE with the final rectangle in pti->rclTrack, or FALSE (and
// pti unchanged) when given up, when pti is null or no toolkit runs.
OS2_API BOOL WinTrackRect(HWND hwnd, HPS hps, PTRACKINFO pti) {
    (void)hps;
    if (!pti) return FALSE;
    if (hwnd != HWND_DESKTOP && !IsValidWindow(hwnd)) return FALSE;
    bool accepted = false;
    TRACKINFO copy = *pti;
    RECTL result = copy.rclTrack;
    RunOnGui(0, [&] {
        QPoint start;
        if (!PressInProgress(&start)) start = QCursor::pos();
        Tracker tracker(copy, hwnd, start);
        accepted = tracker.Run();
        result = tracker.Result();
    });
    if (!accepted) return FALSE;
    pti->rclTrack = result;
    return TRUE;
}
