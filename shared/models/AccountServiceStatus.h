/*
 * Declares the status records of an account and the enums they use, each enum paired with the
 * texts that stand for it in JSON. The account record holds the credit, refund and support records
 * by value, so copying it copies the whole tree. Each record brings its own decode and encode and
 * compares field by field.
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

enum class ServiceCreditPublicStatus { none, applied };
// An enumerator and its text are tied together here, so a new enumerator needs its own pair in the
// list.
template <> struct RawValues<ServiceCreditPublicStatus> {
    static constexpr std::string_view typeName = "ServiceCreditPublicStatus";
    static constexpr std::pair<ServiceCreditPublicStatus, std::string_view> cases[] = {
        {ServiceCreditPublicStatus::none, "none"},
        {ServiceCreditPublicStatus::applied, "applied"},
    };
};
enum class RefundPublicStatus { none, requested, processing, approved, rejected, completed };
template <> struct RawValues<RefundPublicStatus> {
    static constexpr std::string_view typeName = "RefundPublicStatus";
    static constexpr std::pair<RefundPublicStatus, std::string_view> cases[] = {
        {RefundPublicStatus::none, "none"},
        {RefundPublicStatus::requested, "requested"},
        {RefundPublicStatus::processing, "processing"},
        {RefundPublicStatus::approved, "approved"},
        {RefundPublicStatus::rejected, "rejected"},
        {RefundPublicStatus::completed, "completed"},
    };
};
// The JSON text can differ from the enumerator's name: appStore is written "app_store".
enum class RefundSource { stripe, appStore };
template <> struct RawValues<RefundSource> {
    static constexpr std::string_view typeName = "RefundSource";
    static constexpr std::pair<RefundSource, std::string_view> cases[] = {
        {RefundSource::stripe, "stripe"},
        {RefundSource::appStore, "app_store"},
    };
};

// Service credit of the account.
struct ServiceCreditStatus {
    bool available = false;
    // The empty braces give the enumerator with value zero, here none, so putting another
    // enumerator first would change the default.
    ServiceCreditPublicStatus status{};
    // An empty value means no figure was given, which is different from a credit of 0 hours.
    std::optional<std::int64_t> hours;
    std::optional<Date> currentPeriodEndsAt;
    std::optional<Date> updatedAt;

    // Applied and, when the credit names a period end, that end still lies strictly after now.
    bool isCurrentlyApplied(Date now) const;

    // Takes in updatedAt as well, so two records that differ only in their update time are
    // unequal.
    bool operator==(const ServiceCreditStatus&) const = default;

    static ServiceCreditStatus decode(const JsonValue& json);
    JsonValue encode() const;
};

// Refund state of the account.
struct RefundStatus {
    RefundPublicStatus status{};
    std::optional<RefundSource> source;
    std::optional<Date> updatedAt;

    bool operator==(const RefundStatus&) const = default;

    static RefundStatus decode(const JsonValue& json);
    JsonValue encode() const;
};

// Support state of the account.
struct SupportServiceStatus {
    bool canSendDiagnostics = false;
    // Held as plain text, so no fixed set of values is declared for it, unlike the status enums.
    std::string privacy;

    bool operator==(const SupportServiceStatus&) const = default;

    static SupportServiceStatus decode(const JsonValue& json);
    JsonValue encode() const;
};

// Service credit, refund and support status of an account.
struct AccountServiceStatus {
    std::string accountId;
    ServiceCreditStatus serviceCredit;
    RefundStatus refund;
    SupportServiceStatus support;

    // Compares the nested records through their own operators, so one differing date deep inside
    // makes two accounts unequal.
    bool operator==(const AccountServiceStatus&) const = default;

    static AccountServiceStatus decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
