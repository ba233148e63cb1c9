#pragma once

// The one way the program removes or replaces a file.
//
// A folder is reached from a root, opened as the user placed it (a repository's folder in the
// download base, the folder that holds a conversion, the parent of a folder the user names: each
// may be a link or a mount the user made), then one plain name at a time, never through a symbolic
// link and never onto another mount (the folders down to a download's own, which the user may place
// elsewhere too, are reached by findPlaced and makePlaced, which follow them): a Folder holds the
// descriptor of what it reached, so a name swapped for a link or a mount afterwards changes nothing
// for it. A file is removed or replaced only through that descriptor (unlinkat, renameat), and only
// while the name still stands for the very file the program recorded when it made it: the same
// device, inode, size and modification time, read through the descriptor immediately before.
// Whatever fails that test belongs to someone else and stays as it is.
//
// What the program writes is made under names nobody else uses (O_CREAT | O_EXCL | O_NOFOLLOW)
// and renamed into place; what it reads is opened without following a link where the name is
// its own, without blocking on a FIFO, and only when it is a regular file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vevidocore/UniqueFd.h"

namespace vevidocore {

// Which file a name stands for.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    static FileIdentity of(const struct stat& status);
    // "DEVICE INODE SIZE SECONDS.NANOSECONDS" and a line feed, as the records that hold one say.
    std::string text() const;
    // The text of text(), or nothing when `text` is not one.
    static std::optional<FileIdentity> parse(std::string_view text);
    // The same file, whatever it holds now: how a folder is told (its size and time change with
    // what it lists).
    bool isSameFile(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    // Whether this file, read now, is the one `recorded` named in an earlier run: the same inode,
    // size and modification time. The device is left out: a reboot or a remount may number the
    // same file system anew (btrfs subvolumes, NFS, overlayfs, a disk on another device node).
    bool matchesRecord(const FileIdentity& recorded) const noexcept {
        return inode == recorded.inode && size == recorded.size &&
               modifiedSeconds == recorded.modifiedSeconds &&
               modifiedNanoseconds == recorded.modifiedNanoseconds;
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A failure of the file system, naming the file: "PATH: WHAT: CAUSE".
class FolderError : public std::runtime_error {
public:
    FolderError(const std::filesystem::path& path, std::string_view what, std::error_code error);
    const std::filesystem::path& path() const noexcept { return path_; }
    std::error_code code() const noexcept { return error_; }
    // What is wrong with the file, without its name: "WHAT: CAUSE".
    const std::string& reason() const noexcept { return reason_; }

private:
    std::filesystem::path path_;
    std::error_code error_;
    std::string reason_;
};

// What a file of this mode is, for a message: "a FIFO", "a folder", "a symbolic link"...
std::string kindOf(mode_t mode);

// A plain name of one folder entry: not empty, not "." or "..", without "/" or NUL.
bool isPlainName(std::string_view name);
// A path of plain names, "/" between them: not absolute, no empty, "." or ".." part.
bool isPlainRelativePath(std::string_view path);

// A folder the program opened itself. Move-only; the descriptor closes with it.
class Folder {
public:
    // `root` itself, as the caller names it: links on the way to it are the caller's choice.
    // Throws FolderError when it cannot be opened as a folder.
    static Folder open(const std::filesystem::path& root);
    // The same, or nothing when nothing is at `root`.
    static std::optional<Folder> openIfPresent(const std::filesystem::path& root);
    // `root` as the caller names it, its missing folders made: a place the user may have moved
    // elsewhere and linked back, or mounted. Throws FolderError naming the part in the way (a
    // link to nothing, a file).
    static Folder openMaking(const std::filesystem::path& root, mode_t mode = 0755);

    // The folder `relative` (plain names, see isPlainRelativePath) below this one, or nothing
    // when a part of it is missing. Throws FolderError when a part is a symbolic link, is not a
    // folder or lies on another mount, or `relative` is not plain.
    std::optional<Folder> find(const std::filesystem::path& relative) const;
    // The same, making the folders that are missing.
    Folder make(const std::filesystem::path& relative, mode_t mode = 0755) const;
    // A new folder `name` (mkdirat: never one that is there already).
    Folder makeNew(std::string_view name, mode_t mode = 0755) const;
    // The folder `relative` below this one as the user placed it: each part may be a symbolic
    // link to a folder elsewhere or a mount of the user's, which is followed. What lies below the
    // folder it reaches is reached from it as from a root: find() from there follows no link and
    // stays on its mount. Nothing when a part is missing; throws FolderError naming a part that
    // is a link to nothing or is not a folder.
    std::optional<Folder> findPlaced(const std::filesystem::path& relative) const;
    // The same, making the folders that are missing (never at a link to nothing, which it names).
    Folder makePlaced(const std::filesystem::path& relative, mode_t mode = 0755) const;

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    // The folder itself, read now.
    FileIdentity identity() const;
    // Another handle on the same folder.
    Folder duplicate() const;
    // Whether a file moves between this folder and `other` by a rename: both lie on one mount.
    bool isOnMountOf(const Folder& other) const noexcept { return mount_ == other.mount_; }

    // What is at `name` now, a link not followed; nothing when nothing is there.
    std::optional<struct stat> status(std::string_view name) const;
    std::optional<FileIdentity> identityOf(std::string_view name) const;
    // The names the folder lists, "." and ".." left out.
    std::vector<std::string> names() const;

    // A regular file `name`, opened for reading without following a link and without waiting
    // for a FIFO's writer. Nothing when nothing is there; throws FolderError for anything that is
    // not a regular file, naming what it is.
    std::optional<UniqueFd> openForReading(std::string_view name) const;
    // The whole of a small file of the program's own, at most `limit` bytes; nothing when it is
    // missing, not a regular file, larger or unreadable.
    std::optional<std::string> readSmall(std::string_view name, std::size_t limit = 1 << 16) const;

    // A file that several runs share (a lock, a partial download), made when missing: opened
    // for reading and writing without following a link and without waiting for a FIFO, and only
    // when it is a regular file. Never truncated. Throws FolderError.
    UniqueFd openShared(std::string_view name, mode_t mode = 0644) const;
    // openShared(name), held with an exclusive lock once every other holder has let it go.
    UniqueFd lock(std::string_view name) const;

    // A new file `name`, made here and now (O_CREAT | O_EXCL | O_NOFOLLOW).
    UniqueFd create(std::string_view name, mode_t mode = 0644) const;
    // A new file under a fresh name: `prefix` and six random characters. Returns the name.
    std::pair<std::string, UniqueFd> createFresh(std::string_view prefix, mode_t mode = 0644) const;

    // Removes the file `name` when it is `expected` now; false, touching nothing, when it is
    // not (or is gone). Throws FolderError when the unlink fails.
    bool remove(std::string_view name, const FileIdentity& expected) const;
    // Removes the file `name` while it is the very file `held` is open on: the same device and
    // inode, which the open descriptor keeps from going to another file. For a file of this
    // process whose size and time a write under way changes between any two looks.
    bool removeHeld(std::string_view name, int held) const;
    // Removes the empty folder `name` when it is the folder `expected`; false otherwise (gone,
    // another folder, not empty).
    bool removeFolder(std::string_view name, const FileIdentity& expected) const;
    // Moves `name`, when it is `expected` (for a folder: the same folder), to `newName` in `to`,
    // where nothing may be. False when `name` is not `expected` or something is at `newName`.
    bool move(std::string_view name, const FileIdentity& expected, const Folder& to,
              std::string_view newName) const;
    // Swaps `name` here and `other` in `to` in one step. False where the file system cannot
    // (FUSE, NFS, eCryptfs: EINVAL), and wherever QUILLORA_INTERNAL_SWAP_STEPS is set, which
    // lets the tests stand for such a file system.
    bool exchange(std::string_view name, const Folder& to, std::string_view other) const;

    // Flushes the folder's list of names to disk.
    void sync() const;

private:
    Folder(UniqueFd fd, std::filesystem::path path, std::uint64_t mount);
    // The folder `name` below this one, checked to be a folder on this one's mount.
    std::optional<Folder> child(const std::string& name) const;
    // The folder `name` below this one, a link or a mount there followed.
    std::optional<Folder> placedChild(const std::string& name) const;
    // One step of a walk down: child or placedChild.
    using Step = std::optional<Folder> (Folder::*)(const std::string& name) const;
    // find and findPlaced (make and makePlaced), each part of `relative` reached by `step`.
    std::optional<Folder> walk(const std::filesystem::path& relative, Step step) const;
    Folder walkMaking(const std::filesystem::path& relative, mode_t mode, Step step) const;

    UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t mount_ = 0;  // the mount every folder reached from the root must lie on
};

// Writes `bytes` as the file `name` in `folder`, whole: into a fresh file beside it, flushed,
// then renamed over `name`. Returns the identity of the file now at `name`. Throws FolderError.
// The fresh file (".quillora-" and six letters or digits) is held under an exclusive lock for as
// long as it has its name, which tells one whose writer was killed (removeAbandonedTemporaries).
FileIdentity writeWhole(const Folder& folder, std::string_view name, std::string_view bytes);

// A file written whole under a fresh name of a folder, not yet in its place.
struct FreshFile {
    std::string name;
    UniqueFd file;  // holds the file's lock until it closes
    FileIdentity identity;
};
// The first half of writeWhole: `bytes` written into a fresh file of `folder`, held as writeWhole
// holds it, and flushed to disk; for a writer that records the file before it renames it into
// place. `path` names the file it stands for in errors. Throws FolderError, the fresh file gone.
FreshFile writeFresh(const Folder& folder, std::string_view bytes,
                     const std::filesystem::path& path);

// Whether `name` is one of the fresh files writeWhole writes before it renames them: ".quillora-"
// and six letters or digits.
bool isTemporaryName(std::string_view name);

// Removes from `folder`, a folder of the program's own records, the fresh files of writeWhole
// that writers killed before their rename left there: each a small regular file of one name
// whose lock nobody holds. A writer still at work holds its file's lock and keeps it.
void removeAbandonedTemporaries(const Folder& folder);

// Writes all of `bytes` to `fd`; throws FolderError naming `path` (EFBIG for a file larger than
// the process may write, ENOSPC for a full disk).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// Flushes an open file to disk; throws FolderError naming `path`.
void syncFile(int fd, const std::filesystem::path& path);

// Removes the folder `name` in `parent` when it holds nothing but folders: none of them is
// anybody's data. False, touching nothing that holds a file, otherwise.
bool removeEmptyTree(const Folder& parent, std::string_view name);

// Removes a folder the program made during this run and has held open since (`made`), with
// everything in it, once the name `name` in `parent` still stands for it: a name that now stands
// for another folder is left alone. Nothing is followed through a link and nothing on another
// mount is entered. Tries a few times over when something appears in it meanwhile. Returns
// whether it is gone; never throws.
bool removeOwnFolder(const Folder& parent, std::string_view name, const Folder& made) noexcept;

}  // namespace vevidocore
