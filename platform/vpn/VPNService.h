#pragma once

#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"
#include "platform/vpn/ProviderOptions.h"
#include "platform/vpn/VPNConnectionError.h"
#include "platform/vpn/VPNPreferencesStore.h"

#include <QObject>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

class VPNService;

// What a stop by the application leads to. A plain stop ends the tunnel: the user chose to be without it, so
// the kill switch lets traffic flow again. A replacing stop takes it down for another run that follows (a new
// configuration), so the kill switch keeps blocking until that run covers the machine or a plain stop comes.
enum class TunnelStopKind { plain, replacing };

// A connection's status as the system reports it. Values outside the named ones can arrive and are kept.
enum class VPNStatus : std::int64_t {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

// The connection of one manager object. Every connection object of the same profile sees the same status
// and gets its own statusDidChange for every status the service posts, also a repeated one. Main thread.
class TunnelProviderSession : public QObject {
    Q_OBJECT
public:
    TunnelProviderSession(std::weak_ptr<VPNService> service, std::string identifier);

    // invalid until the profile is saved or loaded, and again once it is removed.
    VPNStatus status() const;
    // Present while connected or reasserting; a fresh connect gives a later date, reasserting keeps it.
    std::optional<Date> connectedDate() const;
    // Why the last start failed once it had been taken (a VPNConnectionError), while the tunnel stays down after
    // it; null otherwise.
    std::exception_ptr startFailure() const;

    // Asks the system to start the tunnel of the saved profile and returns at once (the status then moves).
    // Throws VPNConnectionError when the system refuses, or the store's error when it cannot read the profile.
    // A tunnel that is already starting or up is left as it is.
    void startVPNTunnel(std::optional<ProviderOptions> options = std::nullopt);
    // Returns at once; the tunnel stops afterwards.
    void stopVPNTunnel(TunnelStopKind kind = TunnelStopKind::plain);
    // A plain stop that lasts until the given time: then the tunnel starts again, also when no application is
    // there to start it.
    void pauseVPNTunnel(Date until);
    // Hands the message to the profile's provider: the running one, or one launched for this message when the
    // tunnel is down. The handler gets at most one reply, on the main loop; absent (no data) differs from empty.
    // Throws VPNConnectionError(configurationInvalid) for a profile that is not saved.
    void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> responseHandler);

signals:
    void statusDidChange();

private:
    friend class VPNService;
    std::weak_ptr<VPNService> service_;
    std::string identifier_;
};

// One VPN profile as the application holds it: the profile's fields to edit, saved and reloaded through the
// service, and its connection. Objects from separate loads are separate objects. Made by VPNService.
class VPNManager : public VPNProfile {
public:
    explicit VPNManager(std::shared_ptr<TunnelProviderSession> connection) : connection_(std::move(connection)) {}

    const std::shared_ptr<TunnelProviderSession>& connection() const { return connection_; }

private:
    std::shared_ptr<TunnelProviderSession> connection_;
};

// The system's VPN service for one application: its profiles, and one tunnel per profile. The profile calls
// are built here on the identifier-level calls below, which a subclass answers: LocalVPNService runs the
// tunnels itself, RemoteVPNService asks the tunnel host over its control socket. Main thread.
class VPNService : public QObject, public std::enable_shared_from_this<VPNService> {
    Q_OBJECT
public:
    ~VPNService() override = default;

    // A new, unsaved manager.
    std::shared_ptr<VPNManager> makeManager();
    // New manager objects on every call, in the store's order; throws the store's error.
    Task<std::vector<std::shared_ptr<VPNManager>>> loadAllFromPreferences();
    // Stores a copy of the manager's profile as it is at the call (a first save gives it its identifier).
    Task<void> saveToPreferences(std::shared_ptr<VPNManager> manager);
    // Overwrites the manager's profile with what the store holds; VPNPreferencesError(notFound) when it
    // holds none.
    Task<void> loadFromPreferences(std::shared_ptr<VPNManager> manager);
    // Deletes the profile and stops its tunnel.
    Task<void> removeFromPreferences(std::shared_ptr<VPNManager> manager);

    const std::string& application() const { return application_; }

    // The stored profiles, in order; the service knows each afterwards (its status is no longer invalid).
    virtual Task<std::vector<VPNProfile>> loadProfiles() = 0;
    // Stores the profile and returns its identifier.
    virtual Task<std::string> saveProfile(VPNProfile profile) = 0;
    // Deletes the profile and stops its tunnel.
    virtual Task<void> removeProfile(std::string identifier) = 0;

    // The identifier-level calls behind TunnelProviderSession, with the same contract.
    virtual VPNStatus statusOf(const std::string& identifier) const = 0;
    virtual std::optional<Date> connectedDateOf(const std::string& identifier) const = 0;
    virtual std::exception_ptr startFailureOf(const std::string& identifier) const;
    virtual void startTunnel(const std::string& identifier, std::optional<ProviderOptions> options) = 0;
    virtual void stopTunnel(const std::string& identifier, ProviderStopReason reason,
                            TunnelStopKind kind = TunnelStopKind::plain) = 0;
    virtual void sendMessage(const std::string& identifier, Bytes message,
                             std::function<void(std::optional<Bytes>)> handler) = 0;
    // A plain stop by the user that ends at the given time. A service that keeps no pause stops the tunnel only.
    virtual void pauseTunnel(const std::string& identifier, Date until);

    // Other users' profiles that hold the kill switch table against this user, by identifier (none where one
    // user runs every tunnel).
    virtual std::vector<std::string> foreignBlockingProfiles() const { return {}; }
    // The user's stop of another user's profile: taken only while its owner has no session, else it fails
    // with VPNConnectionError(notPermitted); serviceUnavailable where no other user's profile can be stopped.
    virtual Task<void> stopForeignTunnel(std::string identifier);

signals:
    // Posted from the main loop for every status a profile takes.
    void profileStatusDidChange(const QString& identifier);
    // Another client of the tunnel host saved or removed the profile: what a manager holds of it may be stale.
    void profileDidChange(const QString& identifier);
    // foreignBlockingProfiles changed.
    void foreignBlockingDidChange();

protected:
    explicit VPNService(std::string application) : application_(std::move(application)) {}

    std::shared_ptr<VPNManager> managerFor(const VPNProfile& profile);

private:
    static Task<std::vector<std::shared_ptr<VPNManager>>> loadAll(std::shared_ptr<VPNService> self);
    static Task<void> save(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager, VPNProfile profile);
    static Task<void> reload(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager);
    static Task<void> remove(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager);

    std::string application_;
};

} // namespace korvel::platform
