/*
 * Turns failure text into a short line for the user plus the details that line leaves out.
 * withoutLocalPaths cuts each path down to its last part. shortFailure takes the first non-blank
 * line, drops the retry count and cuts the paths. failureDetails compares that short line with the
 * original first line to decide how much of the text the details must carry.
 */
#include "text/FailureText.h"

#include <QRegularExpression>
#include <QStringList>

#include <utility>

namespace quillora::detail {

QString withoutLocalPaths(const QString& text) {
    // A path starts a word; "//" inside an address does not.
    static const QRegularExpression path(QStringLiteral(R"((^|[\s"'(=])(~?/[^\s"')]*))"));
    QString result;
    qsizetype copied = 0;
    for (auto it = path.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString found = match.captured(2);
        QString trailer;
        // Trailing punctuation stays outside the path. "open /home/u/m/x.bin: denied" gives found
        // "/home/u/m/x.bin", trailer ":", and output "open x.bin: denied".
        while (!found.isEmpty() && QStringLiteral(":,;.").contains(found.back())) {
            trailer.prepend(found.back());
            found.chop(1);
        }
        const QStringList parts = found.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // The copied text includes the character that group 1 matched before the path.
        result += text.mid(copied, match.capturedStart(2) - copied);
        // A path made only of slashes has no parts and is kept whole.
        result += (parts.isEmpty() ? found : parts.back()) + trailer;
        copied = match.capturedEnd(2);
    }
    result += text.mid(copied);
    return result;
}

namespace {

// The first line that is not blank, and what follows it.
std::pair<QString, QString> firstLine(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (QString line = parts[i].trimmed(); !line.isEmpty()) {
            return {line, parts.mid(i + 1).join(QLatin1Char('\n')).trimmed()};
        }
    }
    // Text with no non-blank line gives two empty strings.
    return {};
}

}  // namespace

QString shortFailure(const QString& text) {
    static const QRegularExpression retries(QStringLiteral(R"(\s*\(after \d+ retr(?:y|ies)\))"));
    QString line = firstLine(text).first;
    line.remove(retries);
    return withoutLocalPaths(line).simplified();
}

QString failureDetails(const QString& text, const QString& line) {
    const auto [first, rest] = firstLine(text);
    // Example: "timeout (after 3 retries)" shortens to "timeout", which differs from the first
    // line, so the whole trimmed text is returned.
    return first == line ? rest : text.trimmed();
}

}  // namespace quillora::detail
