#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The file calls of the BSD layer beneath the file manager that a plain POSIX
// system does not have: the birth time of an item and the one flat name space
// of extended attributes. Every call acts on the item itself (a final symbolic
// link is not followed) unless it says otherwise, answers 0 (or true) on
// success and -1 (or false) with errno set on failure, as the system calls it
// stands for do, and may run on any thread.
class VBSDFile {
public:
    // The birth time of the item in seconds and nanoseconds since 1970.
    // False when the file system keeps none (errno ENODATA) or the item
    // cannot be examined.
    static bool birthTime(const char* path, int64_t& seconds, int64_t& nanoseconds);

    // Extended attributes under their flat names ("com.example.tag"). The
    // item a final symbolic link points at is the one changed, as the flat
    // name space's own setter does by default.
    static int setExtendedAttribute(const char* path, const char* name, const void* value, size_t size);
    // The size of the value, copied into buffer when it is large enough; -1
    // with ERANGE when it is not, ENODATA when there is no such attribute.
    static ssize_t extendedAttribute(const char* path, const char* name, void* buffer, size_t size);

    // Copies every extended attribute of one open item to another, access
    // control lists included. Attributes that the destination cannot hold, or
    // may hold only for a privileged process, are left behind; any other
    // failure ends the copy with -1.
    static int copyExtendedAttributes(int sourceDescriptor, int destinationDescriptor);

    // Clears the flags that lock a file or folder against change (immutable,
    // append only). 0 also when none was set, for other kinds of item and on
    // file systems without such flags.
    static int clearLockFlags(const char* path);

    // Renames an item (a final link itself) without ever replacing what is at
    // the destination: -1 with EEXIST when something is there, checked and
    // done as one step.
    static int renameExclusive(const char* source, const char* destination);
    // Opens the folder name of the open folder (AT_FDCWD for the working
    // one) only to look up names in it, never following a link: a
    // descriptor for the *at calls that needs no right to read the folder,
    // only to pass through it. -1 with errno.
    static int openFolderToPassThrough(int folder, const char* name);

    // The same between entries of two open folders.
    static int renameExclusiveAt(int sourceFolder, const char* source, int destinationFolder, const char* destination);
};
