// What the apply phases and recovery ask of the install directory: whether a file holds a
// step's old or new content, whether a path passes through a link, removing a file that may be
// absent. (Hashing is content_hash.h's, included here; which recipe rebuilds a new content,
// and the rebuilding, are installed_contents.h's and rebuild/reconstruct.h's.)
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "engine/apply/content_hash.h"
#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// What a file holds compared with a step's old and new content.
enum class Content { kAbsent, kOld, kNew, kOther, kNotAFile };

// Compares the file at `path` with the old content (when `old` is set) and the new one (when
// `fresh` is set). Only a file of a matching size is hashed.
Result<Content> Classify(FileSystem& fs, std::string_view path, const ContentId* old,
                         const ContentId* fresh, Bytes& buffer,
                         const std::function<bool(uint64_t)>& onBytes = {});

// The rule for links: the engine works only on what lies inside the install directory, so no
// path it touches may pass through a link (a symbolic link, a junction, any reparse point)
// or end at one. kBadPath, with the first such component in `link`, when one does: a
// component that Stat reports as kOther. Directories found plain are added to `plainDirectories`
// (folded), so each is looked at once per run.
Status FindLinkOnPath(FileSystem& fs, std::string_view path,
                      std::set<std::string>& plainDirectories, std::string& link);

// Removes a file; kOk also when there is none.
Status RemoveIfPresent(FileSystem& fs, std::string_view path);

}  // namespace tilv2
