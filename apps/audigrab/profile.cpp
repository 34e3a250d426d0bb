#include "profile.h"

#include <cstdio>
#include <cstring>

#include "libs/lazylib.h"
#include "os2/platform.h"
#include "os2/prf.h"

namespace ag {

namespace {
std::vector<std::string> SplitList(const std::vector<char>& buf, ULONG n) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < n && buf[i] != '\0') {
        size_t len = strnlen(&buf[i], n - i);
        names.emplace_back(&buf[i], len);
        i += len + 1;
    }
    return names;
}

std::vector<std::string> List(const char* app) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, nullptr, &size) || size == 0) return {};
    std::vector<char> buf(size + 1, '\0');
    ULONG n = PrfQueryProfileString(HINI_USERPROFILE, app, nullptr, nullptr, buf.data(),
                                    static_cast<ULONG>(buf.size()));
    return SplitList(buf, n);
}
}  // namespace

const char* KnownKeyApp(const std::string& key) {
    if (key == kKeyTrack || key == kKeyAddress || key == kKeyErrorString) return kAppAudigrab;
    if (key == kKeyDrive) return kAppValmor;
    return nullptr;
}

bool ProfileGet(const std::string& app, const std::string& key, std::string* value) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app.c_str(), key.c_str(), &size)) return false;
    std::vector<char> buf(size + 1, '\0');
    PrfQueryProfileString(HINI_USERPROFILE, app.c_str(), key.c_str(), "", buf.data(),
                          static_cast<ULONG>(buf.size()));
    value->assign(buf.data());
    return true;
}

bool ProfileSet(const std::string& app, const std::string& key, const std::string& value) {
    return PrfWriteProfileString(HINI_USERPROFILE, app.c_str(), key.c_str(), value.c_str()) != 0;
}

bool ProfileDelete(const std::string& app, const std::string& key) {
    return PrfWriteProfileString(HINI_USERPROFILE, app.c_str(), key.empty() ? nullptr : key.c_str(),
                                 nullptr) != 0;
}

std::vector<std::string> ProfileApps() { return List(nullptr); }
std::vector<std::string> ProfileKeys(const std::string& app) { return List(app.c_str()); }

std::string ProfilePath() {
    char path[4096] = "";
    PlatformProfilePath(path, sizeof path);
    return path;
}

namespace {
bool gProblemReported = false;
}  // namespace

std::string ProfileProblem() {
    char why[2048] = "";
    PlatformProfileProblem(why, sizeof why);
    if (why[0]) gProblemReported = true;
    return why;
}

void ReportProfileAtEnd() {
    // A command that never used the profile (nor opened a stream, whose
    // IOProc uses it) has nothing to report, and loads nothing to say so.
    if (!LibraryInProcess(gPrf)) return;
    // A short last chance for values another program kept from the profile.
    constexpr ULONG kLastWaitMs = 100;
    ULONG queued = 0;
    ULONG unwritten = PlatformProfileFlush(kLastWaitMs, &queued);
    std::string path = ProfilePath();
    // Values waiting in the pending file are safe: the next program that
    // writes the profile writes them first, in order. That happens whenever
    // programs use the profile at once, so it is news only to someone who
    // asked for diagnostics; values lost are always said.
    if (queued > 0 && PlatformDiagnostics())
        fprintf(stderr, "audigrab: the profile %s is held by another program: %lu value(s) not written yet wait in "
              "%s-pending and are written by the next program that uses the profile\n",
              path.c_str(), static_cast<unsigned long>(queued), path.c_str());
    if (unwritten > queued)
        fprintf(stderr, "audigrab: %lu profile value(s) could not be written to %s and are lost\n",
              static_cast<unsigned long>(unwritten - queued), path.c_str());
    if (!gProblemReported) {
        std::string why = ProfileProblem();
        if (!why.empty())
            fprintf(stderr, "audigrab: the profile cannot be used (%s); defaults were used\n",
                    why.c_str());
    }
}

}  // namespace ag
