/*
 * Converts between UTF-8 and QString; passing the length means a view needs no terminating null.
 */
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace korvel::platform {

inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
inline std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace korvel::platform
