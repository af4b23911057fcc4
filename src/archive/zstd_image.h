#pragma once
// Writes the archive as one zstd frame to the output file, replacing an earlier image only once
// the new one is complete: the frame goes to a temporary file in the same directory, which is
// renamed over the output name after the frame is finished and the file is synced and closed.
// Bytes to put in front of the frame as they are (the early, uncompressed archive) go into the
// same temporary file first.
// On any failure the temporary file is removed and an earlier image stays as it was.
// The image's mode is 0644 less the umask (never writable by the group or others), or 0600 when
// the archive holds a file that others may not read (a key file, or a file in a directory they
// cannot enter): the image gives away whatever it holds. A TERM, INT or HUP while it is written
// removes the temporary file.

#include <filesystem>
#include <string_view>

#include "archive/archive_builder.h"
#include "formats/error.h"

namespace tovrel {

// The archive size is pledged before streaming, so the frame records its content size and a
// window no larger than the archive: the kernel must allocate that window to unpack the image.
Result<void> write_zstd_image(const ArchiveBuilder& archive, const std::filesystem::path& output, int level,
                              std::string_view in_front = {});

}  // namespace tovrel
