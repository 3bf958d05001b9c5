#pragma once

#include "platform/types/Date.h"

#include <functional>
#include <string>

namespace korvel {

struct AppCopy;

// The connection state the interface shows. paused carries the pause's end, error an interface text: the text in
// the language of its moment, and how to say it in another, so a language change while it shows retells it.
struct ConnectionState {
    enum class Kind { paused, error, disconnected, connecting, connected, disconnecting };

    Kind kind = Kind::disconnected;
    Date pausedUntil;
    std::string message;
    std::function<std::string(const AppCopy&)> messageIn;

    static ConnectionState paused(Date until) { return {Kind::paused, until, {}, {}}; }
    static ConnectionState error(std::string text) { return {Kind::error, {}, std::move(text), {}}; }
    static ConnectionState error(std::string text, std::function<std::string(const AppCopy&)> in)
    {
        return {Kind::error, {}, std::move(text), std::move(in)};
    }
    static ConnectionState disconnected() { return {Kind::disconnected, {}, {}, {}}; }
    static ConnectionState connecting() { return {Kind::connecting, {}, {}, {}}; }
    static ConnectionState connected() { return {Kind::connected, {}, {}, {}}; }
    static ConnectionState disconnecting() { return {Kind::disconnecting, {}, {}, {}}; }

    // The error's text in the given copy's language.
    std::string messageInLanguageOf(const AppCopy& copy) const { return messageIn ? messageIn(copy) : message; }

    // The states from which a reconnect may start.
    bool isIdle() const { return kind == Kind::paused || kind == Kind::error || kind == Kind::disconnected; }

    bool operator==(const ConnectionState& other) const
    {
        if (kind != other.kind)
            return false;
        if (kind == Kind::paused)
            return pausedUntil == other.pausedUntil;
        if (kind == Kind::error)
            return message == other.message;
        return true;
    }
};

enum class RegionSwitchResult { unchanged, switched, rolledBack, failed };

} // namespace korvel
