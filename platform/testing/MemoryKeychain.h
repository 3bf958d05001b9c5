#pragma once

#include "platform/keychain/Keychain.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// An in-memory keychain for tests, with fault injection. Faults are matched in the order they were
// injected; each one is used up after its count of matching calls (or never, with `always`).
class MemoryKeychain final : public Keychain {
public:
    enum class Operation { add, copyData, copyAll, update, remove };

    // Which calls a fault applies to: absent fields match any call.
    struct CallFilter {
        std::optional<Operation> operation;
        std::optional<std::string> service;
        std::optional<std::string> account;

        bool operator==(const CallFilter&) const = default;
    };

    // A call held until the test releases it. The call waits on its own thread; the store stays usable.
    class Gate {
    public:
        void release();
        // Blocks the caller until a call has reached the gate (for a test thread that raced the call).
        void waitUntilEntered();
        bool hasEntered() const;

    private:
        friend class MemoryKeychain;
        void enterAndWait();
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        bool entered_ = false;
        bool released_ = false;
    };

    // What reached the store, in call order.
    struct Call {
        Operation operation;
        KeychainQuery query; // for add: service, account and access group of the item
        bool withData = false;
        std::optional<KeychainUpdate> changes;
        std::optional<Bytes> data; // add's data
    };

    static constexpr int always = -1;

    MemoryKeychain() = default;

    KeychainStatus add(const KeychainItemAttributes& attributes, const Bytes& data) override;
    KeychainStatus copyData(const KeychainQuery& query, Bytes& out) override;
    KeychainStatus copyAll(const KeychainQuery& query, bool withData, std::vector<KeychainItem>& out) override;
    KeychainStatus update(const KeychainQuery& query, const KeychainUpdate& changes) override;
    KeychainStatus remove(const KeychainQuery& query) override;
    // Keeps the item aside, as the file store does; a fault on remove applies to it.
    KeychainStatus setAside(const KeychainQuery& query) override;
    bool holdsSetAside(const KeychainQuery& query) override;
    // Forgets the copies kept aside (a person who deleted them).
    void dropSetAside();

    // The next `count` matching calls answer status and leave the store untouched.
    void failNext(KeychainStatus status, CallFilter filter = {}, int count = 1);
    // The next matching call waits at the returned gate before it runs.
    std::shared_ptr<Gate> blockNext(CallFilter filter = {});
    // The next `count` matching reads (copyData, copyAll with data) return these bytes instead of the stored
    // ones; the store keeps what was written.
    void corruptNextRead(Bytes replacement, CallFilter filter = {}, int count = 1);
    // copyAll returns its items in this order (seeded shuffle); without it, in insertion order.
    void shuffleCopyAll(std::uint32_t seed);
    void reverseCopyAll();
    // Drops every pending fault and gate (a held call stays held until its gate is released).
    void clearFaults();

    // Seeds an item as stored, bypassing faults and the call log (creation and modification dates kept).
    void insert(KeychainItem item);
    std::vector<KeychainItem> items() const; // every stored item with data, insertion order
    std::optional<Bytes> storedData(const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup = std::nullopt) const;
    std::size_t count() const;
    std::vector<Call> calls() const;
    void clearCalls();

    // The dates stamped on adds and updates; by default a counter from the reference date, one second a call.
    void setNow(std::function<Date()> now);

private:
    enum class FaultKind { status, gate, read };
    struct Fault {
        CallFilter filter;
        FaultKind kind = FaultKind::status;
        int remaining = 1;
        std::optional<KeychainStatus> status;
        std::optional<Bytes> replacement;
        std::shared_ptr<Gate> gate;
    };
    enum class Order { insertion, reversed, shuffled };

    // Uses up the first pending fault of that kind whose filter accepts the call.
    std::optional<Fault> takeFault(FaultKind kind, Operation operation, const std::string& service,
                                   const std::optional<std::string>& account);
    // Logs the call, waits at a gate if one applies, then gives a forced status if one applies.
    std::optional<KeychainStatus> enter(Call call);
    void applyReadFaults(Operation operation, KeychainItem& item);
    Date stamp();

    mutable std::mutex mutex_;
    std::vector<KeychainItem> items_;
    std::vector<KeychainItem> setAside_;
    std::vector<Fault> faults_;
    std::vector<Call> calls_;
    Order order_ = Order::insertion;
    std::uint32_t seed_ = 0;
    std::function<Date()> now_;
    double tick_ = 0;
};

} // namespace korvel::platform
