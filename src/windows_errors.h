#ifndef KIVGEN_WINDOWS_ERRORS_H
#define KIVGEN_WINDOWS_ERRORS_H

// The errno value for a Windows error code that opening, writing, truncating
// or deleting a file can give; EIO for a code that no errno value fits. Only
// values that the C runtimes of both MinGW-w64 and Visual C++ define and
// name in strerror are used: neither has EDQUOT, for instance.
int errno_for_windows_error(unsigned long code);

#endif
