#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vk {

/// Writes every byte of `bytes` to `fd`, again after a signal cut a write short
/// (EINTR). False when a write fails, with errno set (EIO for a write that took no
/// byte); `written`, when given, then says how many bytes went in before.
bool WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

/// Writes `text` to a new file `path` ("-": standard output), never over an existing
/// one (it may be a file somebody edited); a file half written is removed. False with a
/// message that names the file as `what` ("the tag map '...' exists already; it is not
/// overwritten").
bool WriteNewFile(const std::string& path, std::string_view text, const std::string& what,
                  std::string& error);

// Files in a folder that others may write to (a shared log folder, /tmp): whoever can
// write the folder can put a symbolic link, a FIFO or a second name of another file at
// any name in it, at any moment. So such a file is opened in one step that checks what
// it opened, never by a check and then an open.

/// The permissions of a file this program creates, whatever the umask.
inline constexpr mode_t kCreatedFileMode = 0640;

/// How OpenRegularFile opens.
struct FileOpening {
  int access = 0;           // O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND where wanted
  bool create = false;      // make the file when it is missing, kCreatedFileMode
  bool only_name = false;   // refuse a file that has other names (hard links) too
  bool* created = nullptr;  // when given: set to whether this call made the file
};

/// Opens `name` (relative to the folder `dir_fd`, or AT_FDCWD) as a regular file: a
/// final symbolic link is not followed (ELOOP), anything but a regular file is refused
/// without waiting on it (ENXIO: a FIFO, a socket, a device), and with `only_name` a
/// file with more than one name is refused (EMLINK), since writing it in place would
/// write the other names' file too. The descriptor is blocking and close-on-exec.
/// -1 with errno set on failure.
int OpenRegularFile(int dir_fd, const std::string& name, const FileOpening& how);
int OpenRegularFile(const std::string& path, const FileOpening& how);

/// The folder part of `path` ("." when it has none) and its last part.
std::string FolderOf(const std::string& path);
std::string NameIn(const std::string& path);

/// A descriptor of the folder `folder`, for the *at() calls on the names in it; -1
/// with errno set. Links in the folder's own path are followed: the folder is chosen
/// by whoever chose the path.
int OpenFolder(const std::string& folder);

/// Makes a new file `prefix` + six random characters in the folder `dir_fd` with
/// O_CREAT | O_EXCL (mode 0600, write only), so no planted name is ever opened;
/// the descriptor, with the name it got in `name`; -1 with errno set.
int MakeTemporaryFileAt(int dir_fd, const std::string& prefix, std::string& name);

/// The words for a file's error: the system's (strerror), but for the refusals of
/// OpenRegularFile words that say what was found instead.
std::string FileErrorText(int error);

/// Whether a final symbolic link may be followed to the file it names: only when the
/// link belongs to this process's user or to root, so that nobody else can have put
/// it there (what the kernel's protected_symlinks asks in sticky folders, asked
/// everywhere). False too when `path` is no link at all.
bool IsTrustedLink(const std::string& path);

/// Reads `fd` from where it stands to its end into `out`; 0, or the errno.
int ReadAll(int fd, std::string& out);

/// Reads the whole regular file `path` (a final link is followed, a FIFO or device is
/// refused without waiting) into `out`; 0, or the errno of what failed.
int ReadRegularFile(const std::string& path, std::string& out);

}  // namespace vk
