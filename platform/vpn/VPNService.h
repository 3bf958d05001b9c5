#pragma once

#include "platform/concurrency/Task.h"
#include "platform/log/Logger.h"
#include "platform/types/Date.h"
#include "platform/vpn/KillSwitchSink.h"
#include "platform/vpn/NetworkObserver.h"
#include "platform/vpn/TunnelHosting.h"
#include "platform/vpn/VPNPreferencesStore.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

class VPNService;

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

    // Asks the system to start the tunnel of the saved profile and returns at once (the status then moves).
    // Throws VPNConnectionError when the system refuses, or the store's error when it cannot read the profile.
    // A tunnel that is already starting or up is left as it is.
    void startVPNTunnel(std::optional<ProviderOptions> options = std::nullopt);
    // Returns at once; the tunnel stops afterwards.
    void stopVPNTunnel();
    // Hands the message to the running provider. The handler gets at most one reply, on the main loop;
    // absent (no data) differs from empty. Throws VPNConnectionError(notRunning) when the tunnel does not run.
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

// The system's VPN service for one application: its profiles in the store, and one tunnel per profile run
// by the hosting. Main thread; the store calls answer from the main loop, as the system's replies would.
//
// On-demand (with a network observer): while a profile is enabled with on-demand on, its rules are evaluated
// against the current network at start, on every network change, after every save, and whenever its tunnel
// has come down (a drop, or a stop by the application: as the system does, the application cannot keep an
// on-demand tunnel down, only the rules or switching on-demand off can). The tunnel is started without
// options, or stopped when the rules say disconnect. A start that fails is not retried until the next of
// these events.
//
// Kill switch (with a sink): the table the stored profiles want (KillSwitchPolicy) is reconciled at start
// and put in place again on every status change, save, removal and settings report. A change the sink
// refuses is logged and tried again at the next event; the table that stands meanwhile stays.
class VPNService : public QObject, public std::enable_shared_from_this<VPNService> {
    Q_OBJECT
public:
    struct Options {
        // No on-demand without one: nothing tells the network.
        std::shared_ptr<NetworkObserver> networkObserver;
        // No kill switch without one.
        std::shared_ptr<KillSwitchSink> killSwitch;
        // The interface the tunnels' packets leave through.
        std::string tunnelInterface = KillSwitchRules{}.tunnelInterface;
    };

    static std::shared_ptr<VPNService> create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                              std::shared_ptr<TunnelHosting> hosting);
    // Reads the stored profiles at once: reconciles the kill switch and evaluates on-demand.
    static std::shared_ptr<VPNService> create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                              std::shared_ptr<TunnelHosting> hosting, Options options);

    // A new, unsaved manager.
    std::shared_ptr<VPNManager> makeManager();
    // New manager objects on every call, in the store's order; throws the store's error.
    Task<std::vector<std::shared_ptr<VPNManager>>> loadAllFromPreferences();
    // Stores a copy of the manager's profile (a first save gives it its identifier).
    Task<void> saveToPreferences(std::shared_ptr<VPNManager> manager);
    // Overwrites the manager's profile with what the store holds; VPNPreferencesError(notFound) when it
    // holds none.
    Task<void> loadFromPreferences(std::shared_ptr<VPNManager> manager);
    // Deletes the profile and stops its tunnel.
    Task<void> removeFromPreferences(std::shared_ptr<VPNManager> manager);

    const std::string& application() const { return application_; }

signals:
    // Posted from the main loop for every status a profile takes.
    void profileStatusDidChange(const QString& identifier);

private:
    friend class TunnelProviderSession;

    struct Tunnel {
        VPNStatus status = VPNStatus::disconnected;
        std::optional<Date> connectedDate;
        std::optional<Date> lastConnectedDate;
        std::shared_ptr<HostedTunnel> hosted;
        // Moves with every run, so a completion of an earlier run changes nothing.
        std::uint64_t run = 0;
        // The profile as last stored or read; none until the service has seen it in the store.
        std::optional<VPNProfile> profile;
        // Down because the application stopped it; cleared by the next start.
        bool stoppedByApplication = false;
        // What the current run's provider applied last.
        std::optional<PacketTunnelNetworkSettings> appliedSettings;
    };

    VPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
               std::shared_ptr<TunnelHosting> hosting, Options options);

    static Task<std::vector<std::shared_ptr<VPNManager>>> loadAll(std::shared_ptr<VPNService> self);
    static Task<void> save(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager);
    static Task<void> reload(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager);
    static Task<void> remove(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager);

    std::shared_ptr<VPNManager> managerFor(const VPNProfile& profile);
    // Adds the profile's tunnel if new; a profile given replaces the one known.
    void know(const std::string& identifier, const std::optional<VPNProfile>& profile = std::nullopt);
    void setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status);
    void postStatus(const std::string& identifier);
    void start(const std::string& identifier, std::optional<ProviderOptions> options);
    void stop(const std::string& identifier, ProviderStopReason reason);
    void send(const std::string& identifier, Bytes message, std::function<void(std::optional<Bytes>)> handler);
    Tunnel* find(const std::string& identifier);
    void startUp();
    void evaluateOnDemand(const std::string& identifier);
    void evaluateOnDemandForAll();
    void updateKillSwitch();

    std::shared_ptr<VPNPreferencesStore> store_;
    std::string application_;
    std::shared_ptr<TunnelHosting> hosting_;
    Options options_;
    Logger log_{"com.korvel.vpn", "VPNService"};
    // The profiles this service has saved or loaded, by identifier.
    std::map<std::string, Tunnel> tunnels_;
    // Whether a full read of the store has told this service every profile; until then the kill switch is
    // left as it stands.
    bool profilesKnown_ = false;
    // The first change of the kill switch is a reconcile, which also takes away a table left by an earlier run.
    bool reconciled_ = false;
    // What the sink holds as far as this service knows (none: no table); unknown after a failed call.
    std::optional<std::optional<KillSwitchRules>> killSwitchTable_;
};

} // namespace korvel::platform
