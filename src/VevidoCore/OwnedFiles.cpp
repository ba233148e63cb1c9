/*
 * Works on folders through open descriptors. A Folder holds a descriptor, its path for messages
 * and a mount value, and each lookup, creation, removal or rename is made relative to that
 * descriptor with the openat family of calls. Walks go one plain name at a time: either through
 * child, which refuses symbolic links and other mounts, or through placedChild, which follows
 * links and takes whatever mount it lands on. Removals and moves first compare a FileIdentity
 * taken earlier, so they act only on the file that was expected. writeWhole writes into a locked
 * temporary with a random name, syncs it, renames it over the target and syncs the folder, and
 * removeAbandonedTemporaries clears such temporaries under the same lock.
 */
#include "vevidocore/OwnedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vevidocore/TestPauses.h"

namespace vevidocore {

namespace fs = std::filesystem;

namespace {

// Always throws; callers pass an errno value they saved, which is wrapped in the generic category.
[[noreturn]] void fail(const fs::path& path, std::string_view what, int error) {
    throw FolderError(path, what, std::error_code(error, std::generic_category()));
}

// The mount a descriptor lies on: its mount id where the system tells, its device otherwise
// (which tells every mount but a bind mount of the same file system).
std::uint64_t mountOf(int fd) {
    struct statx status {};
    // The empty path with AT_EMPTY_PATH makes statx describe fd itself, and the mask check covers
    // a call that succeeds without filling in the mount id.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 &&
        (status.stx_mask & STATX_MNT_ID) != 0) {
        return status.stx_mnt_id;
    }
    struct stat plain {};
    if (::fstat(fd, &plain) != 0) {
        // When both calls fail the result is 0, and two such descriptors compare equal in child's
        // mount check.
        return 0;
    }
    return static_cast<std::uint64_t>(plain.st_dev);
}

// Six characters drawn from a 62-letter alphabet, each being its byte modulo 62; for example, byte
// 200 gives 200 % 62 = 14, the letter 'o'.
std::string randomSuffix() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Still a name tried with O_EXCL: only the chance of a clash grows.
        const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::clock());
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            // Each byte takes the seed shifted by 0, 5, 10, 15, 20 or 25 bits and keeps its low
            // eight bits, so neighbouring bytes share three bits of the seed.
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        suffix += letters[byte % (sizeof letters - 1)];
    }
    return suffix;
}

}  // namespace

namespace {

// For the tests: QUILLORA_INTERNAL_DEVICE_SHIFT added to every device number read, as if the
// file system had been mounted anew under another number.
std::uint64_t deviceShift() {
    // Read once per process. Text that does not start with digits leaves the shift at 0, and
    // characters after the digits are ignored.
    static const std::uint64_t shift = [] {
        const char* text = std::getenv("QUILLORA_INTERNAL_DEVICE_SHIFT");
        std::uint64_t value = 0;
        if (text != nullptr) {
            std::from_chars(text, text + std::strlen(text), value);
        }
        return value;
    }();
    return shift;
}

}  // namespace

// Every identity passes through here, whether it comes from a folder, a named entry or a held
// descriptor, so identities within one run carry the same shift and compare as usual; an identity
// saved as text under another shift differs.
FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev) + deviceShift(),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
    };
}

// Device, inode and size are separated by spaces, then seconds and nanoseconds are joined by a
// dot, for example "2049 131 12 40.5\n"; parse reads back this same layout.
std::string FileIdentity::text() const {
    return fmt::format("{} {} {} {}.{}\n", device, inode, size, modifiedSeconds,
                       modifiedNanoseconds);
}

std::optional<FileIdentity> FileIdentity::parse(std::string_view text) {
    // Trailing newlines and spaces are dropped, so text() output, newline included, parses again.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    // Reads one number at the front of text. With a separator, the number must be followed by
    // exactly that character, which is consumed too. With '\0', the number must end the text.
    // Leading blanks, and values outside the field's range, fail.
    const auto number = [&text](auto& value, char end) {
        const char* last = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), last, value);
        if (error != std::errc() || (end != '\0' && (stop == last || *stop != end)) ||
            (end == '\0' && stop != last)) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(stop - text.data()) + (end != '\0' ? 1 : 0));
        return true;
    };
    FileIdentity identity;
    // For "2049 131 12 40.5" the calls take 2049, 131, 12, 40 and 5 in turn; "2049 131 12 40"
    // fails, because the seconds lack their '.'.
    if (number(identity.device, ' ') && number(identity.inode, ' ') && number(identity.size, ' ') &&
        number(identity.modifiedSeconds, '.') && number(identity.modifiedNanoseconds, '\0')) {
        return identity;
    }
    return std::nullopt;
}

// The message is the path, ": ", and then the reason; the reason adds the system text only when an
// error code is set, as in "/x: cannot be made: Permission denied". reason_ keeps the same reason
// without the path.
FolderError::FolderError(const fs::path& path, std::string_view what, std::error_code error)
    : std::runtime_error(
          path.string() + ": " +
          (error ? fmt::format("{}: {}", what, error.message()) : std::string(what))),
      path_(path),
      error_(error),
      reason_(error ? fmt::format("{}: {}", what, error.message()) : std::string(what)) {}

// Phrases used after "is" in messages; character devices and block devices both read "a device".
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

// A single path component: not empty, not "." or "..", and containing neither '/' nor a NUL byte.
// The view is given length 2, because a one-argument view of "/\0" would stop before the NUL.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Every piece between slashes must be a plain name, so "a/b" passes while "a//b", "a/./b", "a/"
// and "/a" fail.
bool isPlainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    for (;;) {
        const std::size_t slash = path.find('/');
        if (!isPlainName(path.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

namespace {

// How often a look at a name is made again where another run changed it between two steps.
constexpr int kOpenAttempts = 100;

}  // namespace

// mount is the value that child compares each subfolder it opens against.
Folder::Folder(UniqueFd fd, fs::path path, std::uint64_t mount)
    : fd_(std::move(fd)), path_(std::move(path)), mount_(mount) {}

// Follows symbolic links anywhere in root, unlike child. Only a missing path gives nullopt, and
// any other failure throws with the saved errno. The mount read here becomes the one every child
// of this folder must share.
std::optional<Folder> Folder::openIfPresent(const fs::path& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(root, "cannot be opened as a folder", errno);
    }
    const std::uint64_t mount = mountOf(fd.get());
    return Folder(std::move(fd), root, mount);
}

// A missing folder becomes an ENOENT error instead of nullopt.
Folder Folder::open(const fs::path& root) {
    std::optional<Folder> folder = openIfPresent(root);
    if (!folder) {
        fail(root, "cannot be opened as a folder", ENOENT);
    }
    return std::move(*folder);
}

namespace {

// The error for the link `path`, which leads to `target` and not to a folder.
FolderError linkToNothing(const fs::path& path, const fs::path& target) {
    return FolderError(
        path, "is a symbolic link to " + target.string() + ", which does not lead to a folder", {});
}

}  // namespace

// Makes each missing component of root from the top down, then opens root as open does.
Folder Folder::openMaking(const fs::path& root, mode_t mode) {
    if (std::optional<Folder> folder = openIfPresent(root)) {
        return std::move(*folder);
    }
    fs::path current;
    // The path is walked normalized and absolute; for example, "/data/x/../y" yields "/", "data"
    // and "y". The root itself is skipped, and so is the empty last part that a trailing slash
    // leaves.
    for (const fs::path& part : fs::absolute(root).lexically_normal()) {
        current /= part;
        if (part.empty() || part == current.root_path()) {
            continue;
        }
        struct stat found {};
        // stat follows links, so a link to a folder counts as a folder and is passed through.
        if (::stat(current.c_str(), &found) == 0) {
            if (!S_ISDIR(found.st_mode)) {
                throw FolderError(current, "is " + kindOf(found.st_mode) + ", not a folder", {});
            }
            continue;
        }
        const int error = errno;
        struct stat itself {};
        // ENOENT from stat while lstat sees a link means the link leads nowhere. The message
        // quotes its target, which is empty if read_symlink fails.
        if (error == ENOENT && ::lstat(current.c_str(), &itself) == 0 && S_ISLNK(itself.st_mode)) {
            std::error_code ec;
            throw linkToNothing(current, fs::read_symlink(current, ec));
        }
        // A stat error other than ENOENT is reported as it is, without trying mkdir. EEXIST from
        // mkdir, where another run made the folder first, is accepted.
        if (error != ENOENT || (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST)) {
            fail(current, "cannot be made", error != ENOENT ? error : errno);
        }
    }
    // The result comes from opening the full root afresh once every part exists.
    return open(root);
}

// Opens one direct subfolder without following a link at that name, and requires it to lie on this
// folder's mount. A missing name gives nullopt; otherwise status tells what blocked the open, so a
// link, file or other object throws naming its kind.
std::optional<Folder> Folder::child(const std::string& name) const {
    const fs::path path = path_ / name;
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved before status runs, since status may change errno.
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (const std::optional<struct stat> found = status(name);
            found && !S_ISDIR(found->st_mode)) {
            throw FolderError(path, "is " + kindOf(found->st_mode) + ", not a folder", {});
        }
        fail(path, "cannot be opened as a folder", error);
    }
    // The child inherits mount_, so a whole walk through child stays on the mount of the folder it
    // started from.
    if (mountOf(fd.get()) != mount_) {
        throw FolderError(path, "lies on another mount, where nothing is written or removed", {});
    }
    return Folder(std::move(fd), path, mount_);
}

// Like child, but follows a link at the name and records whatever mount the result lies on, so a
// walk of placed children may cross into linked or mounted folders.
std::optional<Folder> Folder::placedChild(const std::string& name) const {
    const fs::path path = path_ / name;
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Another run may make the folder between the open and the look that follows: it is opened
    // again as long as it keeps coming.
    for (int attempt = 0; !fd; ++attempt) {
        const int error = errno;
        // status looks at the name itself without following it; if nothing stands there anymore,
        // the result is nullopt whatever the open's error was.
        const std::optional<struct stat> found = status(name);
        if (!found) {
            return std::nullopt;
        }
        // ENOENT while a folder now stands at the name means it appeared after the failed open,
        // and up to kOpenAttempts more opens are tried. Once they are spent, the open's error is
        // reported.
        if (error == ENOENT && S_ISDIR(found->st_mode) && attempt < kOpenAttempts) {
            fd.reset(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        // A link whose target is missing or is not a folder. The message quotes the link text, cut
        // at 4096 bytes, and it is empty if readlinkat fails.
        if (S_ISLNK(found->st_mode) && (error == ENOENT || error == ENOTDIR)) {
            char target[4096];
            const ssize_t length = ::readlinkat(fd_.get(), name.c_str(), target, sizeof target);
            throw linkToNothing(
                path, std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0))));
        }
        // A folder or link still reaching this point fails with the open's own error, such as
        // EACCES.
        if (!S_ISDIR(found->st_mode) && !S_ISLNK(found->st_mode)) {
            throw FolderError(path, "is " + kindOf(found->st_mode) + ", not a folder", {});
        }
        fail(path, "cannot be opened as a folder", error);
    }
    // The mount is read from the result rather than inherited, so a later child of this folder is
    // compared against where this one landed.
    const std::uint64_t mount = mountOf(fd.get());
    return Folder(std::move(fd), path, mount);
}

namespace {

// The plain names of `relative`, a path below a folder (a trailing separator allowed).
std::vector<std::string> partsOf(const fs::path& folder, const fs::path& relative) {
    // Trailing slashes are dropped first, so "a/b/" gives "a" and "b", and an empty path gives no
    // parts, meaning the folder itself.
    std::string text = relative.string();
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    std::vector<std::string> parts;
    if (text.empty()) {
        return parts;
    }
    // Anything that is not a chain of plain names, such as "../x" or an absolute path, throws.
    if (!isPlainRelativePath(text)) {
        throw FolderError(folder / relative, "is not a plain path below " + folder.string(), {});
    }
    for (const fs::path& part : fs::path(text)) {
        parts.push_back(part.string());
    }
    return parts;
}

}  // namespace

// Each step goes through child: no link is followed and no mount is crossed, and the result is
// nullopt as soon as a part is missing.
std::optional<Folder> Folder::find(const fs::path& relative) const {
    return walk(relative, &Folder::child);
}

// Like find, but each missing part is made with mode.
Folder Folder::make(const fs::path& relative, mode_t mode) const {
    return walkMaking(relative, mode, &Folder::child);
}

// Each step goes through placedChild, following links and crossing mounts.
std::optional<Folder> Folder::findPlaced(const fs::path& relative) const {
    return walk(relative, &Folder::placedChild);
}

// Like findPlaced, but each missing part is made with mode.
Folder Folder::makePlaced(const fs::path& relative, mode_t mode) const {
    return walkMaking(relative, mode, &Folder::placedChild);
}

// An empty path yields a second descriptor of this folder, so the caller always gets a Folder of
// its own.
std::optional<Folder> Folder::walk(const fs::path& relative, Step step) const {
    const std::vector<std::string> parts = partsOf(path_, relative);
    if (parts.empty()) {
        return duplicate();
    }
    std::optional<Folder> current;
    for (const std::string& part : parts) {
        // Each step opens from the folder the previous step returned, or from this folder at
        // first. The previous Folder, and its descriptor, is replaced only after the call on it
        // has returned.
        current = ((current ? *current : *this).*step)(part);
        if (!current) {
            return std::nullopt;
        }
    }
    return current;
}

Folder Folder::walkMaking(const fs::path& relative, mode_t mode, Step step) const {
    const std::vector<std::string> parts = partsOf(path_, relative);
    if (parts.empty()) {
        return duplicate();
    }
    std::optional<Folder> current;
    for (const std::string& name : parts) {
        const Folder& parent = current ? *current : *this;
        std::optional<Folder> next = (parent.*step)(name);
        // Another run may remove a folder it made between this run's making and its opening.
        for (int attempt = 0; !next; ++attempt) {
            if (::mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
                fail(parent.path() / name, "cannot be made", errno);
            }
            next = (parent.*step)(name);
            if (!next && attempt == kOpenAttempts) {
                fail(parent.path() / name, "cannot be made", ENOENT);
            }
        }
        current = std::move(next);
    }
    // current holds a folder here, since the parts are not empty and each round ends with one.
    return std::move(*current);
}

// Makes a folder that must not exist yet, since mkdirat fails with EEXIST otherwise. It is then
// opened through child, so it must also lie on this folder's mount.
Folder Folder::makeNew(std::string_view name, mode_t mode) const {
    const std::string plain(name);
    if (!isPlainName(plain)) {
        throw FolderError(path_ / plain, "is not a plain name", {});
    }
    if (::mkdirat(fd_.get(), plain.c_str(), mode) != 0) {
        fail(path_ / plain, "cannot be made", errno);
    }
    std::optional<Folder> made = child(plain);
    // The folder vanished between its making and its opening.
    if (!made) {
        fail(path_ / plain, "cannot be opened", ENOENT);
    }
    return std::move(*made);
}

// The identity of the folder this descriptor holds, even if its name has since been moved or
// removed.
FileIdentity Folder::identity() const {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        fail(path_, "cannot be read", errno);
    }
    return FileIdentity::of(status);
}

// The copy shares the open file description, and with it the listing offset, with this folder's
// descriptor.
Folder Folder::duplicate() const {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        fail(path_, "cannot be opened again", errno);
    }
    return Folder(std::move(copy), path_, mount_);
}

// Describes a link itself, not its target. A missing name, or a path that passes through a
// non-folder, gives nullopt; other errors throw.
std::optional<struct stat> Folder::status(std::string_view name) const {
    struct stat status {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        fail(path_ / name, "cannot be read", errno);
    }
    return status;
}

// nullopt wherever status finds nothing; for a link, the identity is the link's own.
std::optional<FileIdentity> Folder::identityOf(std::string_view name) const {
    const std::optional<struct stat> found = status(name);
    return found ? std::optional(FileIdentity::of(*found)) : std::nullopt;
}

std::vector<std::string> Folder::names() const {
    // The listing reads through a descriptor of its own, so this folder's stays where it is.
    UniqueFd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        fail(path_, "cannot be read", errno);
    }
    // Once fdopendir succeeds it owns the descriptor, so the UniqueFd lets go of it and only
    // closedir closes it.
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) {
        fail(path_, "cannot be read", errno);
    }
    (void)listing.release();
    std::vector<std::string> found;
    // Cleared so that a null from readdir can be told apart: at the end of the listing errno stays
    // 0, while a read error sets it.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            found.emplace_back(name);
        }
    }
    // Taken before closedir, which may change errno.
    const int error = errno;
    ::closedir(stream);
    if (error != 0) {
        fail(path_, "cannot be read", error);
    }
    return found;
}

// Opens a regular file for reading without following a link. O_NONBLOCK keeps the open from
// waiting on a FIFO, which is then rejected by its type.
std::optional<UniqueFd> Folder::openForReading(std::string_view name) const {
    const std::string plain(name);
    UniqueFd fd(::openat(fd_.get(), plain.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        // When the open fails for a reason other than absence, a non-regular object is named by
        // its kind; otherwise the open's error is reported.
        if (const std::optional<struct stat> found = this->status(plain); found) {
            if (!S_ISREG(found->st_mode)) {
                throw FolderError(path_ / plain, "is " + kindOf(found->st_mode), {});
            }
        }
        fail(path_ / plain, "cannot be opened", error);
    }
    // A successful read-only open can still have reached a folder, FIFO or device, so the
    // descriptor itself is checked.
    if (::fstat(fd.get(), &status) != 0) {
        fail(path_ / plain, "cannot be read", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FolderError(path_ / plain, "is " + kindOf(status.st_mode), {});
    }
    return fd;
}

// Returns the whole content only if it holds at most limit bytes. Missing, unreadable, non-regular
// and larger files all give nullopt, since FolderError is caught here.
std::optional<std::string> Folder::readSmall(std::string_view name, std::size_t limit) const {
    try {
        const std::optional<UniqueFd> fd = openForReading(name);
        if (!fd) {
            return std::nullopt;
        }
        std::string bytes;
        char buffer[8192];
        for (;;) {
            const ssize_t count = ::read(fd->get(), buffer, sizeof buffer);
            if (count == 0) {
                return bytes;
            }
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            // Written as count > limit - size, which cannot wrap because the size never exceeds
            // limit. For example, with limit 10 and 8 bytes already read, a read of 3 gives
            // nullopt.
            if (static_cast<std::size_t>(count) > limit - bytes.size()) {
                return std::nullopt;
            }
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    } catch (const FolderError&) {
        return std::nullopt;
    }
}

// Opens or makes a regular file for reading and writing, keeping any existing content. Whatever
// stands at the name must turn out to be a regular file, both when the open fails and after it
// succeeds.
UniqueFd Folder::openShared(std::string_view name, mode_t mode) const {
    const std::string plain(name);
    if (!isPlainName(plain)) {
        throw FolderError(path_ / plain, "is not a plain name", {});
    }
    UniqueFd fd(::openat(fd_.get(), plain.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        const int error = errno;
        if (const std::optional<struct stat> found = status(plain);
            found && !S_ISREG(found->st_mode)) {
            throw FolderError(path_ / plain,
                              "is " + kindOf(found->st_mode) + ", not a regular file", {});
        }
        fail(path_ / plain, "cannot be opened", error);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        fail(path_ / plain, "cannot be read", errno);
    }
    if (!S_ISREG(opened.st_mode)) {
        throw FolderError(path_ / plain, "is " + kindOf(opened.st_mode) + ", not a regular file",
                          {});
    }
    return fd;
}

// Blocks until an exclusive flock is held, retrying after signals; the lock lasts while the
// returned descriptor stays open.
UniqueFd Folder::lock(std::string_view name) const {
    UniqueFd fd = openShared(name);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail(path_ / name, "cannot be locked", errno);
        }
    }
    return fd;
}

// O_EXCL with O_CREAT fails with EEXIST if anything, even a link leading nowhere, already has the
// name.
UniqueFd Folder::create(std::string_view name, mode_t mode) const {
    const std::string plain(name);
    if (!isPlainName(plain)) {
        throw FolderError(path_ / plain, "is not a plain name", {});
    }
    UniqueFd fd(::openat(fd_.get(), plain.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        fail(path_ / plain, "cannot be made", errno);
    }
    return fd;
}

// Tries the prefix plus six random characters until a name is free. A clash retries; any other
// error, or the 101st clash, throws.
std::pair<std::string, UniqueFd> Folder::createFresh(std::string_view prefix, mode_t mode) const {
    for (int attempt = 0;; ++attempt) {
        std::string name = std::string(prefix) + randomSuffix();
        UniqueFd fd(::openat(fd_.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            return {std::move(name), std::move(fd)};
        }
        if (errno != EEXIST || attempt == 100) {
            fail(path_ / name, "cannot be made", errno);
        }
    }
}

// Removes the name only while its whole identity, size and modification time included, still
// equals expected. It returns false if the name is missing, differs, or vanished before the
// unlink.
bool Folder::remove(std::string_view name, const FileIdentity& expected) const {
    const std::string plain(name);
    const std::optional<FileIdentity> now = identityOf(plain);
    if (!now || *now != expected) {
        return false;
    }
    if (::unlinkat(fd_.get(), plain.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail(path_ / plain, "cannot be removed", errno);
    }
    return true;
}

// Removes the name only while it is the same file, by isSameFile, as the descriptor held. A held
// descriptor that cannot be read gives false.
bool Folder::removeHeld(std::string_view name, int held) const {
    struct stat file {};
    if (::fstat(held, &file) != 0) {
        return false;
    }
    const std::string plain(name);
    const std::optional<struct stat> named = status(plain);
    if (!named || !FileIdentity::of(*named).isSameFile(FileIdentity::of(file))) {
        return false;
    }
    if (::unlinkat(fd_.get(), plain.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail(path_ / plain, "cannot be removed", errno);
    }
    return true;
}

// Only a folder that is the expected one, and that is empty, goes: AT_REMOVEDIR fails on a folder
// with entries, and every failure gives false instead of throwing.
bool Folder::removeFolder(std::string_view name, const FileIdentity& expected) const {
    const std::string plain(name);
    const std::optional<struct stat> now = status(plain);
    if (!now || !S_ISDIR(now->st_mode) || !FileIdentity::of(*now).isSameFile(expected)) {
        return false;
    }
    return ::unlinkat(fd_.get(), plain.c_str(), AT_REMOVEDIR) == 0;
}

bool Folder::move(std::string_view name, const FileIdentity& expected, const Folder& to,
                  std::string_view newName) const {
    const std::string from(name);
    const std::string target(newName);
    if (!isPlainName(target)) {
        throw FolderError(to.path() / target, "is not a plain name", {});
    }
    const std::optional<struct stat> now = status(from);
    if (!now) {
        return false;
    }
    const FileIdentity found = FileIdentity::of(*now);
    // Folders are matched by isSameFile alone, files by their whole identity, so a file whose size
    // or modification time changed is not moved.
    if (S_ISDIR(now->st_mode) ? !found.isSameFile(expected) : found != expected) {
        return false;
    }
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing what stands at the
    // new name, and that gives false.
    if (::renameat2(fd_.get(), from.c_str(), to.fd(), target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // EINVAL or ENOSYS means the kernel or file system lacks the flag, and the code falls back
    // below; every other error throws.
    if (errno != EINVAL && errno != ENOSYS) {
        fail(to.path() / target, "cannot be written", errno);
    }
    // A file system without RENAME_NOREPLACE: a link at the new name keeps anything from
    // replacing what may arrive there meanwhile, and the old name goes once the new one holds.
    if (S_ISDIR(now->st_mode)) {
        // Folders cannot be hard-linked, so for them the new name is checked to be free and a
        // plain rename follows.
        if (to.status(target)) {
            return false;
        }
        if (::renameat(fd_.get(), from.c_str(), to.fd(), target.c_str()) != 0) {
            fail(to.path() / target, "cannot be written", errno);
        }
        return true;
    }
    if (::linkat(fd_.get(), from.c_str(), to.fd(), target.c_str(), 0) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        fail(to.path() / target, "cannot be written", errno);
    }
    // The new name holds the file now; the old one goes while it is still that file.
    remove(from, expected);
    // The result is true once the new name holds the file, whatever removing the old name
    // returned.
    return true;
}

// Swaps the two names in one step with RENAME_EXCHANGE. The result is false, with nothing swapped,
// when QUILLORA_INTERNAL_SWAP_STEPS is set and not empty, or when the kernel or file system does
// not support the flag.
bool Folder::exchange(std::string_view name, const Folder& to, std::string_view other) const {
    const std::string a(name);
    const std::string b(other);
    if (const char* steps = std::getenv("QUILLORA_INTERNAL_SWAP_STEPS");
        steps != nullptr && *steps != '\0') {
        return false;
    }
    if (::renameat2(fd_.get(), a.c_str(), to.fd(), b.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        return false;
    }
    fail(to.path() / b, "cannot be replaced", errno);
}

// fsync on the folder's descriptor makes name changes inside it durable; EINVAL and EROFS, from
// folders that cannot be synced, are passed over.
void Folder::sync() const {
    if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != EROFS) {
        fail(path_, "cannot be written to disk", errno);
    }
}

// write may take fewer bytes than offered, so the loop continues from where each call stopped.
// EINTR retries, and any other error throws with path in the message.
void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(path, "cannot be written", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// EINVAL, from files that do not support syncing, is passed over.
void syncFile(int fd, const fs::path& path) {
    if (::fsync(fd) != 0 && errno != EINVAL) {
        fail(path, "cannot be written to disk", errno);
    }
}

namespace {

// isTemporaryName expects exactly six alphanumerics after this prefix, the length randomSuffix
// makes.
constexpr std::string_view kTemporaryPrefix = ".quillora-";
// The most a record that writeWhole writes into a folder of records holds.
constexpr off_t kRecordTemporaryLimit = 1 << 16;

// A fresh file for writeWhole, held under an exclusive lock while it has its name. A run that
// removes a killed writer's file may take the lock of one just made, before its writer holds it:
// the writer then finds its name gone, or standing for another file, and makes another.
std::pair<std::string, UniqueFd> createHeldTemporary(const Folder& folder) {
    for (int attempt = 0;; ++attempt) {
        auto made = folder.createFresh(kTemporaryPrefix);
        int locked = 0;
        // Only an interrupted flock is retried; any other failure leaves locked nonzero.
        while ((locked = ::flock(made.second.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            return made;  // no locks here: a file's lock keeps nobody from removing it either
        }
        struct stat held {};
        const std::optional<struct stat> named = folder.status(made.first);
        // The lock counts only if the name still leads to the locked file. Otherwise another run
        // removed it, and a new file is made, up to 101 times.
        if (::fstat(made.second.get(), &held) == 0 && named &&
            FileIdentity::of(*named).isSameFile(FileIdentity::of(held))) {
            return made;
        }
        if (attempt == 100) {
            fail(folder.path() / made.first, "cannot be kept", ENOENT);
        }
    }
}

}  // namespace

// For example, ".quillora-a1B2c3" matches, while ".quillora-a1" or ".quillora-a1-2c3" does not.
bool isTemporaryName(std::string_view name) {
    return name.size() == kTemporaryPrefix.size() + 6 && name.starts_with(kTemporaryPrefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTemporaryPrefix.size()),
                       name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Each temporary-looking entry is opened without following links and without blocking. It is kept
// unless it is a regular file with a single link, no larger than kRecordTemporaryLimit, whose lock
// can be taken at once, so a file whose writer still holds its lock stays.
void removeAbandonedTemporaries(const Folder& folder) {
    for (const std::string& name : folder.names()) {
        if (!isTemporaryName(name)) {
            continue;
        }
        UniqueFd file(
            ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_nlink != 1 || status.st_size > kRecordTemporaryLimit ||
            ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        try {
            // removeHeld removes the name only while it still leads to the file just locked.
            folder.removeHeld(name, file.get());
        } catch (const FolderError&) {
            // Only room is lost.
        }
    }
}

FreshFile writeFresh(const Folder& folder, std::string_view bytes, const fs::path& path) {
    // The temporary name does not grow with the target's: a name near the file system's limit
    // must still have room for its twin. The file stays open until it is in place, so that a
    // failure removes the temporary only while its name still stands for it.
    auto [temporary, file] = createHeldTemporary(folder);
    try {
        writeAll(file.get(), bytes, path);
        // The data is synced before the file is handed back, so a rename that follows exposes only
        // written content.
        syncFile(file.get(), path);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            fail(path, "cannot be read", errno);
        }
        pauseForTests("QUILLORA_INTERNAL_WRITE_PAUSE", path.string());
        // The identity is read after writing, so it carries the final size and modification time.
        return {std::move(temporary), std::move(file), FileIdentity::of(status)};
    } catch (...) {
        try {
            folder.removeHeld(temporary, file.get());
        } catch (const FolderError&) {
        }
        throw;
    }
}

// Replaces the named file's content in one rename, so a reader of the name finds either the old
// file or the complete new one; the rename replaces any file standing at the target.
FileIdentity writeWhole(const Folder& folder, std::string_view name, std::string_view bytes) {
    const std::string target(name);
    if (!isPlainName(target)) {
        throw FolderError(folder.path() / target, "is not a plain name", {});
    }
    FreshFile fresh = writeFresh(folder, bytes, folder.path() / target);
    if (::renameat(folder.fd(), fresh.name.c_str(), folder.fd(), target.c_str()) != 0) {
        const int error = errno;
        try {
            folder.removeHeld(fresh.name, fresh.file.get());
        } catch (const FolderError&) {
        }
        fail(folder.path() / target, "cannot be written", error);
    }
    // The descriptor, and with it the temporary's lock, is released only after the rename. The
    // folder is then synced so the new name is on disk.
    fresh.file.reset();
    folder.sync();
    return fresh.identity;
}

namespace {

// Empties the folder `folder` (of `parent`, named `name`) and removes it. With `filesToo`
// false only folders go, and a file anywhere keeps its folder and those above it.
bool removeTree(const Folder& parent, const std::string& name, const Folder& folder,
                bool filesToo) {
    bool empty = true;
    for (const std::string& entry : folder.names()) {
        // An entry that vanished since the listing is passed over.
        const std::optional<struct stat> found = folder.status(entry);
        if (!found) {
            continue;
        }
        if (S_ISDIR(found->st_mode)) {
            std::optional<Folder> inner;
            try {
                // find goes through child, so links are never followed, and a folder on another
                // mount throws and stays in place.
                inner = folder.find(entry);
            } catch (const FolderError&) {
                empty = false;  // on another mount: not entered
                continue;
            }
            if (!inner || !removeTree(folder, entry, *inner, filesToo)) {
                empty = false;
            }
        } else if (!filesToo || ::unlinkat(folder.fd(), entry.c_str(), 0) != 0) {
            // Reached for any non-folder when filesToo is false, or when its unlink fails; either
            // way this folder is kept.
            empty = false;
        }
    }
    // The folder's own identity is checked against the name before its removal, so a folder put in
    // under the same name is not removed.
    return empty && parent.removeFolder(name, folder.identity());
}

}  // namespace

// Removes the named folder and every folder below it only where no file lies inside, keeping those
// that hold files. Any FolderError gives false.
bool removeEmptyTree(const Folder& parent, std::string_view name) {
    try {
        std::optional<Folder> folder = parent.find(std::string(name));
        return folder && removeTree(parent, std::string(name), *folder, false);
    } catch (const FolderError&) {
        return false;
    }
}

bool removeOwnFolder(const Folder& parent, std::string_view name, const Folder& made) noexcept {
    try {
        // Taken from made's own descriptor, so the name is trusted only while it still leads to
        // that folder.
        const FileIdentity identity = made.identity();
        // What another thread of the program writes into it while it goes keeps the last
        // removal from succeeding; once the name is gone nothing more can arrive there.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::optional<FileIdentity> now = parent.identityOf(name);
            // A name that is gone counts as success; a name that now stands for another folder
            // gives false, and nothing is removed.
            if (!now || !now->isSameFile(identity)) {
                return !now;
            }
            // Each round removes files too; up to 20 rounds are tried while the name still leads
            // to made.
            if (removeTree(parent, std::string(name), made, true)) {
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace vevidocore
