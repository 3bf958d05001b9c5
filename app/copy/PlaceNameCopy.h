#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace korvel {

// The names of the service's cities and of a route's status. Read like AppCopy, from the "places" object of each
// language file.
#define KORVEL_PLACE_NAME_COPY_FIELDS(X)                                                                               \
    X(tokyo)                                                                                                           \
    X(singapore)                                                                                                       \
    X(losAngeles)                                                                                                      \
    X(seattle)                                                                                                         \
    X(frankfurt)                                                                                                       \
    X(london)                                                                                                          \
    X(sydney)                                                                                                          \
    X(statusHealthy)                                                                                                   \
    X(statusDegraded)                                                                                                  \
    X(statusDraining)                                                                                                  \
    X(statusOffline)                                                                                                   \
    /* Put after "available/total" route counts; begins with its own space where the language has one. */              \
    X(routesSuffix)

struct PlaceNameCopy {
#define KORVEL_COPY_MEMBER(name) std::string_view name;
    KORVEL_PLACE_NAME_COPY_FIELDS(KORVEL_COPY_MEMBER)
#undef KORVEL_COPY_MEMBER

#define KORVEL_COPY_NAME(name) #name,
    static constexpr std::string_view fieldNames[] = {KORVEL_PLACE_NAME_COPY_FIELDS(KORVEL_COPY_NAME)};
#undef KORVEL_COPY_NAME
    static constexpr std::size_t fieldCount = std::size(fieldNames);
    // The section of the language files that holds these texts.
    static constexpr std::string_view textSection = "places";

    static const PlaceNameCopy& forLanguage(AppLanguage language);
    // As AppCopy::decode, for the "places" object.
    static PlaceNameCopy decode(const JsonValue& texts);
    std::optional<std::string_view> text(std::string_view fieldName) const;
};

} // namespace korvel
