#include "text/FailureText.h"

#include <QRegularExpression>
#include <QStringList>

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
        while (!found.isEmpty() && QStringLiteral(":,;.").contains(found.back())) {
            trailer.prepend(found.back());
            found.chop(1);
        }
        const QStringList parts = found.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        result += text.mid(copied, match.capturedStart(2) - copied);
        result += (parts.isEmpty() ? found : parts.back()) + trailer;
        copied = match.capturedEnd(2);
    }
    result += text.mid(copied);
    return result;
}

QString shortFailure(const QString& text) {
    static const QRegularExpression retries(QStringLiteral(R"(\s*\(after \d+ retr(?:y|ies)\))"));
    QString line;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        line = part.trimmed();
        if (!line.isEmpty()) {
            break;
        }
    }
    line.remove(retries);
    return withoutLocalPaths(line).simplified();
}

}  // namespace quillora::detail
