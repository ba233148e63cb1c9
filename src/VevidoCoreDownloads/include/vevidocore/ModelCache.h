#pragma once

// The models of a download base: the hub's downloads, the conversions of the checkpoints among
// them and of checkpoint folders of the user's, and the release of downloaded weights once their
// conversion holds them.
//
// Layout below the base: the hub client's repository folders ("models/OWNER/NAME", ...); the
// conversion of a downloaded folder at "converted" followed by the folder's place below the base;
// the conversion of a folder of the user's at "converted/folders" followed by its absolute path.
//
// Only a weights file that the hub client itself downloaded is ever removed, and only by
// releaseDownloadedWeights; every other file of the user's is left as it is. Records name the
// downloads by their place below the base, so a base moved elsewhere keeps serving.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hub/HubApi.h"

namespace vevidocore {

class ModelCache {
public:
    explicit ModelCache(std::filesystem::path downloadBase);

    const std::filesystem::path& downloadBase() const noexcept { return base_; }

    // Where the conversion of a downloaded folder lies. Throws ModelError for a folder outside
    // the base.
    std::filesystem::path conversionOfDownload(const std::filesystem::path& folder) const;
    // Where the conversion of a folder of the user's lies.
    std::filesystem::path conversionOfFolder(const std::filesystem::path& folder) const;

    // The model folder of a downloaded folder: the folder itself when it holds stage bundles, the
    // conversion of its checkpoint (made when missing, damaged or out of date), or the conversion
    // that stands for its released weights; nothing when it holds none of these. A checkpoint is
    // converted from the files of one commit, told by their content: a file is of a commit when
    // it holds what that commit's listing gives for it, whatever commit its record names, and a
    // file the commit does not list is no part of its model. Removes nothing of the download
    // but what runs killed while they replaced its files left (an earlier file set aside goes
    // back where its name is empty). Throws ModelError naming the file at fault, saying why when
    // the weights were released into a conversion that cannot stand for them any more, and
    // saying so where a file's name stays empty after such a run. An update that was cut short
    // before its weights arrived leaves the conversion of the earlier commit serving, whole, and
    // says so.
    std::optional<std::filesystem::path> modelFolderOfDownload(
        const std::filesystem::path& folder) const;
    // The conversion that stands for a downloaded folder whose weights were released, as long
    // as it is whole and nothing else of the download changed; nothing otherwise.
    std::optional<std::filesystem::path> releasedConversion(
        const std::filesystem::path& folder) const;
    // The same, or the conversion that serves the commit the weights were released from while an
    // update of the download to another commit, cut short before its weights arrived, waits for
    // the hub (see modelFolderOfDownload).
    std::optional<std::filesystem::path> conversionServing(
        const std::filesystem::path& folder) const;
    // The model folder of a folder of the user's: itself when it holds stage bundles, else the
    // conversion of its checkpoint, made once. The folder is never written to.
    std::filesystem::path modelFolderOfCheckpoint(const std::filesystem::path& folder) const;

    // DELETES the weights file of the download that `modelFolder`, a conversion of this cache
    // that has just loaded, was made from; the conversion stands for them from then on. Only a
    // regular file that the hub client downloaded itself goes: not a link itself (the folders
    // down to the download's own are the user's to place elsewhere, and are followed), with a
    // download record whose commit is well-formed and whose entity tag is the SHA-256 of the
    // file's content, whatever its inode (a copied base holds the client's downloads under
    // others); and only when the conversion is on disk, whole, and holds every tensor of the
    // file. It goes under the locks the hub client takes to change the download's files, checked
    // once more just before (the very file whose content was hashed), through the descriptor of
    // the folder found to hold it, and only while no other run that brought the download up to
    // date (snapshot) has yet to ask for its model. Where the base cannot be written it stays. The
    // download record stays, so that the hub is still asked about the file. Returns whether it
    // went; what keeps it is logged, never thrown.
    bool releaseDownloadedWeights(const std::filesystem::path& modelFolder) const;

    // Brings the files of `repo` that match `globs` up to date through `fetch` (a snapshot of the
    // globs it is given, each naming one file) and returns the repository folder. Left out are
    // files of the user's that lie in the repository's place (a symbolic link at the file's own
    // name, or a file without a download record and not the one the hub client recorded writing
    // there: they are never written over) and released weights that the hub still serves as
    // recorded, unless another file of their download changed, which calls for a new conversion
    // and so for the weights again. Before any file is fetched, the listing of the commit the hub
    // names is kept among the download's records with each file's entity tag (asked once per
    // commit), for `globs` that select a folder whole; and a download with weights is marked in
    // use by this process until it asks for the download's model (modelFolderOfDownload) or
    // tries to release the weights.
    using Fetch = std::function<void(const std::vector<std::string>& globs)>;
    std::filesystem::path snapshot(const hub::HubApi& hub, const hub::Repo& repo,
                                   const std::string& revision,
                                   const std::vector<std::string>& globs, const Fetch& fetch,
                                   std::stop_token stop = {}) const;

    // The glob that matches `name` and nothing else.
    static std::string exactGlob(const std::string& name);

private:
    // The conversion that stands for a download's released weights; or, where the weights were
    // released and it cannot stand for them any more, why not; or neither.
    // Where it cannot, because an update of the download to another commit was cut short before
    // its weights arrived (every file that changed is the hub client's download of another
    // commit), the conversion still serves the commit it was made from: `earlier`, with what
    // arrived of the update.
    struct Released {
        std::optional<std::filesystem::path> conversion;
        std::string problem;
        std::optional<std::filesystem::path> earlier = std::nullopt;
        std::optional<std::string> updating = std::nullopt;
    };
    Released released(const std::filesystem::path& folder) const;
    // What arrived of an update to another commit than `releasedFrom`, the commit the weights
    // were released from, when every file that changed between the release's fingerprint
    // `recorded` and `now` is the hub client's download of it, or a file it placed whose download
    // record a run cut short never wrote; nothing otherwise.
    std::optional<std::string> updateUnderWay(const std::string& releasedFrom,
                                              const std::string& recorded, const std::string& now,
                                              const std::filesystem::path& folder) const;
    // Whether the download, as the fingerprint `now` shows it, is the one the fingerprint
    // `recorded` showed, copied by a tool that keeps modification times in whole seconds only
    // (GNU tar): each file that differs has its size, its time cut to the second, and still the
    // content its download record names.
    bool copiedInWholeSeconds(const std::string& recorded, const std::string& now,
                              const std::filesystem::path& folder) const;
    // The conversion of the checkpoint download `folder`, made from files of one commit only:
    // where they are not, the conversion made before serves with a warning that names the files
    // at fault and why, and without one the call fails naming them.
    std::filesystem::path convertOneCommit(const std::filesystem::path& folder) const;
    bool release(const std::filesystem::path& modelFolder) const;
    // Whether the file `name` of the repository folder is the one the hub client recorded
    // putting there.
    bool writtenByClient(const std::filesystem::path& repository, const std::string& name) const;

    std::filesystem::path base_;
};

}  // namespace vevidocore
