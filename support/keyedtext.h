// Keyed-text documents: the system's one configuration format. A value is
// found by its heading, the key in square brackets, anywhere in the text; the
// value is the rest of the heading's line when that holds anything, otherwise
// the next line that does. Texts are single-byte strings in the system's code
// page; Shift-JIS double-byte characters pass through whole.
//
// A document comes from a file (read again by every lookup, so a change to the
// file shows at the next lookup), from a file read once when it is loaded and
// held (LoadKeyedTextHeld: every lookup answers from that one reading), or
// from a resource compiled into a module (named "#<type>[@<module>]" with the
// variant "#<id>"; kept for the document's life). The reader keeps no state
// outside the document records.
#ifndef SUPPORT_KEYEDTEXT_H
#define SUPPORT_KEYEDTEXT_H

#include "os2/os2def.h"

// Buffers: names and paths 259 bytes and NUL, a looked-up value 260 bytes.
constexpr ULONG kKeyedNameSize = 260;
constexpr ULONG kKeyedValueSize = 260;
// Longest key: its heading "[key]" with the NUL fits kKeyedNameSize.
constexpr ULONG kKeyedKeyMax = 257;
// Longest value a lookup gives, whatever the destination's capacity.
constexpr ULONG kKeyedValueMax = 511;
// Longest resource name: "#" and the type, optionally "@" and the module.
constexpr ULONG kKeyedResourceNameMax = 30;
// Zero bytes ReadWholeFile allocates beyond the file's size; the text's NUL.
constexpr ULONG kWholeFileSlack = 2000;

// Results of CopyKeyText.
constexpr int KEYTEXT_FOUND = 0;     // the key has a value
constexpr int KEYTEXT_MISSING = 1;   // no such key, no document, or the file is unreadable
constexpr int KEYTEXT_NO_KEY = 2;    // no key (or no destination) given
constexpr int KEYTEXT_NO_VALUE = 3;  // the heading stands at the end of the text

// One loaded document: a zero-filled block from AllocBlock, owned by the
// caller of LoadKeyedText until FreeKeyedText.
struct KeyedText {
    ULONG fromResource;             // non-zero for a resource document
    char name[kKeyedNameSize];      // file documents: the name as passed
    char variant[kKeyedNameSize];   // file documents: the variant, or empty
    char value[kKeyedValueSize];    // the result of the last GetKeyText
    ULONG module;                   // resource documents: module, 0 = the executable
    ULONG resourceType;             // resource documents: type number
    ULONG resourceId;               // resource documents: id number
    const char* resourceText;       // resource documents: the text; DosFreeResource
    char* heldText;                 // held file documents: the text read at the load; FreeBlock
    ULONG textLength;               // resource and held documents: the text's length, up to its
                                    // first NUL (a resource's at most its size), found at the load
};

// Loads a document. `name` is required; `variant` is optional (null or empty
// for none). A file document's path is the name, followed by the variant and
// ".TXT" when a variant is given. Null when the document cannot be had: the
// file cannot be read, the resource is missing, a resource is named without a
// variant or with a name over 30 bytes, a name, variant or path over 259
// bytes, or no memory.
KeyedText* LoadKeyedText(const char* name, const char* variant);

// Loads a file document as LoadKeyedText does, reading the file once, here,
// and holding its text for the document's life: every lookup answers from
// this reading, and a later change to the file (or its removal) is not seen.
// For a caller that reads many keys at once and wants them from one version
// of the file. A resource name loads a resource document, as LoadKeyedText.
// Null when LoadKeyedText would give null.
KeyedText* LoadKeyedTextHeld(const char* name, const char* variant);

// Releases a document; 0, or 1 when none was given.
int FreeKeyedText(KeyedText* document);

// Looks `key` up and copies its value with its NUL into `destination` of
// `capacity` bytes; a missing key copies the key itself. A text longer than
// capacity less one is cut to fit, never inside a double-byte character.
// Returns KEYTEXT_*; with KEYTEXT_NO_KEY, KEYTEXT_NO_VALUE or an unreadable
// file the destination is left untouched. A key over 257 bytes is refused
// as missing.
int CopyKeyText(KeyedText* document, const char* key, char* destination, ULONG capacity);

// The lookup of CopyKeyText in a text held in memory: `key` in
// text[0..length), which ends at its first NUL when it holds one. Every
// document's lookup is this one, on the text its kind gives (a file's text as
// read, a resource's bytes up to its size). Results and destination as
// CopyKeyText; a null text holds no key.
int CopyKeyTextFrom(const char* text, ULONG length, const char* key, char* destination,
                    ULONG capacity);

// CopyKeyText into the document's `value`; returns `value`, valid until the
// next lookup on the document or its release. A null document gives an
// empty text.
const char* GetKeyText(KeyedText* document, const char* key);

// The key's value read by the number rule, or `fallback` when there is no
// document or key, or the key is missing (its text equals the key's name).
LONG GetKeyNumber(KeyedText* document, const char* key, LONG fallback);

// 1 when both texts are present and equal byte for byte; else 0.
int SameText(const char* first, const char* second);

// The number rule: white space skipped (tab, LF, VT, FF, CR, blank), an
// optional "+" or "-", decimal digits up to the first non-digit in signed
// 32-bit arithmetic that wraps; 0 without digits. Null gives 0.
LONG ReadNumber(const char* text);

// Reads a whole file into a zero-filled block (AllocBlock) of its size plus
// kWholeFileSlack, so that the text ends in NUL; the caller releases it with
// FreeBlock. Null when the file cannot be opened or no memory can be had.
char* ReadWholeFile(const char* path);

#endif
