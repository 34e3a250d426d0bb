// File names of a rip from a template: "%n - %t" with the fields
//   %n track number (two digits; 00 for the hidden track one audio)
//   %t track title    %p track performer
//   %a album title    %A disc performer    %% a percent sign
// Characters that file systems refuse (/ \ : * ? " < > | and control
// characters) become "_"; a name never starts with "." (it would be hidden)
// and never ends in a space or a dot; over-long names are cut at a character
// boundary. A field with nothing but such characters, blanks and dots (a
// title "..") counts as empty.
#ifndef APPS_AUDIGRAB_RIP_NAMES_H
#define APPS_AUDIGRAB_RIP_NAMES_H

#include <string>

namespace ag {

struct NameFields {
    int number = 0;
    std::string title, performer, album, albumPerformer;
};

// False with `error` for a template with an unknown field or a lone "%".
bool CheckNameTemplate(const std::string& pattern, std::string* error);

// The base name (without extension) for a track; "Track NN" when the
// template gives nothing usable.
std::string TrackFileName(const std::string& pattern, const NameFields& fields);

// `text` made safe as one component of a file name.
std::string SafeNameComponent(const std::string& text);

}  // namespace ag

#endif
