#pragma once

#include "platform/vpn/VPNService.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {

// A VPN service of this user that runs everything through another (an in-process one), and tells other users'
// profiles that block the machine as a tunnel host would: the test sets them, and answers each stop of one.
class ForeignBlockingVPNService : public platform::VPNService {
public:
    static std::shared_ptr<ForeignBlockingVPNService> over(std::shared_ptr<platform::VPNService> inner)
    {
        auto service = std::shared_ptr<ForeignBlockingVPNService>(new ForeignBlockingVPNService(std::move(inner)));
        QObject::connect(
            service->inner_.get(), &VPNService::profileStatusDidChange, service.get(),
            [raw = service.get()](const QString& identifier) { emit raw->profileStatusDidChange(identifier); });
        QObject::connect(service->inner_.get(), &VPNService::profileDidChange, service.get(),
                         [raw = service.get()](const QString& identifier) { emit raw->profileDidChange(identifier); });
        return service;
    }

    // The host's new list, announced.
    void setBlocking(std::vector<std::string> profiles)
    {
        blocking_ = std::move(profiles);
        emit foreignBlockingDidChange();
    }

    // The host's answer to a stop of the profile: null stops it (the list then loses it, as the host's answer
    // tells), else the stop fails with it. Stops every one by default.
    std::function<std::exception_ptr(const std::string&)> answerStop = [](const std::string&) { return nullptr; };
    std::vector<std::string> stopsAsked;

    std::vector<std::string> foreignBlockingProfiles() const override { return blocking_; }
    Task<void> stopForeignTunnel(std::string identifier) override
    {
        stopsAsked.push_back(identifier);
        if (auto refused = answerStop(identifier))
            std::rethrow_exception(refused);
        std::erase(blocking_, identifier);
        emit foreignBlockingDidChange();
        co_return;
    }

    Task<std::vector<platform::VPNProfile>> loadProfiles() override { return inner_->loadProfiles(); }
    Task<std::string> saveProfile(platform::VPNProfile profile) override
    {
        return inner_->saveProfile(std::move(profile));
    }
    Task<void> removeProfile(std::string identifier) override { return inner_->removeProfile(std::move(identifier)); }
    platform::VPNStatus statusOf(const std::string& identifier) const override { return inner_->statusOf(identifier); }
    std::optional<Date> connectedDateOf(const std::string& identifier) const override
    {
        return inner_->connectedDateOf(identifier);
    }
    std::exception_ptr startFailureOf(const std::string& identifier) const override
    {
        return inner_->startFailureOf(identifier);
    }
    void startTunnel(const std::string& identifier, std::optional<platform::ProviderOptions> options) override
    {
        inner_->startTunnel(identifier, std::move(options));
    }
    void stopTunnel(const std::string& identifier, platform::ProviderStopReason reason,
                    platform::TunnelStopKind kind = platform::TunnelStopKind::plain) override
    {
        inner_->stopTunnel(identifier, reason, kind);
    }
    void sendMessage(const std::string& identifier, Bytes message,
                     std::function<void(std::optional<Bytes>)> handler) override
    {
        inner_->sendMessage(identifier, std::move(message), std::move(handler));
    }
    void pauseTunnel(const std::string& identifier, Date until) override { inner_->pauseTunnel(identifier, until); }

private:
    explicit ForeignBlockingVPNService(std::shared_ptr<platform::VPNService> inner)
        : VPNService(inner->application()), inner_(std::move(inner))
    {
    }

    std::shared_ptr<platform::VPNService> inner_;
    std::vector<std::string> blocking_;
};

} // namespace korvel::test
