/*
 * Describes an account's entitlement as a value type with three enumerations, whose RawValues
 * specializations hold the JSON texts. Decode builds the record from a JsonValue and encode does
 * the reverse. Nothing here ties the fields together, so plan, status and period end have to be
 * weighed by the reader.
 */
#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "shared/models/ModelCoding.h"
#include "shared/models/RawValueEnum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class PlanCode { standard, plus };
template <> struct RawValues<PlanCode> {
    static constexpr std::string_view typeName = "PlanCode";
    static constexpr std::pair<PlanCode, std::string_view> cases[] = {
        {PlanCode::standard, "standard"},
        {PlanCode::plus, "plus"},
    };
};
enum class EntitlementStatus { trialing, active, pastDue, expired, revoked };
template <> struct RawValues<EntitlementStatus> {
    static constexpr std::string_view typeName = "EntitlementStatus";
    // pastDue is written "past_due"; a new status needs a row here besides its enumerator.
    static constexpr std::pair<EntitlementStatus, std::string_view> cases[] = {
        {EntitlementStatus::trialing, "trialing"}, {EntitlementStatus::active, "active"},
        {EntitlementStatus::pastDue, "past_due"},  {EntitlementStatus::expired, "expired"},
        {EntitlementStatus::revoked, "revoked"},
    };
};
enum class EntitlementSource { trial, stripe, appStore, manual };
template <> struct RawValues<EntitlementSource> {
    static constexpr std::string_view typeName = "EntitlementSource";
    static constexpr std::pair<EntitlementSource, std::string_view> cases[] = {
        {EntitlementSource::trial, "trial"},
        {EntitlementSource::stripe, "stripe"},
        {EntitlementSource::appStore, "app_store"},
        {EntitlementSource::manual, "manual"},
    };
};

// What the account is entitled to, as the service reports it.
struct Entitlement {
    std::string accountId;
    PlanCode plan{};
    // Value initialization gives trialing, just as plan starts as standard and source as trial, so
    // a default-built record does not mean "no entitlement".
    EntitlementStatus status{};
    std::int64_t deviceLimit = 0;
    std::optional<Date> currentPeriodEndsAt;
    EntitlementSource source{};
    // Added by the service at times; absent otherwise.
    std::optional<bool> appStorePurchaseActive;

    bool operator==(const Entitlement&) const = default;

    static Entitlement decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
