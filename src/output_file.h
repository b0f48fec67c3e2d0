#ifndef KIVGEN_OUTPUT_FILE_H
#define KIVGEN_OUTPUT_FILE_H

#include "file_calls.h"

#include <ctime>
#include <string_view>

// What became of a write; each field holds 0 when nothing went wrong, else
// an errno value or one of the failures of file_calls.h.
struct WriteResult {
    int error = 0;          // the open, write or close that failed
    int empty_error = 0;    // emptying the incomplete file failed
    int removal_error = 0;  // removing the incomplete file failed
};

// Creates or truncates `path` in place, following links, and writes `bytes`
// to it.
//
// Once the bytes are written, a regular file's modification time is set,
// through the descriptor that wrote it, to a time within `second` (whole
// seconds since 1970), the second its bytes come from: the clock's reading
// then, while that is still within `second`; else the second's last
// instant, or its first when the clock reads earlier. The file system
// stamps a write with its own clock, which may already show the next
// second. Should setting the time fail, the write still succeeds: the file
// is complete and right, only its time may then be another second.
//
// When a write or the close fails and the file is a regular file, the file
// is emptied through the descriptor that wrote it, so that none of its names
// keeps partial content, whatever was renamed meanwhile. Then the entry that
// `path` now leads to is removed, once it is checked to be that same file:
// the final target, for a link, whose links stay. An entry that holds
// another file is left alone. A descriptor of the written file stays open
// until all this is done, so that no other file can take its identity
// meanwhile. In a directory that others may write, one of them can still
// slip a name in between the check and the removal; that name is then
// removed, whoever's file it leads to, as whoever slipped it in could have
// removed it anyway, and the result says so.
//
// A spare descriptor is made before the close, to hold the file should the
// close fail. When no spare can be had and the close then fails, nothing
// holds the file: it stays as it is, and the result gives the duplicate's
// failure for both steps of the clean-up.
WriteResult write_in_place(const char* path, std::string_view bytes, std::time_t second);

// The same through `calls`, which tests wrap to inject faults.
WriteResult write_in_place(const char* path, std::string_view bytes, std::time_t second,
                           const FileCalls& calls);

#endif
