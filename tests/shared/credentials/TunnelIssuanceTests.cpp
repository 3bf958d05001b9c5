/*
 * Checks how an interrupted tunnel issuance is judged, and that a completion object runs its
 * callback at most once. An epoch binding describes the account, device, session and egress an
 * issuance belongs to. Action::resolve compares the recorded epoch with the current one and
 * answers replay, cancel or blocked, and the cancel answer carries the binding that
 * TunnelIssuanceCancellationBinding::make also builds. The tests share one journal id, one key and
 * the epoch() helper, and each changes a single input at a time where it looks for a refusal.
 */
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"
#include "shared/tunnel/TunnelStopCompletion.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel {
namespace {

using Phase = TunnelLeaseJournalPhase;
using Action = TunnelIssuanceRecoveryAction;

// The upperJournal case depends on this id containing lowercase letters; with digits alone,
// uppercasing would change nothing.
const std::string journalId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string key = text::base64Encode(Bytes(32, 9));

// The defaults sit on the lower limits: a 3-character device id and a 16-character token pass,
// while "de" and 15 characters are refused below.
TunnelIssuanceEpochBinding epoch(std::string egress = "shared", std::optional<std::string> commitment = std::nullopt)
{
    return TunnelIssuanceEpochBinding{"kvl_ACCOUNT1", "dev", std::string(16, 's'), std::move(egress),
                                      std::move(commitment)};
}

TEST(TunnelIssuanceEpochBinding, validity)
{
    EXPECT_TRUE(epoch().isValid());
    auto e = epoch();
    e.accountId = "1234567";
    EXPECT_FALSE(e.isValid());
    e = epoch();
    e.deviceId = "de";
    EXPECT_FALSE(e.isValid());
    e = epoch();
    e.sessionToken = std::string(15, 's');
    EXPECT_FALSE(e.isValid());
    // A commitment goes only with dedicated egress and must be lowercase: 64 times 'a' passes
    // there, 'A' does not.
    EXPECT_FALSE(epoch("shared", std::string(64, 'a')).isValid());
    EXPECT_FALSE(epoch("dedicated", std::string(64, 'A')).isValid());
    EXPECT_TRUE(epoch("dedicated", std::string(64, 'a')).isValid());
    EXPECT_TRUE(epoch("dedicated").isValid());
    // Dedicated egress without a commitment is still valid, but it counts as legacy, which changes
    // what resolve answers.
    EXPECT_TRUE(epoch("dedicated").isLegacyDedicated());
    EXPECT_TRUE(epoch("private_ip").isValid());
    EXPECT_FALSE(epoch("exit").isValid());
}

TEST(TunnelIssuanceCancellationBinding, make)
{
    // The phase decides first: the same good inputs give no binding while the record is only
    // prepared.
    EXPECT_FALSE(TunnelIssuanceCancellationBinding::make(Phase::prepared, journalId, epoch(), key));
    auto binding = TunnelIssuanceCancellationBinding::make(Phase::pendingCancellation, journalId, epoch(), key);
    ASSERT_TRUE(binding);
    EXPECT_EQ(*binding,
              (TunnelIssuanceCancellationBinding{journalId, "kvl_ACCOUNT1", "dev", std::string(16, 's'), key}));
}

struct BadInput {
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string journalId;
    std::string key;
};

class IssuanceBadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(IssuanceBadInputs, failBothMakeAndResolve)
{
    const auto& p = GetParam();
    // Phase::issuing lets good input through, so a refusal here comes from the journal id or the
    // key.
    EXPECT_FALSE(TunnelIssuanceCancellationBinding::make(Phase::issuing, p.journalId, epoch(), p.key));
    EXPECT_EQ(Action::resolve(Phase::issuing, p.journalId, epoch(), p.key, epoch()), Action::blocked());
}

INSTANTIATE_TEST_SUITE_P(Cases, IssuanceBadInputs,
                         ::testing::Values(BadInput{"upperJournal", text::uppercased(journalId), key},
                                           BadInput{"journalWithoutHyphens", "3f2504e04f8941d39a0c0305e82c3301", key},
                                           BadInput{"zeroKey", journalId, text::base64Encode(Bytes(32, 0))},
                                           BadInput{"shortKey", journalId, text::base64Encode(Bytes(31, 1))},
                                           BadInput{"keyWithLineBreak", journalId,
                                                    key.substr(0, 20) + "\n" + key.substr(20)}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(TunnelIssuanceRecoveryAction, resolve)
{
    auto cancel = Action::cancelBeforeReplacement(
        TunnelIssuanceCancellationBinding{journalId, "kvl_ACCOUNT1", "dev", std::string(16, 's'), key});
    EXPECT_EQ(Action::resolve(Phase::issuing, journalId, epoch(), key, epoch()), Action::replay());

    // The two epochs now differ only in their token. The expected binding holds the 's' token, so
    // an 'n' token in the result would fail.
    auto current = epoch();
    current.sessionToken = std::string(16, 'n');
    EXPECT_EQ(Action::resolve(Phase::issuing, journalId, epoch(), key, current), cancel); // record's token

    // Equal epochs are not enough for a replay when both are legacy dedicated.
    EXPECT_EQ(Action::resolve(Phase::issuing, journalId, epoch("dedicated"), key, epoch("dedicated")),
              Action::blocked());
    // Once the current epoch has a commitment, the legacy record can be cancelled and replaced.
    EXPECT_EQ(
        Action::resolve(Phase::issuing, journalId, epoch("dedicated"), key, epoch("dedicated", std::string(64, 'a'))),
        cancel);
    // A cancellation already begun is carried on, even though equal epochs would give a replay in
    // the issuing phase.
    EXPECT_EQ(Action::resolve(Phase::pendingCancellation, journalId, epoch(), key, epoch()), cancel);
    auto invalidCurrent = epoch();
    invalidCurrent.deviceId = "";
    EXPECT_EQ(Action::resolve(Phase::issuing, journalId, epoch(), key, invalidCurrent), Action::blocked());
}

TEST(TunnelIssuanceCancellationBinding, json)
{
    // The 5-character token is below the 16 an epoch needs, yet it round-trips: encode and decode
    // do not apply the length rule.
    TunnelIssuanceCancellationBinding binding{journalId, "kvl_ACCOUNT1", "dev", "token", key};
    JsonValue json = binding.encode();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // The vector comparison also fixes the key order, which is not alphabetical here.
    EXPECT_EQ(keys, (std::vector<std::string>{"journalId", "accountId", "deviceId", "sessionToken",
                                              "clientPublicKeyBase64"}));
    EXPECT_EQ(TunnelIssuanceCancellationBinding::decode(json), binding);
    json.erase("sessionToken");
    EXPECT_THROW(TunnelIssuanceCancellationBinding::decode(json), DecodingError);
}

TEST(TunnelStopCompletion, runsTheCallbackOnce)
{
    int calls = 0;
    {
        // The inner scope makes the destructor run before the count is read, so a second call from
        // there would show up as well.
        TunnelStopCompletion completion([&] { ++calls; });
        completion.complete();
        completion.complete();
    }
    EXPECT_EQ(calls, 1);

    {
        // Destroying an object that was never completed must not run its callback; the count stays
        // at 1.
        TunnelStopCompletion unused([&] { ++calls; });
    }
    EXPECT_EQ(calls, 1);

    // Atomic, so that a callback wrongly run by both threads would be counted as 2 instead of
    // racing on a plain int.
    std::atomic<int> concurrent = 0;
    TunnelStopCompletion shared([&] { ++concurrent; });
    std::thread a([&] { shared.complete(); });
    std::thread b([&] { shared.complete(); });
    a.join();
    b.join();
    EXPECT_EQ(concurrent.load(), 1);

    // The callback may complete again without deadlock.
    std::shared_ptr<TunnelStopCompletion> reentrant;
    int reentrantCalls = 0;
    // The capture by reference matters: the pointer is still empty when the lambda is built and is
    // set before complete() runs. A copy would stay empty.
    reentrant = std::make_shared<TunnelStopCompletion>([&] {
        ++reentrantCalls;
        reentrant->complete();
    });
    reentrant->complete();
    EXPECT_EQ(reentrantCalls, 1);
}

} // namespace
} // namespace korvel
