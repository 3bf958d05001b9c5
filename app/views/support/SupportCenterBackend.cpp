/*
 * Holds the backend's default screen factories, which place nothing, and the text form of a
 * connection state for diagnostics reports. The text is built by one switch over the kind, with
 * helpers for the quoted message and the UTC time.
 */
#include "app/views/support/SupportCenterBackend.h"
#include "app/vpn/ConnectionState.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <cstdio>

namespace korvel {

QWidget* SupportCenterBackend::makeTicketView(QWidget*)
{
    return nullptr;
}

QWidget* SupportCenterBackend::makeAccountContinuityView(QWidget*)
{
    return nullptr;
}

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, so bytes of 0x80 and above, as in UTF-8 text, are not negative and do not
    // fall under the control character test below.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c));
                out += escape;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string utcText(Date date)
{
    // Floored to whole seconds, which also rounds down before 1970: -0.5 becomes -1 and reads
    // 23:59:59.
    const auto ms = static_cast<qint64>(std::floor(date.timeIntervalSince1970())) * 1000;
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + " +0000";
}

} // namespace

std::string connectionStateReportText(const ConnectionState& state)
{
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
    case Kind::paused:
        return "paused(" + utcText(state.pausedUntil) + ")";
    case Kind::error:
        return "error(" + quoted(state.message) + ")";
    case Kind::disconnected:
        return "disconnected";
    case Kind::connecting:
        return "connecting";
    case Kind::connected:
        return "connected";
    case Kind::disconnecting:
        // Leaves the switch for the return below, so a value outside the enumeration gets a text
        // too.
        break;
    }
    return "disconnecting";
}

} // namespace korvel
