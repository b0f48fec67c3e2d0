#ifndef KIVGEN_OUTPUT_FILE_H
#define KIVGEN_OUTPUT_FILE_H

#include <string_view>

// What became of a write; each field holds an errno value, 0 when nothing
// went wrong.
struct WriteResult {
    int error = 0;          // the open, write or close that failed
    int removal_error = 0;  // emptying or removing the incomplete file failed
};

// Creates or truncates `path` in place, following links, and writes `bytes`
// to it. When a write or the close fails and the file written is a
// regular file, that file (a link's final target) is emptied, so that no
// name of it keeps partial content, and then removed; links, and anything
// that is not a regular file, stay.
WriteResult write_in_place(const char* path, std::string_view bytes);

#endif
