#include "platform/testing/MemoryKeychain.h"

#include <algorithm>
#include <random>

namespace korvel::platform {

void MemoryKeychain::Gate::release()
{
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
}

void MemoryKeychain::Gate::waitUntilEntered()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
}

bool MemoryKeychain::Gate::hasEntered() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entered_;
}

void MemoryKeychain::Gate::enterAndWait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

std::optional<MemoryKeychain::Fault> MemoryKeychain::takeFault(FaultKind kind, Operation operation,
                                                               const std::string& service,
                                                               const std::optional<std::string>& account)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind)
            continue;
        const auto& f = it->filter;
        if (f.operation && *f.operation != operation)
            continue;
        if (f.service && *f.service != service)
            continue;
        if (f.account && f.account != account)
            continue;
        Fault taken = *it;
        if (it->remaining != always && --it->remaining <= 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

std::optional<KeychainStatus> MemoryKeychain::enter(Call call)
{
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
        if (auto fault = takeFault(FaultKind::gate, call.operation, call.query.service, call.query.account))
            gate = fault->gate;
    }
    if (gate)
        gate->enterAndWait();
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto fault = takeFault(FaultKind::status, call.operation, call.query.service, call.query.account))
        return fault->status;
    return std::nullopt;
}

void MemoryKeychain::applyReadFaults(Operation operation, KeychainItem& item)
{
    if (auto fault = takeFault(FaultKind::read, operation, item.attributes.service, item.attributes.account))
        item.data = fault->replacement;
}

Date MemoryKeychain::stamp()
{
    if (now_)
        return now_();
    tick_ += 1;
    return Date{tick_};
}

KeychainStatus MemoryKeychain::add(const KeychainItemAttributes& attributes, const Bytes& data)
{
    Call call{Operation::add, {attributes.service, attributes.account, attributes.accessGroup}, false, {}, data};
    if (auto forced = enter(std::move(call)))
        return *forced;
    if (attributes.service.empty())
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& item : items_) {
        const auto& a = item.attributes;
        if (a.service == attributes.service && a.account == attributes.account &&
            a.accessGroup == attributes.accessGroup)
            return keychainDuplicateItem;
    }
    KeychainItem item{attributes, data};
    item.attributes.creationDate = stamp();
    item.attributes.modificationDate = item.attributes.creationDate;
    items_.push_back(std::move(item));
    return keychainSuccess;
}

KeychainStatus MemoryKeychain::copyData(const KeychainQuery& query, Bytes& out)
{
    if (auto forced = enter({Operation::copyData, query, true, {}, {}}))
        return *forced;
    if (query.service.empty())
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& stored : items_) {
        if (!query.matches(stored.attributes))
            continue;
        KeychainItem item = stored;
        applyReadFaults(Operation::copyData, item);
        out = item.data.value_or(Bytes{});
        return keychainSuccess;
    }
    return keychainItemNotFound;
}

KeychainStatus MemoryKeychain::copyAll(const KeychainQuery& query, bool withData, std::vector<KeychainItem>& out)
{
    if (auto forced = enter({Operation::copyAll, query, withData, {}, {}}))
        return *forced;
    if (query.service.empty())
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<KeychainItem> result;
    for (const auto& stored : items_) {
        if (!query.matches(stored.attributes))
            continue;
        KeychainItem item = stored;
        if (withData)
            applyReadFaults(Operation::copyAll, item);
        else
            item.data.reset();
        result.push_back(std::move(item));
    }
    if (result.empty())
        return keychainItemNotFound;
    if (order_ == Order::reversed)
        std::reverse(result.begin(), result.end());
    if (order_ == Order::shuffled) {
        std::mt19937 random(seed_++);
        std::shuffle(result.begin(), result.end(), random);
    }
    out = std::move(result);
    return keychainSuccess;
}

KeychainStatus MemoryKeychain::update(const KeychainQuery& query, const KeychainUpdate& changes)
{
    if (auto forced = enter({Operation::update, query, false, changes, {}}))
        return *forced;
    if (query.service.empty() || (!changes.data && !changes.accessibility && !changes.label))
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    bool any = false;
    for (auto& item : items_) {
        if (!query.matches(item.attributes))
            continue;
        any = true;
        if (changes.data)
            item.data = *changes.data;
        if (changes.accessibility)
            item.attributes.accessibility = *changes.accessibility;
        if (changes.label)
            item.attributes.label = *changes.label;
        item.attributes.modificationDate = stamp();
    }
    return any ? keychainSuccess : keychainItemNotFound;
}

KeychainStatus MemoryKeychain::remove(const KeychainQuery& query)
{
    if (auto forced = enter({Operation::remove, query, false, {}, {}}))
        return *forced;
    if (query.service.empty())
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    auto removed = std::erase_if(items_, [&](const KeychainItem& item) { return query.matches(item.attributes); });
    return removed ? keychainSuccess : keychainItemNotFound;
}

namespace {

bool namesExactly(const KeychainQuery& query, const KeychainItemAttributes& attributes)
{
    return attributes.service == query.service && query.account && attributes.account == *query.account &&
           attributes.accessGroup == query.accessGroup;
}

} // namespace

KeychainStatus MemoryKeychain::setAside(const KeychainQuery& query)
{
    if (auto forced = enter({Operation::remove, query, false, {}, {}}))
        return *forced;
    if (query.service.empty() || !query.account)
        return keychainParam;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = std::find_if(items_.begin(), items_.end(),
                                    [&](const KeychainItem& item) { return namesExactly(query, item.attributes); });
    if (found == items_.end())
        return keychainItemNotFound;
    setAside_.push_back(std::move(*found));
    items_.erase(found);
    return keychainSuccess;
}

bool MemoryKeychain::holdsSetAside(const KeychainQuery& query)
{
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(setAside_.begin(), setAside_.end(),
                       [&](const KeychainItem& item) { return namesExactly(query, item.attributes); });
}

void MemoryKeychain::dropSetAside()
{
    std::lock_guard<std::mutex> guard(mutex_);
    setAside_.clear();
}

void MemoryKeychain::failNext(KeychainStatus status, CallFilter filter, int count)
{
    std::lock_guard<std::mutex> guard(mutex_);
    Fault fault;
    fault.filter = std::move(filter);
    fault.kind = FaultKind::status;
    fault.remaining = count;
    fault.status = status;
    faults_.push_back(std::move(fault));
}

std::shared_ptr<MemoryKeychain::Gate> MemoryKeychain::blockNext(CallFilter filter)
{
    std::lock_guard<std::mutex> guard(mutex_);
    Fault fault;
    fault.filter = std::move(filter);
    fault.kind = FaultKind::gate;
    fault.gate = std::make_shared<Gate>();
    faults_.push_back(fault);
    return fault.gate;
}

void MemoryKeychain::corruptNextRead(Bytes replacement, CallFilter filter, int count)
{
    std::lock_guard<std::mutex> guard(mutex_);
    Fault fault;
    fault.filter = std::move(filter);
    fault.kind = FaultKind::read;
    fault.remaining = count;
    fault.replacement = std::move(replacement);
    faults_.push_back(std::move(fault));
}

void MemoryKeychain::shuffleCopyAll(std::uint32_t seed)
{
    std::lock_guard<std::mutex> guard(mutex_);
    order_ = Order::shuffled;
    seed_ = seed;
}

void MemoryKeychain::reverseCopyAll()
{
    std::lock_guard<std::mutex> guard(mutex_);
    order_ = Order::reversed;
}

void MemoryKeychain::clearFaults()
{
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.clear();
}

void MemoryKeychain::insert(KeychainItem item)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!item.data)
        item.data = Bytes{};
    items_.push_back(std::move(item));
}

std::vector<KeychainItem> MemoryKeychain::items() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
}

std::optional<Bytes> MemoryKeychain::storedData(const std::string& service, const std::string& account,
                                                const std::optional<std::string>& accessGroup) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& item : items_) {
        const auto& a = item.attributes;
        if (a.service == service && a.account == account && a.accessGroup == accessGroup)
            return item.data;
    }
    return std::nullopt;
}

std::size_t MemoryKeychain::count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
}

std::vector<MemoryKeychain::Call> MemoryKeychain::calls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

void MemoryKeychain::clearCalls()
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

void MemoryKeychain::setNow(std::function<Date()> now)
{
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = std::move(now);
}

} // namespace korvel::platform
