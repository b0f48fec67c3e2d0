#ifndef KIVGEN_FILE_CALLS_WINDOWS_H
#define KIVGEN_FILE_CALLS_WINDOWS_H

#include "file_calls.h"

// Parts of the Windows file calls that tests reach on their own.

// The errno value for a Windows error code that opening, writing, truncating
// or deleting a file can give; EIO for a code that no errno value fits. Only
// values that every Windows C runtime the build may link defines and names
// in strerror are used: none has EDQUOT, for instance. A file that
// another program holds so that the run cannot have it gives kFileInUse,
// as no errno value names that.
int errno_for_windows_error(unsigned long code);

// Identifies the file that `handle` (a HANDLE) is open on by its volume's
// 32-bit serial number and its 64-bit file index: what the files of a file
// system without 128-bit ids are identified by.
int identify_by_file_index(void* handle, FileIdentity* identity);

#endif
