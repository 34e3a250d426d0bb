// Without a reachable display the window services refuse to start, with a
// return code, instead of letting the toolkit end the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os2/pm.h"
#include "os2/pmplatform.h"

namespace {

struct Env {
    const char* platform;  // QT_QPA_PLATFORM, null: unset
    const char* display;   // DISPLAY, null: unset
    const char* wayland;   // WAYLAND_DISPLAY, null: unset
};

void Apply(const Env& e) {
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    set("QT_QPA_PLATFORM", e.platform);
    set("DISPLAY", e.display);
    set("WAYLAND_DISPLAY", e.wayland);
    unsetenv("XDG_SESSION_TYPE");
}

// One test: the order matters, since the last case starts the toolkit.
TEST(PmNoDisplay, QueueCreationFailsWithoutADisplayAndWorksWithOne) {
    const Env refused[] = {
        {nullptr, nullptr, nullptr},          // nothing named, no display
        {"xcb", nullptr, nullptr},            // X asked for, no DISPLAY
        {"xcb", ":987", nullptr},             // an X display nobody serves
        {nullptr, ":987", "no-such-socket"},  // neither display answers
        {"wayland", nullptr, "no-such-socket"},
        {"no-such-platform", ":0", nullptr},
        {"xcb;no-such-platform", nullptr, nullptr},
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        Apply(refused[i]);
        EXPECT_EQ(PmDisplayAvailable(), 0) << "case " << i;
        HAB hab = WinInitialize(0);
        ASSERT_NE(hab, 0u) << "case " << i;
        EXPECT_EQ(WinCreateMsgQueue(hab, 0), 0u) << "case " << i;
        EXPECT_TRUE(WinTerminate(hab)) << "case " << i;
    }
    // A list whose first platform cannot start falls back to the next one.
    Apply({"xcb;offscreen", nullptr, nullptr});
    EXPECT_EQ(PmDisplayAvailable(), 1);
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    EXPECT_NE(hmq, 0u);
    EXPECT_GT(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 0);
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), 0u) << "one queue per thread";
    EXPECT_TRUE(WinDestroyMsgQueue(hmq));
    EXPECT_FALSE(WinDestroyMsgQueue(hmq));
    EXPECT_TRUE(WinTerminate(hab));
    EXPECT_FALSE(WinTerminate(hab));
}

}  // namespace
