// The dispatcher of the CDDA IOProc and the messages that describe the format
// without touching a disc: format information, format name, identification,
// header length and header, and the refusal of writing. The stream messages
// go to ioproc/stream.h. Nothing here keeps state between calls.
#include <string.h>

#include "ioproc/entry.h"
#include "ioproc/instance.h"
#include "ioproc/stream.h"

namespace {

const char kFormatName[] = IOPROC_FORMAT_NAME;
const char kShortName[] = IOPROC_FORMAT_EXTENSION;
const char kTypeBlock[] = "[TYPE]";
const char kExtensionText[] = ".CDA";

static_assert(sizeof kFormatName == IOPROC_FORMAT_NAME_SIZE, "the format name is 29 characters");
static_assert(sizeof kShortName == IOPROC_SHORT_NAME_SIZE, "the short name is 3 characters");
static_assert(sizeof(MMAUDIOHEADER) == IOPROC_HEADER_LENGTH, "the header is 40 bytes");

typedef LONG (*MessageHandler)(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2);

// MMIOM_OPEN: lParam1 the file name. Answers what StreamOpen answers.
LONG HandleOpen(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    return StreamOpen(info, (PSZ)lParam1);
}

// MMIOM_READ: lParam1 the destination, lParam2 the bytes wanted. Answers
// what StreamRead answers.
LONG HandleRead(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    return StreamRead(info, (PCHAR)lParam1, (LONG)lParam2);
}

// MMIOM_SEEK: lParam1 the offset, lParam2 the origin. Answers what
// StreamSeek answers.
LONG HandleSeek(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    return StreamSeek(info, (LONG)lParam1, (LONG)lParam2);
}

// MMIOM_CLOSE: no parameters. Answers what StreamClose answers.
LONG HandleClose(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    return StreamClose(info);
}

// MMIOM_GETFORMATINFO: lParam1 the MMFORMATINFO to fill. Clears it and
// writes the format's identity; MMIO_SUCCESS. A null lParam1 answers
// MMIO_ERROR and writes nothing. The MMIOINFO is not needed.
LONG HandleGetFormatInfo(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = MMIO_ERROR;
    PMMFORMATINFO fi = (PMMFORMATINFO)lParam1;
    if (fi) {
        memset(fi, 0, sizeof *fi);
        fi->ulStructLen = sizeof *fi;
        fi->fccIOProc = IOPROC_FOURCC;
        fi->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        fi->ulMediaType = MMIO_MEDIATYPE_AUDIO;
        fi->ulFlags = IOPROC_FORMAT_FLAGS;
        memcpy(fi->szDefaultFormatExt, kShortName, sizeof kShortName);
        fi->ulCodePage = IOPROC_CODE_PAGE;
        fi->ulLanguage = IOPROC_LANGUAGE;
        fi->lNameLength = IOPROC_FORMAT_NAME_SIZE;
        result = MMIO_SUCCESS;
    }
    return result;
}

// MMIOM_GETFORMATNAME: lParam1 the buffer, lParam2 its length in bytes.
// A length above 30 receives the format name with its NUL (answer 29); a
// length of 4 to 30 the short name "CDA" with its NUL (answer 3); a length
// of 1 to 3 as much of the short name as fits before a NUL (answer the
// characters written, NUL not counted); a length below 1 or a null buffer
// nothing (answer 0). Never writes past the length.
LONG HandleGetFormatName(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = 0;
    PCHAR buffer = (PCHAR)lParam1;
    if (buffer && lParam2 >= 1) {
        const char* text = lParam2 > IOPROC_FORMAT_NAME_SIZE ? kFormatName : kShortName;
        size_t length = strlen(text);
        if ((LPARAM)length > lParam2 - 1)
            length = (size_t)(lParam2 - 1);
        memcpy(buffer, text, length);
        buffer[length] = '\0';
        result = (LONG)length;
    }
    return result;
}

// MMIOM_IDENTIFYFILE: lParam1 the file name or null, lParam2 the MMIO handle
// of the opened file or 0. With a name, only the name counts: one of at
// least 6 characters holding ".CDA" (upper case, anywhere) is ours. Without
// one, up to 10 bytes are read from the handle's current position and the
// file is ours when "[TYPE]" lies within them before any zero byte. Answers
// MMIO_SUCCESS for ours, MMIO_ERROR otherwise (and when both are null).
LONG HandleIdentifyFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = MMIO_ERROR;
    PCSZ name = (PCSZ)lParam1;
    HMMIO file = (HMMIO)lParam2;
    if (name) {
        if (strlen(name) >= IOPROC_SHORTEST_NAME && strstr(name, kExtensionText))
            result = MMIO_SUCCESS;
    } else if (file) {
        CHAR start[IOPROC_IDENTIFY_READ_SIZE + 1];
        LONG got = mmioRead(file, start, IOPROC_IDENTIFY_READ_SIZE);
        if (got > 0 && got <= IOPROC_IDENTIFY_READ_SIZE) {
            start[got] = '\0';
            if (strstr(start, kTypeBlock))
                result = MMIO_SUCCESS;
        }
    }
    return result;
}

// MMIOM_QUERYHEADERLENGTH: no parameters. Always 40, with or without an
// MMIOINFO or an open stream.
LONG HandleQueryHeaderLength(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    return IOPROC_HEADER_LENGTH;
}

// MMIOM_GETHEADER: lParam1 the buffer, lParam2 its length. With an open
// stream: a length below 40 stores MMIOERR_INVALID_BUFFER_LENGTH in
// ulErrorRet and answers 0; else a null buffer stores
// MMIOERR_INVALID_PARAMETER and answers 0; else the stream's 40-byte audio
// header is copied and 40 answered. Without an MMIOINFO or an open stream,
// 0 and nothing written.
LONG HandleGetHeader(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = 0;
    StreamInstance* stream = info ? (StreamInstance*)info->pExtraInfoStruct : NULL;
    if (stream) {
        if (lParam2 < IOPROC_HEADER_LENGTH) {
            info->ulErrorRet = MMIOERR_INVALID_BUFFER_LENGTH;
        } else if (!lParam1) {
            info->ulErrorRet = MMIOERR_INVALID_PARAMETER;
        } else {
            memcpy((void*)lParam1, &stream->audioHeader, IOPROC_HEADER_LENGTH);
            result = IOPROC_HEADER_LENGTH;
        }
    }
    return result;
}

// MMIOM_WRITE: refused. With an MMIOINFO, stores MMIOERR_UNSUPPORTED_MESSAGE
// in ulErrorRet and answers it; without one answers MMIO_ERROR. The stream,
// if one is open, is not touched.
LONG HandleWrite(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = MMIO_ERROR;
    if (info) {
        info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        result = MMIOERR_UNSUPPORTED_MESSAGE;
    }
    return result;
}

// MMIOM_SETHEADER: refused. With an MMIOINFO, stores
// MMIOERR_UNSUPPORTED_MESSAGE in ulErrorRet and answers it; without one
// answers 0 (no bytes taken).
LONG HandleSetHeader(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = 0;
    if (info) {
        info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        result = MMIOERR_UNSUPPORTED_MESSAGE;
    }
    return result;
}

// Any message not in the table: with an MMIOINFO, stores
// MMIOERR_UNSUPPORTED_MESSAGE in ulErrorRet and answers it; without one
// answers MMIO_ERROR.
LONG HandleOther(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2)
{
    LONG result = MMIO_ERROR;
    if (info) {
        info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        result = MMIOERR_UNSUPPORTED_MESSAGE;
    }
    return result;
}

struct MessageEntry {
    USHORT message;
    MessageHandler handler;
};

const MessageEntry kMessages[] = {
    {MMIOM_CLOSE, HandleClose},
    {MMIOM_OPEN, HandleOpen},
    {MMIOM_READ, HandleRead},
    {MMIOM_SEEK, HandleSeek},
    {MMIOM_WRITE, HandleWrite},
    {MMIOM_IDENTIFYFILE, HandleIdentifyFile},
    {MMIOM_GETHEADER, HandleGetHeader},
    {MMIOM_SETHEADER, HandleSetHeader},
    {MMIOM_QUERYHEADERLENGTH, HandleQueryHeaderLength},
    {MMIOM_GETFORMATNAME, HandleGetFormatName},
    {MMIOM_GETFORMATINFO, HandleGetFormatInfo},
};

}  // namespace

LONG DispatchIOProcMessage(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2)
{
    MessageHandler handler = HandleOther;
    for (const MessageEntry& entry : kMessages) {
        if (entry.message == usMsg)
            handler = entry.handler;
    }
    return handler((PMMIOINFO)pmmioinfo, lParam1, lParam2);
}
