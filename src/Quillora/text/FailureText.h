#pragma once

// Failures as the user reads them where they glance (the status line, the tray, a notification):
// one short line that names no folder of theirs. The whole text goes to the settings window's
// details.

#include <QString>

namespace quillora::detail {

// Every path on this computer in the text cut down to its last part.
QString withoutLocalPaths(const QString& text);

// The first line of a failure, without local paths and without the count of download retries.
QString shortFailure(const QString& text);

// What `line` (the failure's shortFailure) leaves out of the whole text: the lines after the
// first, or all of it where the first line had to be shortened; empty when the line says it all.
QString failureDetails(const QString& text, const QString& line);

}  // namespace quillora::detail
