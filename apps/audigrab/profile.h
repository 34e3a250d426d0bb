// The user profile as the tool sees it: typed access over os2/prf.h, and the
// values the system keeps there.
#ifndef APPS_AUDIGRAB_PROFILE_H
#define APPS_AUDIGRAB_PROFILE_H

#include <string>
#include <vector>

namespace ag {

// The applications and keys of the system's profile values.
constexpr const char* kAppAudigrab = "AUDIGRAB";
constexpr const char* kAppValmor = "VALMOR";
constexpr const char* kKeyTrack = "TRACK";
constexpr const char* kKeyAddress = "ADDRESS";
constexpr const char* kKeyErrorString = "ERRORSTRING";
constexpr const char* kKeyDrive = "DRIVE-CDDA-DT";

// The application a well-known key belongs to ("TRACK" -> "AUDIGRAB",
// "DRIVE-CDDA-DT" -> "VALMOR"); null for any other key.
const char* KnownKeyApp(const std::string& key);

// Reads a value; false when the key (or the profile) is not there.
bool ProfileGet(const std::string& app, const std::string& key, std::string* value);
// Writes a value; false when the profile cannot be written.
bool ProfileSet(const std::string& app, const std::string& key, const std::string& value);
// Deletes a key, or with an empty key the application with all its keys.
bool ProfileDelete(const std::string& app, const std::string& key);
std::vector<std::string> ProfileApps();
std::vector<std::string> ProfileKeys(const std::string& app);
// The POSIX path of the user profile, for messages.
std::string ProfilePath();
// Why the profile could not be read or written in this process ("" when it
// always could), with its path. Once asked, ReportProfileAtEnd does not
// repeat it.
std::string ProfileProblem();
// At the end of a command: says on stderr what the profile could not take
// (values lost; with diagnostics on, also values waiting beside it for the
// next program) and why it could not be used, when it could not.
void ReportProfileAtEnd();

}  // namespace ag

#endif
