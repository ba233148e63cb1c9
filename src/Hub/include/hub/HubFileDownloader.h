#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/HubApi.h"
#include "hub/Repo.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace hub {

// Brings one file of one repository revision into the local repository folder, or establishes
// that the copy there is current and leaves it alone.
//
// The decision, in this order, the first that settles it ending the call:
//  1. read the local metadata record;
//  2. one HEAD request on the file's resolve URL (redirects to other hosts not followed);
//  3. same commit: the remote commit is a well-formed commit hash equal to the recorded one and
//     the file exists: done, nothing written;
//  4. the answer must name a commit, an entity tag, a size and a location;
//  5. same entity tag as recorded, file present: record rewritten, done;
//  6. the entity tag is a SHA-256 equal to the present file's hash: record rewritten, done;
//  7. transfer through a Downloader into "<metadata folder>/<file>.<etag>.incomplete", then the
//     record is written and the partial files of other entity tags are deleted.
// A present file counts (steps 3 and 5) only with the size the hub announces, and only while its
// record is not one that a run cut short left behind it (recordLagsBehind). An entity tag that
// is a SHA-256 is checked against the content while it arrives. Step 6 takes the git blob hash of
// a small file's entity tag as it takes a SHA-256.
//
// The file in the target's place is replaced only when it is the client's own: the file it
// recorded putting there (in "<file>.identity" of the metadata folder; its inode, size and
// modification time, since a remount may number the device anew), or, where that record does not
// name it (a copied or restored base, an earlier program's download), one whose content is what
// its download record names. Replacing such a file loses nothing. Any other file is the user's:
// it is used as it is, never written, and the log says so once. A file is recorded as the
// client's own before it takes its place (the record names the file it replaces too, so that a
// run cut short between the two leaves both known) and its download record is written after,
// all under the target's lock, which every change of the target takes, and whose it is is
// decided anew under that lock: a run that finds its download placed there by another takes it
// as done, and a run that fails leaves every file known as whose it was. The folders are
// reached from the repository's folder: those down to the file's own as the user placed them (a
// link or a mount there is followed; one that leads nowhere ends the call, naming it), the
// metadata folder without following a link or entering another mount (one there ends the call,
// naming it). A link at the file's own name is the user's file, used as it is. The client's own
// download of an earlier commit that stands where this file or one of its folders is to be (a
// folder where this commit has a file, or the reverse) goes only once this file has arrived to
// take its place, under its target lock, taken before this file's; anything of the user's there
// ends the call, naming it.
// The partial file is locked for the transfer, so two processes (or two snapshots) fetching the
// same file do not write it together: the second waits, then finds the file current. It takes
// its place by a rename, so where the user placed the file's folder on another mount it is
// written in that folder, as ".<file>.<etag>.incomplete" (in the folder that holds the download
// in the way, while the file's folder is yet to be made in its place).
struct HubFileDownloader {
    HubApi hub;
    Repo repo;
    std::string revision;
    std::filesystem::path repoDestination;
    std::filesystem::path repoMetadataDestination;
    // The file's path inside the repository, "/" between folders. Refused, as is a repository id,
    // unless it stays below the repository folder.
    std::string relativeFilename;
    std::optional<std::string> hubToken;
    // None: the hub's default endpoint.
    std::optional<std::string> endpoint;
    bool backgroundSession = false;
    // A file announced larger than this is refused before it is fetched.
    std::optional<std::int64_t> maximumSize;

    // (fraction downloaded in 0...1, speed in bytes per second when measured)
    using ProgressHandler = std::function<void(double, std::optional<double>)>;

    // {endpoint}/[datasets/|spaces/]{repository id}/resolve/{revision}/{relative path}
    std::string source() const;
    std::filesystem::path targetFile() const;
    std::filesystem::path metadataFile() const;
    // The partial file for a remote entity tag; a tag that is not plain [A-Za-z0-9._-] is
    // replaced by its hash.
    std::filesystem::path incompleteFile(const std::string& etag) const;

    // Makes the partial file's folder and the file itself (empty) unless it exists.
    static void prepareCacheDestination(const std::filesystem::path& incompleteFile);

    // Returns the target file. The handler is called on the calling thread, only while a
    // transfer runs. A stop ends a transfer with URLError cancelled; the partial file keeps what
    // was written.
    std::filesystem::path download(const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;

    // Whether `identity` is of a file the client put in the place of `fileName` (the last part of
    // a file's name in the repository), as recorded in "<fileName>.identity" of the file's
    // metadata folder: the one it put there last or, while a run is between recording a file and
    // moving it there (or was cut short there), the one that file replaces. False without a
    // record.
    static bool isWrittenFile(const vevidocore::Folder& metadataFolder, std::string_view fileName,
                              const vevidocore::FileIdentity& identity);
    // Whether the download record of `fileName` may still describe the file the client replaced
    // last: a file placed is recorded as the client's own first and its download record is
    // written after, so a run cut short between the two leaves a record older than the one that
    // names the file now there. Such a record tells neither what the file holds nor whether it is
    // current.
    static bool recordLagsBehind(const vevidocore::Folder& metadataFolder,
                                 std::string_view fileName);
    // The entity tag the download record of `fileName` in the metadata folder names (its second
    // line, trimmed); empty without one.
    static std::string recordedTag(const vevidocore::Folder& metadataFolder,
                                   std::string_view fileName);
    // Whether the regular file `name` of `folder` holds what `tag`, a SHA-256 or git blob hash,
    // names; with `identity`, only while the file opened is that one. False for any other tag and
    // for a file that cannot be read.
    static bool holdsTag(const vevidocore::Folder& folder, const std::string& name,
                         const std::string& tag,
                         const std::optional<vevidocore::FileIdentity>& identity = std::nullopt);
    // The lock taken while the file in the place of `fileName` changes: by the client putting a
    // download there, and by whoever removes it. "<fileName>.lock" of the metadata folder,
    // released when the descriptor closes; a wait for it is logged. Throws
    // vevidocore::FolderError where it cannot be made (a read-only base).
    static vevidocore::UniqueFd lockTarget(const vevidocore::Folder& metadataFolder,
                                           std::string_view fileName);

    // Whether another run holds a partial file of `fileName` in the metadata folder: it is
    // fetching the file, or has just waited for another's download of it and looks for it in
    // place. (Where the file's folder lies on another mount than the metadata folder, the partial
    // file is in the file's folder, named after "." and the file's name.)
    static bool isBeingFetched(const vevidocore::Folder& metadataFolder, std::string_view fileName);

    // A file whose name a run killed between the two moves of a replacement left empty, and why
    // its earlier file, set aside, did not go back.
    struct SetAside {
        std::string fileName;
        std::string why;
    };
    // Tidies what runs killed while they changed the files of `folder` (none when it is missing)
    // left behind, each file's under its target lock (no run is between its two moves then):
    // an earlier file set aside while its download took its place ("<file>.<etag>.incomplete
    // .earlier-<process>" beside the partial file) goes back where the name is empty and it is
    // the file its records name; once the name holds the recorded download, or the one that run
    // was placing, it goes; where anything else took the name it stays, named once. The
    // temporaries of record writers that are gone leave the metadata folder. Only `fileName`'s
    // when given. Where the base cannot be written nothing changes. Returns the files whose name
    // stays empty while an earlier file is set aside, so that a message can say so.
    static std::vector<SetAside> recoverKilledRuns(
        const vevidocore::Folder& metadataFolder, const vevidocore::Folder* folder,
        std::optional<std::string_view> fileName = std::nullopt);

    // Removes the partial files of `fileName` of any entity tag that no writer holds: in the
    // metadata folder and, where `folder` (the file's own) lies on another mount, in it under
    // their hidden names. For once the file in place is current: none of them holds anything
    // still needed. Where the base cannot be written nothing changes.
    static void removePartialFiles(const vevidocore::Folder& metadataFolder,
                                   const vevidocore::Folder* folder, std::string_view fileName);

private:
    // Records `identity` as the client's file at `fileName`, and `replaced`, where given, as the
    // one it is about to replace.
    static void writeIdentity(const vevidocore::Folder& metadataFolder, std::string_view fileName,
                              const vevidocore::FileIdentity& identity,
                              const std::optional<vevidocore::FileIdentity>& replaced = {});
};

}  // namespace hub
